#!/usr/bin/env python3
"""Corpus assembly (tools/bench_corpus.py) and the liblzma ABI check
(bench/arm/check_liblzma_abi.py) on small ELF files made here."""
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[3]
sys.path.insert(0, str(ROOT / "tools"))
sys.path.insert(0, str(ROOT / "bench" / "arm"))
import bench_corpus  # noqa: E402
import check_liblzma_abi  # noqa: E402

EM_ARM, EM_386 = 40, 3
SHT_PROGBITS, SHT_STRTAB, SHT_NOBITS = 1, 3, 8
SHF_WRITE, SHF_ALLOC, SHF_EXEC = 1, 2, 4


def elf(machine, sections):
    """A 32-bit little-endian ELF file with SECTIONS [(name, type, flags, bytes)]."""
    names = b"\0" + b"".join(n.encode() + b"\0" for n, _, _, _ in sections) + b".shstrtab\0"
    body, headers, offset = bytearray(), [bytes(40)], 52
    name_off = 1
    for name, stype, flags, data in sections:
        size = len(data)
        if stype != SHT_NOBITS:
            body += data
        headers.append(struct.pack("<10I", name_off, stype, flags, 0, offset, size, 0, 0, 1, 0))
        if stype != SHT_NOBITS:
            offset += size
        name_off += len(name) + 1
    headers.append(struct.pack("<10I", name_off, SHT_STRTAB, 0, 0, offset, len(names), 0, 0,
                               1, 0))
    body += names
    shoff = offset + len(names)
    header = (b"\x7fELF\x01\x01\x01" + bytes(9) +
              struct.pack("<HHIIIIIHHHHHH", 3, machine, 1, 0, 0, shoff, 0x05000000, 52, 0, 0,
                          40, len(headers), len(headers) - 1))
    return header + bytes(body) + b"".join(headers)


def program(tag):
    return elf(EM_ARM, [(".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXEC, b"code" + tag),
                        (".rodata", SHT_PROGBITS, SHF_ALLOC, b"ro" + tag),
                        (".dynstr", SHT_STRTAB, SHF_ALLOC, b"\0sym" + tag),
                        (".data.rel.ro", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, b"relro" + tag),
                        (".data", SHT_PROGBITS, SHF_ALLOC | SHF_WRITE, b"data" + tag),
                        (".bss", SHT_NOBITS, SHF_ALLOC | SHF_WRITE, bytes(64))])


class CorpusAssembly(unittest.TestCase):
    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.root)
        files = {"lib/b.so": program(b"B"), "lib/a.so": program(b"A"),
                 "usr/bin/a-copy": program(b"A"), "usr/bin/c": program(b"C"),
                 "usr/lib/i386.so": elf(EM_386, []), "usr/share/doc": b"\x7fELF text"}
        for name, data in files.items():
            (self.root / name).parent.mkdir(parents=True, exist_ok=True)
            (self.root / name).write_bytes(data)
        (self.root / "lib/link.so").symlink_to("a.so")

    def names(self, files):
        return [f.relative_to(self.root).as_posix() for f in files]

    def test_takes_arm_elf_files_in_path_order_once(self):
        files = bench_corpus.arm_elf_files(self.root, "")
        self.assertEqual(self.names(files), ["lib/a.so", "lib/b.so", "usr/bin/a-copy", "usr/bin/c"])
        self.assertEqual(self.names(bench_corpus.unique(files)),
                         ["lib/a.so", "lib/b.so", "usr/bin/c"])
        self.assertEqual(self.names(bench_corpus.arm_elf_files(self.root, "usr/")),
                         ["usr/bin/a-copy", "usr/bin/c"])

    def test_cuts_the_concatenation_at_the_size(self):
        files = bench_corpus.unique(bench_corpus.arm_elf_files(self.root, ""))
        whole = b"".join(f.read_bytes() for f in files)
        self.assertEqual(bench_corpus.concat(files, len(whole) - 5), whole[:-5])
        self.assertIsNone(bench_corpus.concat(files, len(whole) + 1))

    def test_data_corpus_is_the_data_sections_in_file_order(self):
        files = [self.root / "lib/b.so", self.root / "lib/a.so"]
        self.assertEqual(bench_corpus.data_sections(files),
                         b"roBrelroBdataB" + b"roArelroAdataA")

    def test_mirror_is_the_plain_suites_main(self):
        targets = ("http://sec.example/debian-security/ bookworm-security main\n"
                   "http://m.example/debian/ bookworm-updates main\n"
                   "http://m.example/debian/ bookworm contrib\n"
                   "http://m.example/debian/ bookworm main\n")
        self.assertEqual(bench_corpus.pick_mirror(targets), "http://m.example/debian")
        self.assertIsNone(bench_corpus.pick_mirror("http://m.example/debian/ bookworm-updates main\n"))


@unittest.skipUnless(shutil.which("arm-none-eabi-gcc"), "no ARM cross compiler")
class LiblzmaAbiCheck(unittest.TestCase):
    def archive(self, *flag_sets):
        tmp = pathlib.Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, tmp)
        (tmp / "f.c").write_text("double twice(double x) { return 2 * x; }\n"
                                 "int next(int a) { return a + 1; }\n")
        objects = []
        for i, flags in enumerate(flag_sets):
            objects.append(str(tmp / f"f{i}.o"))
            subprocess.run(["arm-none-eabi-gcc", "-c", "-O2", *flags, str(tmp / "f.c"), "-o",
                            objects[-1]], check=True)
        subprocess.run(["arm-none-eabi-ar", "rc", str(tmp / "lib.a"), *objects], check=True)
        return [f for name, m in check_liblzma_abi.members("arm-none-eabi-readelf",
                                                           str(tmp / "lib.a")).items()
                for f in check_liblzma_abi.faults(name, m)]

    def test_soft_float_arm_state_passes(self):
        self.assertEqual(self.archive(["-marm", "-march=armv5te"], ["-marm", "-march=armv4"]), [])

    def test_thumb_and_floating_point_code_fail(self):
        faults = self.archive(["-mthumb", "-march=armv7-a"],
                              ["-marm", "-march=armv7-a", "-mfpu=vfpv3", "-mfloat-abi=softfp"],
                              ["-marm", "-march=armv7-a", "-mfpu=vfpv3", "-mfloat-abi=hard"])
        self.assertTrue(any("f0.o" in f and "Thumb" in f for f in faults), faults)
        self.assertTrue(any("f1.o" in f and "Tag_FP_arch" in f for f in faults), faults)
        self.assertTrue(any("f2.o" in f and "Tag_ABI_VFP_args" in f for f in faults), faults)


if __name__ == "__main__":
    unittest.main()
