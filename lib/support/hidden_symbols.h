// Included ahead of every target source. Every symbol is hidden, so the compiler reaches
// data and functions relative to the program counter and never through a GOT entry:
// the image runs wherever it was loaded before anything has been fixed up.
#pragma GCC visibility push(hidden)
