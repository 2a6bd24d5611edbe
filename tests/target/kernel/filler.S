// The bulk of the test kernel: generated content (make_filler.py) that gives the
// compressor and the ARM branch filter realistic work and makes a bad unpack visible.
    .section .filler, "a"
    .balign 4
    .incbin "filler.bin"
