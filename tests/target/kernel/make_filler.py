#!/usr/bin/env python3
"""Writes the test kernel's bulk: SIZE bytes of mixed, deterministic content.

Chunks of ARM-code-like words (with BL instructions for the branch filter), random bytes,
zeros and text follow each other, so that the compressor, the branch converter and a
check of the unpacked bytes all have real work. Same arguments, same bytes."""

import sys

CHUNK = 0x4000
WORDS = (b"velmo boot image kernel tree memory cache page table region device "
         b"interrupt timer clock serial console vector stack arena payload ").split()


class XorShift32:
    def __init__(self, seed: int):
        self.state = seed & 0xffffffff or 1

    def next(self) -> int:
        x = self.state
        x ^= (x << 13) & 0xffffffff
        x ^= x >> 17
        x ^= (x << 5) & 0xffffffff
        self.state = x
        return x


def code_chunk(rng: XorShift32, size: int, at: int, functions: list[int],
               vocabulary: list[int]) -> bytes:
    """Compiled-code look-alike starting at filler offset AT: calls to a fixed set of
    functions (the same targets from many places, which the branch converter turns into
    repeated absolute values), literal loads and a limited set of other instructions."""
    out = bytearray()
    while len(out) < size:
        r = rng.next() % 20
        pc = at + len(out)
        if r < 3:
            target = functions[rng.next() % len(functions)]
            word = 0xeb000000 | (((target - pc - 8) >> 2) & 0x00ffffff)
        elif r < 5:
            word = 0xe59f0000 | ((rng.next() % 13) << 12) | ((rng.next() % 256) << 2)
        else:
            word = vocabulary[rng.next() % len(vocabulary)]
        out += word.to_bytes(4, "little")
    return bytes(out[:size])


def random_chunk(rng: XorShift32, size: int, *_) -> bytes:
    out = bytearray()
    while len(out) < size:
        out += rng.next().to_bytes(4, "little")
    return bytes(out[:size])


def text_chunk(rng: XorShift32, size: int, *_) -> bytes:
    out = bytearray()
    while len(out) < size:
        out += WORDS[rng.next() % len(WORDS)]
        out += b"\n" if rng.next() % 11 == 0 else b" "
    return bytes(out[:size])


def zero_chunk(_rng: XorShift32, size: int, *_) -> bytes:
    return bytes(size)


def filler(size: int, seed: int = 0x5eed1234) -> bytes:
    rng = XorShift32(seed)
    functions = [(rng.next() % size) & ~3 for _ in range(256)]
    # Data processing and load/store words, condition "always".
    vocabulary = [0xe0000000 | (rng.next() & 0x05ffffff) for _ in range(384)]
    kinds = (code_chunk, code_chunk, code_chunk, text_chunk, random_chunk, zero_chunk,
             text_chunk)
    out = bytearray()
    while len(out) < size:
        kind = kinds[rng.next() % len(kinds)]
        out += kind(rng, min(CHUNK, size - len(out)), len(out), functions, vocabulary)
    return bytes(out)


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: make_filler.py OUTPUT SIZE", file=sys.stderr)
        return 2
    size = int(sys.argv[2], 0)
    if size % 4:
        print("make_filler.py: SIZE must be a multiple of 4", file=sys.stderr)
        return 2
    with open(sys.argv[1], "wb") as f:
        f.write(filler(size))
    return 0


if __name__ == "__main__":
    sys.exit(main())
