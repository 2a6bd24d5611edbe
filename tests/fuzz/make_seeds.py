#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into OUT/<target>/: real inputs made by
the tools that make them in the field (xz-utils streams, dtc and QEMU trees) and inputs
written the way firmware hands them over (load options in UCS-2, memory maps, TPM logs).
Every seed is generated here; nothing binary is checked in."""

import argparse
import os
import random
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))


def write(out, target, name, data):
    directory = os.path.join(out, target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def run(cmd, data=None):
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True,
                          timeout=120).stdout


# ---- XZ streams ------------------------------------------------------------------------

def payloads():
    rng = random.Random(1)
    text = b"".join(b"line %d of a kernel log: velmo boots\n" % i for i in range(400))
    # ARM code-like words: BL instructions among others, for the branch converter.
    code = b"".join(struct.pack("<I", rng.choice([0xeb000000 | rng.getrandbits(24),
                                                  0xe59f0000 | rng.getrandbits(12),
                                                  0xe1a00000])) for _ in range(4096))
    noise = bytes(rng.getrandbits(8) for _ in range(2048))
    return {"empty": b"", "byte": b"v", "text": text, "code": code, "noise": noise,
            "zeros": bytes(20000)}


def xz_seeds(out, xz):
    variants = {
        "crc32": ["--check=crc32", "-6"],
        "none": ["--check=none", "-0"],
        "arm": ["--check=crc32", "--arm", "--lzma2=preset=6,dict=32MiB"],
        "extreme": ["--check=crc32", "-9e"],
        "blocks": ["--check=crc32", "--block-size=4096", "-T1"],
        "crc64": ["--check=crc64", "-1"],        # a check the decoder does not build
        "delta": ["--check=crc32", "--delta=dist=4", "--lzma2=preset=1"],  # nor this filter
    }
    for pname, data in payloads().items():
        for vname, options in variants.items():
            if vname in ("blocks", "extreme") and len(data) < 4096:
                continue
            stream = run([xz, "--format=xz", "--stdout", "-T1"] + options, data)
            write(out, "fuzz_xz", "%s_%s.xz" % (pname, vname), stream)
    # As the image holds it: the stream and the little-endian size word behind it.
    data = payloads()["code"]
    stream = run([xz, "--format=xz", "--stdout", "--check=crc32", "--arm",
                  "--lzma2=preset=9,dict=32MiB"], data)
    write(out, "fuzz_xz", "image_payload.xz", stream + struct.pack("<I", len(data)))


# ---- Device trees ----------------------------------------------------------------------

def tree_seeds(out, dtc, qemu):
    sources = [os.path.join(ROOT, "tests", "host", "fdt", "data", n)
               for n in ("basic.dts", "memory.dts")]
    sources += [os.path.join(HERE, "seeds", n) for n in sorted(os.listdir(os.path.join(HERE, "seeds")))
                if n.endswith(".dts")]
    trees = {}
    for src in sources:
        if not os.path.exists(src):
            continue
        name = os.path.splitext(os.path.basename(src))[0]
        for tag, args in (("", []), ("_v16", ["-V", "16"]), ("_padded", ["-p", "256", "-R", "2"])):
            trees[name + tag] = run([dtc, "-q", "-I", "dts", "-O", "dtb"] + args + [src])
    if qemu:
        with tempfile.TemporaryDirectory() as tmp:
            for machine, memory in (("virt", "256"), ("virt,highmem=off", "1024")):
                path = os.path.join(tmp, "dump.dtb")
                try:
                    subprocess.run([qemu, "-M", machine, "-m", memory, "-nographic",
                                    "-display", "none", "-net", "none",
                                    "-machine", "dumpdtb=" + path],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   timeout=60, check=False)
                except subprocess.TimeoutExpired:
                    continue
                if os.path.exists(path):
                    with open(path, "rb") as f:
                        trees["qemu_" + machine.replace(",", "_").replace("=", "_")] = f.read()
    for name, blob in trees.items():
        write(out, "fuzz_fdt", name + ".dtb", blob)
        write(out, "fuzz_ram_base", name + ".dtb", blob)
    # Edit scripts behind a tree (fuzz_fdt) and estimates behind one (fuzz_ram_base).
    scripts = [bytes([0, 0, 0, 12] + list(range(12))), bytes([1, 3, 0, 1, 0, 1, 5, 0, 5, 0]),
               bytes([2, 0, 1, 1, 2, 0, 200, 8, 3, 0, 1, 3, 0, 2, 5, 0])]
    for name in sorted(trees)[:4]:
        for i, script in enumerate(scripts):
            write(out, "fuzz_fdt", "%s_edit%d.dtb" % (name, i), trees[name] + script)
        for estimate in (0x60000000, 0x90000000, 0x40000000):
            write(out, "fuzz_ram_base", "%s_%08x.dtb" % (name, estimate),
                  trees[name] + struct.pack(">I", estimate))
    write(out, "fuzz_ram_base", "tag_list.bin", struct.pack("<5I", 2, 0x54410001, 0, 0, 0))


# ---- Formatter -------------------------------------------------------------------------

FORMATS = [
    (b"\x013EFI stub: ERROR: Failed to parse options\n", b""),
    (b"%s: %d %u %x %X %o %c|", b"\x05abcde" + struct.pack("<iIIII", -42, 7, 255, 0xabc, 8) + b"A\0\0\0"),
    (b"%#x %#o %#.0x %#08x %#05x", struct.pack("<5I", 0, 8, 0, 255, 0)),
    (b"%.0d|%5.0d|%+.0d|%+d|% 05d", struct.pack("<5i", 0, 0, 0, 0, 3)),
    (b"%05d %5.3d %08.3x %-05d| %+5d %-#6x|", struct.pack("<6i", -42, -5, 255, 1, 3, 255)),
    (b"%*d|%.*d|%0*d", struct.pack("<6i", -5, 42, -1, 42, 5, -3)),
    (b"%p %#p %.0p %012p", struct.pack("<4I", 0x1234, 0x1234, 0, 0xbeef)),
    (b"%hhu %hd %hhi %hu %.0hhu", struct.pack("<5I", 300, 65535, 128, 0x12345, 24)),
    (b"%llu %lld %llo %llx", struct.pack("<4Q", 2**64 - 1, 2**63, 2**64 - 1, 0x123456789abcdef0)),
    (b"%d %lld %lu", struct.pack("<iqI", 7, -1, 0xffffffff)),
    (b"%s|%.5s|%.6s|%.2s|%05s", b"\xff\xff\xff\x03abc\x03abc"),
    (b"%ls|%.3ls|%.5ls|%6ls|%lc|%3lc|", b"\x03\x41\x00\xe9\x00\xac\x20\x03\x41\x00\x3d\xd8\x00\xde"
     b"\x03\x41\x00\x3d\xd8\x00\xde\x01\xe9\x00" + struct.pack("<2I", 0xe9, 0)),
    (b"%5% x%fy %hld", b""),
    (b"abcdef", b""),
]


def format_seeds(out):
    for i, (fmt, args) in enumerate(FORMATS):
        for size in (0, 1, 4, 256):
            write(out, "fuzz_format", "f%02d_%d" % (i, size), struct.pack("<H", size) + fmt + b"\0" + args)


# ---- Command lines and display requests ------------------------------------------------

COMMAND_LINES = [
    "",
    "console=ttyAMA0 root=/dev/vda2 rw",
    "dtb=\\dtbs\\board.dtb initrd=initrd efi=debug,novamap video=efifb:1024x768-32 quiet",
    "nokaslr noinitrd efi=nochunk,disable_early_pci_dma video=efifb:mode=0x3,list -- quiet",
    "root=\"/dev/disk/by-label/Velmo Root\" \"quoted token\" efi=no_disable_early_pci_dma",
    "console=ttyS0,115200n8 video=efifb:auto initrd=\\EFI\\velmo\\initrd.img",
    "caf\u00e9 \u20ac \U0001F600 end",
    "line one\nline two",
    "video=efifb:800x600-bgr,1920x1080-rgb efi=debug",
    "a" * 1020 + " bcdef",
    "x " * 600,
    "\"unclosed " + "y " * 600,
]


def ucs2(text):
    return text.encode("utf-16-le")


def command_line_seeds(out):
    for i, line in enumerate(COMMAND_LINES):
        write(out, "fuzz_command_line", "line%02d" % i, ucs2(line))
    write(out, "fuzz_command_line", "terminated", ucs2("quiet efi=debug\0junk"))
    write(out, "fuzz_command_line", "lone_surrogates", b"\x00\xd8\x41\x00\x00\xdc\x0a\x00")
    write(out, "fuzz_command_line", "odd_size", ucs2("quiet") + b"\x20")
    requests = ["1024x768", "mode=3", "mode=0x10,auto", "auto", "list", "800x600-rgb",
                "1920x1080-bgr,list", "640x480-24", "mode=", "1024x,x768,-rgb,12x34-", ","]
    for i, r in enumerate(requests):
        write(out, "fuzz_display_request", "request%02d" % i, r.encode())


# ---- Memory maps -----------------------------------------------------------------------

def memory_map_seeds(out):
    runtime = 1 << 63
    # (type, start, pages, attribute): what EDK2 reports for virt with 1 GiB, roughly.
    regions = [(7, 0x40000000, 0x8000, 0xf), (1, 0x48000000, 0x100, 0xf),
               (7, 0x48100000, 0x37f00, 0xf), (4, 0x7fe00000, 0x100, 0xf),
               (5, 0x7ff00000, 0x40, runtime | 0xf), (6, 0x7ff40000, 0x40, runtime | 0xf),
               (11, 0x04000000, 0x4000, runtime), (7, 0x80000000, 0x3000, 0xf)]
    for desc_size in (40, 48):
        body = b""
        for t, start, pages, attr in regions:
            d = struct.pack("<IIQQQQ", t, 0, start, 0, pages, attr)
            body += d + bytes(desc_size - len(d))
        for name, size, shift, minimum, flags in (("window", 0x2200000, 12, 0, 0),
                                                   ("above", 0x2200000, 12, 0x80001800, 0x10),
                                                   ("grow", 0x1000, 21, 0x48000000, 0x03)):
            header = struct.pack("<HBIBIH", desc_size, flags, size, shift, minimum, 1024)
            write(out, "fuzz_memory_map", "%s_%d" % (name, desc_size), header + body)
    write(out, "fuzz_memory_map", "empty", struct.pack("<HBIBIH", 48, 0, 4096, 12, 0, 0))


# ---- TPM event logs --------------------------------------------------------------------

def tpm_seeds(out):
    sha1, sha256 = (4, 20), (11, 32)
    algorithms = [sha1, sha256]
    spec_id_event = b"Spec ID Event03\0" + struct.pack("<IBBBB", 0, 0, 2, 0, 2) + \
        struct.pack("<I", len(algorithms)) + b"".join(struct.pack("<HH", a, s) for a, s in algorithms) + b"\0"
    header = struct.pack("<II", 0, 3) + bytes(20) + struct.pack("<I", len(spec_id_event)) + spec_id_event

    def event2(pcr, kind, data):
        digests = b"".join(struct.pack("<H", a) + bytes([pcr]) * s for a, s in algorithms)
        return struct.pack("<III", pcr, kind, len(algorithms)) + digests + struct.pack("<I", len(data)) + data

    events = [event2(0, 8, b"velmo"), event2(7, 0x80000001, b"\x01" * 40), event2(4, 0x80000003, b"")]
    log2 = header + b"".join(events)
    last2 = len(header) + sum(len(e) for e in events[:-1])
    final = struct.pack("<QQ", 1, 1) + event2(7, 0x800000e0, b"final")

    def event1(pcr, kind, data):
        return struct.pack("<II", pcr, kind) + bytes([pcr]) * 20 + struct.pack("<I", len(data)) + data

    log1 = event1(0, 8, b"velmo") + event1(4, 0x80000003, b"x" * 16)
    last1 = len(event1(0, 8, b"velmo"))

    def seed(flags, log, l2, l1, tail=b""):
        return struct.pack("<BIIIH", flags, 64, l2, l1, len(log)) + log + tail

    write(out, "fuzz_tpm_log", "format2", seed(0x00, log2, last2, 0xffffffff))
    write(out, "fuzz_tpm_log", "format2_final", seed(0x08, log2, last2, 0xffffffff, final))
    write(out, "fuzz_tpm_log", "format2_header_only", seed(0x08, header, 0, 0xffffffff, final))
    write(out, "fuzz_tpm_log", "format1", seed(0x02, log1, 0, last1))
    write(out, "fuzz_tpm_log", "no_entries", seed(0x00, log2, 0xffffffff, 0xffffffff))
    write(out, "fuzz_tpm_log", "install_fails", seed(0x10, log2, last2, 0))
    write(out, "fuzz_tpm_log", "high", seed(0x40, log2, last2, last1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--dtc", default="dtc")
    parser.add_argument("--xz", default="xz")
    parser.add_argument("--qemu", default="")
    args = parser.parse_args()
    xz_seeds(args.out, args.xz)
    tree_seeds(args.out, args.dtc, args.qemu)
    format_seeds(args.out)
    command_line_seeds(args.out)
    memory_map_seeds(args.out)
    tpm_seeds(args.out)


if __name__ == "__main__":
    main()
