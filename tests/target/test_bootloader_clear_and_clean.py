"""What the kernel finds in memory: the zero-initialised data cleared, and the unpacked
kernel, a moved copy and (on the second entry) the device tree cleaned to memory over
their whole ranges. QEMU hides both: its RAM starts zeroed and it models no cache.

So the test loader fills the image's zero-initialised data, stack and arena with
non-zero bytes before entry (the decoder's arena bookkeeping lives there: a missed word
makes it refuse memory), and QEMU logs every execution of the blocks of the by-line
clean of the CPUID row (virt's Cortex-A15 has no whole-cache operations): each pass of
its loop cleans one 64-byte line, so the passes between two calls are the lines that
call cleaned. The cleans on the way are, in order:
  boot entry:        kernel
  boot entry, moved: the copy up to its stack top, then the kernel
  second entry:      the code run with the MMU off, the tree, the kernel
(the second entry only with the MMU on: with it off, caches are deferred and the cleans
do no data-cache work).
"""

import os
import subprocess
import tempfile
import unittest

import harness
import loader
from harness import MODE_HYP, MODE_SVC

TIMEOUT = 60
LINE = 64                      # the Cortex-A15's data-cache line (CTR.DminLine = 4)
VIRT_DEST = 0x40008000
IMAGE_ADDR = 0x41000000        # above the destination: caches on at once, no move
MOVED_ADDR = 0x40100000        # the kernel would overwrite it: it moves
SECOND_DEST = 0x40408000
TREE_ADDR = 0x42000020         # not line aligned: the clean must round out
TABLE_ADDR = 0x4c000000        # the loader's translation table with the MMU on
DCCIMVAC_MASK = 0xffff0fff     # mcr p15, 0, Rt, c7, c14, 1, any Rt
DCCIMVAC = 0xee070f3e

TREE_DTS = """/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    model = "clean-ranges";
    memory@40000000 { device_type = "memory"; reg = <0x40000000 0x10000000>; };
};
"""


def lines(start: int, end: int) -> int:
    """Cache lines holding a byte of [start, end)."""
    return 0 if end <= start else (end - 1) // LINE - start // LINE + 1


def line_loop(image) -> int:
    """Image offset of the by-line clean's loop: its clean-by-address instruction."""
    data = harness.read_file(image.path)
    for at in range(image.sym("flush_cpuid_dcache"), image.sym("handoff_hyp_vectors"), 4):
        if int.from_bytes(data[at:at + 4], "little") & DCCIMVAC_MASK == DCCIMVAC:
            return at
    raise AssertionError("no clean by address in flush_cpuid_dcache")


def lines_per_call(report, bases: tuple, image, loop: int) -> list[int]:
    """Lines cleaned by each call of the clean routine (in the image at any of BASES),
    in call order."""
    entries = {base + image.sym("flush_cpuid_dcache") for base in bases}
    loops = {base + loop for base in bases}
    counts = []
    for block in loader.executed_blocks(report):
        if block in entries:
            counts.append(0)
        elif block in loops and counts:
            counts[-1] += 1
    return counts


class ClearAndClean(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        tree = os.path.join(cls.tmp.name, "tree.dtb")
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", tree, "-"],
                       input=TREE_DTS.encode(), check=True, timeout=60)
        tree_size = os.path.getsize(tree)
        img = cls.image = loader.wrapped_image()
        cls.loop = line_loop(img)
        size = os.path.getsize(harness.test_kernel())
        moved = loader.moved_image_base(img, MOVED_ADDR, VIRT_DEST, size)

        second = dict(entry=img.sym("stub_handoff_entry"), r0=SECOND_DEST, r1=TREE_ADDR,
                      flags=loader.FLAG_R2_TREE_SIZE | loader.FLAG_MMU_ON,
                      table=TABLE_ADDR, blobs=((tree, TREE_ADDR),))
        second_cleans = [(IMAGE_ADDR + img.sym("_mmu_off_code_start"),
                          IMAGE_ADDR + img.sym("_mmu_off_code_end")),
                         (TREE_ADDR, TREE_ADDR + tree_size),
                         (SECOND_DEST, SECOND_DEST + size)]
        # name: (scenario, where the image runs (the original, then a moved copy),
        # loader arguments, expected clean ranges, expected load address)
        cls.cases = {
            "boot entry": ("virt-a15", (IMAGE_ADDR,), {},
                           [(VIRT_DEST, VIRT_DEST + size)], VIRT_DEST),
            "boot entry, moved": ("virt-a15", (MOVED_ADDR, moved), {},
                                  [(moved + (img.sym("resume_point") & ~0x1f),
                                    moved + img.sym("_stack_top")),
                                   (VIRT_DEST, VIRT_DEST + size)], VIRT_DEST),
            "second entry, SVC, MMU on": ("virt-a15", (IMAGE_ADDR,),
                                          dict(second, mode=MODE_SVC),
                                          second_cleans, SECOND_DEST),
            "second entry, HYP, HYP MMU on": ("virt-hyp", (IMAGE_ADDR,),
                                              dict(second, mode=MODE_HYP),
                                              second_cleans, SECOND_DEST),
        }
        jobs = []
        for sc, bases, args, _, _ in cls.cases.values():
            run = dict(image_addr=bases[0], flags=loader.BOOT_REGISTERS,
                       fill=[(b + img.sym("_bss_start"), b + img.sym("_arena_end"))
                             for b in bases],
                       trace=[(b + img.sym("flush_cpuid_dcache"),
                               b + img.sym("handoff_hyp_vectors")) for b in bases],
                       trace_executions=True, timeout=TIMEOUT)
            run.update(args)
            jobs.append((sc, img, run))
        cls.reports = dict(zip(cls.cases, loader.boot_many(jobs)))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_kernel_entered_intact_after_its_data_was_filled(self):
        for name, (sc, _, args, _, load) in self.cases.items():
            report = self.reports[name]
            with self.subTest(name):
                second = "entry" in args
                expect = dict(load=load)
                if second:
                    expect.update(r1=0xffffffff, r2=TREE_ADDR, tree=harness.TREE_FDT,
                                  mode=args["mode"])
                harness.assert_handoff(self, report, harness.scenario(sc), wrapped=True,
                                       **expect)

    def test_every_clean_walks_its_whole_range(self):
        for name, (_, bases, _, cleans, _) in self.cases.items():
            report = self.reports[name]
            with self.subTest(name):
                harness.assert_completed(self, report)
                self.assertEqual(lines_per_call(report, bases, self.image, self.loop),
                                 [lines(start, end) for start, end in cleans],
                                 [f"{start:#x}..{end:#x}" for start, end in cleans])


if __name__ == "__main__":
    unittest.main()
