#!/usr/bin/env python3
"""Builds the benchmark corpus: about 20 MB of 32-bit ARM-mode machine code, the size of
a kernel, and its payload stream compressed by xz-utils exactly as tools/mkimage
compresses a kernel (ARM branch converter, LZMA2 with a 32 MiB dictionary, CRC-32).

The code comes from Debian armel packages (ARM state, ARMv5TE) fetched with
`apt-get download`: their ELF executables and libraries, concatenated in path order.
Where they cannot be had (no armel package list), the corpus is built from this
project's own ARM objects followed by generated ARM-like code, and says so.

Usage: bench_corpus.py OUT_DIR   -> OUT_DIR/corpus.bin, OUT_DIR/corpus.xz, OUT_DIR/corpus.txt
Nothing is rebuilt when corpus.xz already exists.
"""
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile

CORPUS_SIZE = 20_000_000
PACKAGES = ["gdb", "coreutils", "bash", "libc6", "libstdc++6", "libssl3", "busybox"]
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import velmo_image  # noqa: E402  (the payload's xz settings, as tools/mkimage uses them)


def armel_code(work: pathlib.Path) -> bytes | None:
    debs = work / "debs"
    debs.mkdir()
    names = [p + ":armel" for p in PACKAGES]
    if subprocess.run(["apt-get", "download"] + names, cwd=debs,
                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        return None
    root = work / "root"
    for deb in sorted(debs.glob("*.deb")):
        subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    out = bytearray()
    for f in sorted(p for p in root.rglob("*") if p.is_file() and not p.is_symlink()):
        data = f.read_bytes()
        # ELF, 32-bit, little-endian, machine ARM (40).
        if data[:6] == b"\x7fELF\x01\x01" and data[18:20] == b"\x28\x00":
            out += data
        if len(out) >= CORPUS_SIZE:
            return bytes(out[:CORPUS_SIZE])
    return None


def own_code() -> bytes:
    """The project's ARM objects, then generated code: words from a small vocabulary of
    instructions with BL calls among a few hundred functions."""
    root = pathlib.Path(__file__).resolve().parent.parent
    out = bytearray()
    for f in sorted((root / "build").rglob("target/**/*.o")):
        out += f.read_bytes()
        if len(out) >= CORPUS_SIZE // 4:
            break
    rng = random.Random(1)
    vocab = [rng.choice([0xe1a00000, 0xe2800000, 0xe5900000, 0xe5800000, 0xe3500000,
                         0xe59f0000, 0xe3a00000, 0x0a000000, 0x1a000000])
             | rng.randrange(8) << 16 | rng.randrange(8) << 12 | rng.randrange(64) * 4
             for _ in range(600)]
    funcs = [rng.randrange(CORPUS_SIZE // 4) * 4 for _ in range(300)]
    while len(out) < CORPUS_SIZE:
        here = len(out)
        if rng.random() < 0.1:
            w = 0xEB000000 | ((rng.choice(funcs) - here - 8) >> 2 & 0xFFFFFF)
        else:
            w = vocab[int(rng.paretovariate(1.2)) % len(vocab)]
        out += w.to_bytes(4, "little")
    return bytes(out[:CORPUS_SIZE])


def main() -> int:
    out_dir = pathlib.Path(sys.argv[1])
    out_dir.mkdir(parents=True, exist_ok=True)
    stream = out_dir / "corpus.xz"
    if stream.exists():
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        data = armel_code(pathlib.Path(tmp))
        source = "Debian armel binaries: " + " ".join(PACKAGES)
        if data is None:
            data = own_code()
            source = "project ARM objects + generated ARM-like code (no armel packages)"
    (out_dir / "corpus.bin").write_bytes(data)
    packed = velmo_image.run_tool(velmo_image.XZ_COMMAND + [str(out_dir / "corpus.bin")])
    stream.write_bytes(packed)
    (out_dir / "corpus.txt").write_text(
        f"{source}\n{len(data)} bytes -> {len(packed)} bytes\n")
    print(f"corpus: {source}; {len(data)} -> {len(packed)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
