"""Self-relocation and the cache decision, proven on placements on both sides of each
boundary. The test loader places the wrapped test kernel at a chosen address on virt and
enters it there; which start-up code ran is read from QEMU's log of translated blocks.

Boundaries (D = kernel destination, A = where the image runs, K = unpacked size):
  no move when D >= stack top + 0x14000, or D + K <= running slot_fixup_and_run;
  caches deferred when A < D < running end of the zero-initialised data + 0x103ff8.
"""

import os
import subprocess
import tempfile
import unittest

import harness
import loader

TIMEOUT = 60
VIRT_DEST = 0x40008000              # QEMU's tree: RAM at 0x40000000
HIGH_RAM = 0x48000000               # the tree below: RAM from here only
HIGH_DEST = HIGH_RAM + 0x8000
TREE_ADDR = 0x41000000
OVERLAP_MARGIN = 0x14000
CACHE_DEFER_LIMIT = 0x103ff8
RELOCATION_GAP = 0x900

# RAM starting at 0x48000000: an image running below it has its estimate
# (0x40000000) outside every range, so its RAM base becomes 0x48000000.
HIGH_RAM_DTS = """/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    memory@48000000 { device_type = "memory"; reg = <0x48000000 0x08000000>; };
};
"""


def compile_dts(source: str, path: str) -> None:
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", path, "-"],
                   input=source.encode(), check=True, timeout=60)


class Placements(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.tree = os.path.join(cls.tmp.name, "high-ram.dtb")
        compile_dts(HIGH_RAM_DTS, cls.tree)
        img = cls.image = loader.wrapped_image()
        cls.kernel_size = os.path.getsize(harness.test_kernel())
        stack_top = img.sym("_stack_top")
        slot_fixup = img.sym("slot_fixup_and_run")
        bss_end = img.sym("_bss_end")
        at_kernel_end = VIRT_DEST + cls.kernel_size - slot_fixup
        far_below = HIGH_DEST - stack_top - OVERLAP_MARGIN
        at_cache_limit = HIGH_DEST - CACHE_DEFER_LIMIT - bss_end
        # name: (image address, tree, expected move, expected deferral)
        cls.cases = {
            "kernel ends at slot_fixup_and_run": (at_kernel_end, None, False, False),
            "kernel ends 4 bytes past it": (at_kernel_end - 4, None, True, False),
            # Also within the cache limit: the image lies just below the destination.
            "destination at stack top + 0x14000": (far_below, cls.tree, False, True),
            "destination 4 bytes below that": (far_below + 4, cls.tree, True, False),
            "destination at the cache limit": (at_cache_limit, cls.tree, False, False),
            "destination 4 bytes inside the limit": (at_cache_limit + 4, cls.tree, False,
                                                     True),
            "running above the destination": (0x41800000, None, False, False),
        }
        cls.reports = dict(zip(cls.cases, loader.boot_many(
            ("virt-a15", img, cls.run_args(addr, tree)) for addr, tree, _, _ in
            cls.cases.values())))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def run_args(cls, addr, tree):
        """Loader arguments: QEMU's registers, or r2 = the high-RAM tree."""
        img = cls.image
        copy = cls.copy_destination(HIGH_DEST if tree else VIRT_DEST)
        args = {"image_addr": addr, "timeout": TIMEOUT,
                "trace": [(addr + img.sym("boot_entry"), addr + img.sym("read_unpacked_size")),
                          (addr + img.sym("start_caching"), addr + img.sym("start_caching") + 4),
                          (copy, copy + 0x400)]}
        if tree:
            args.update(blobs=((cls.tree, TREE_ADDR),), flags=loader.FLAG_R1_FROM_BOOT,
                        r2=TREE_ADDR)
        return args

    @classmethod
    def copy_destination(cls, dest=VIRT_DEST):
        return (dest + cls.kernel_size + RELOCATION_GAP) & ~0xff

    def ran(self, report, addr, symbol):
        return addr + self.image.sym(symbol) in loader.traced_addresses(report)

    def test_kernel_entered_intact_at_the_destination(self):
        for name, (addr, tree, _, _) in self.cases.items():
            report = self.reports[name]
            with self.subTest(name):
                dest = HIGH_DEST if tree else VIRT_DEST
                expect = {"load": dest}
                if tree:
                    expect["r2"] = TREE_ADDR
                harness.assert_handoff(self, report, harness.scenario("virt-a15"),
                                       wrapped=True, **expect)

    def test_moves_exactly_when_the_kernel_would_overlap(self):
        for name, (addr, tree, moves, _) in self.cases.items():
            report = self.reports[name]
            with self.subTest(name):
                self.assertTrue(self.ran(report, addr, "resume_point"), report.describe())
                self.assertEqual(self.ran(report, addr, "self_relocate"), moves)
                # Without a move the original runs on; after one, the copy does.
                self.assertEqual(self.ran(report, addr, "slot_fixup_and_run"), not moves)

    def test_moved_copy_resumes_above_the_kernel_and_does_not_move_again(self):
        img = self.image
        for name, (addr, tree, moves, _) in self.cases.items():
            if not moves:
                continue
            dest = HIGH_DEST if tree else VIRT_DEST
            copy = self.copy_destination(dest)
            source = (addr + img.sym("resume_point")) & ~0x1f
            offset = copy - source
            with self.subTest(name):
                self.assertGreaterEqual(copy, dest + self.kernel_size + 0x800)
                traced = loader.traced_addresses(self.reports[name])
                self.assertIn(addr + img.sym("resume_point") + offset, traced)
                self.assertIn(addr + img.sym("slot_fixup_and_run") + offset, traced)
                self.assertNotIn(addr + img.sym("self_relocate") + offset, traced)

    def test_caches_deferred_only_inside_the_limit(self):
        img = self.image
        for name, (addr, tree, moves, deferred) in self.cases.items():
            if moves:
                continue
            traced = loader.traced_addresses(self.reports[name])
            start = addr + img.sym("start_caching")
            fixup = addr + img.sym("slot_fixup_and_run")
            with self.subTest(name):
                self.assertIn(start, traced)
                # Deferred caches go on after the slot fix-up, else before it.
                self.assertEqual(traced.index(start) > traced.index(fixup), deferred)


# RAM from 0x40000000 to 0x50000000 only, while QEMU has 1 GiB there: an image above
# 0x50000000 gets its estimate (0x50000000) outside the range, so its kernel destination
# is 0x40008000 and the cacheable window of its section map ends at 0x50000000, far below.
LOW_RAM_DTS = """/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    memory@40000000 { device_type = "memory"; reg = <0x40000000 0x10000000>; };
};
"""


class CodeAcrossSectionBoundaries(unittest.TestCase):
    """The code that runs with the MMU on is executable wherever a 1 MiB boundary cuts it,
    also outside the cacheable window (the CPUID row makes every other section
    execute-never). The loader's vectors end the run at once on a prefetch abort."""

    BOUNDARY = 0x51200000
    TREE = 0x41000000

    @classmethod
    def setUpClass(cls):
        img = cls.image = loader.wrapped_image()
        # name: image offset that lies at the boundary
        cls.cases = {
            "build_section_map at the boundary": img.sym("build_section_map"),
            "resume_point 4 bytes below it": img.sym("resume_point") + 4,
            "slot_fixup_and_run 4 bytes below it": img.sym("slot_fixup_and_run") + 4,
            "the code's last 64 bytes above it": img.sym("image_info_table") - 0x40,
            # Only code that runs before the MMU goes on lies below.
            "boot_entry 4 bytes below it": img.sym("boot_entry") + 4,
        }
        with tempfile.TemporaryDirectory() as tmp:
            tree = os.path.join(tmp, "low-ram.dtb")
            compile_dts(LOW_RAM_DTS, tree)
            cls.reports = dict(zip(cls.cases, loader.boot_many(
                ("virt-a15", img,
                 dict(image_addr=cls.BOUNDARY - offset, memory="1024", r2=cls.TREE,
                      flags=loader.FLAG_R1_FROM_BOOT | loader.FLAG_VECTORS,
                      blobs=((tree, cls.TREE),), timeout=TIMEOUT))
                for offset in cls.cases.values())))

    def test_kernel_entered_intact(self):
        for name, report in self.reports.items():
            with self.subTest(name):
                harness.assert_handoff(self, report, harness.scenario("virt-a15"),
                                       wrapped=True, load=VIRT_DEST, r2=self.TREE)


# RAM from 64 MiB on versatilepb: an image at address 0 gets its kernel destination far
# above itself, so it runs where it was linked, without a move.
LOW_IMAGE_DTS = """/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    memory@4000000 { device_type = "memory"; reg = <0x04000000 0x04000000>; };
};
"""


class LoadOffsetZero(unittest.TestCase):
    LOADER_AT = 0x02000000
    TREE = 0x03000000
    DEST = 0x04008000

    def test_slots_stay_as_stored_only_at_the_link_address(self):
        img = loader.wrapped_image()
        with tempfile.TemporaryDirectory() as tmp:
            tree = os.path.join(tmp, "low.dtb")
            compile_dts(LOW_IMAGE_DTS, tree)
            placements = {"link address": 0, "1 MiB up": 0x100000}
            reports = loader.boot_many(
                ("versatilepb", img,
                 dict(image_addr=addr, loader_at=self.LOADER_AT, flags=0, r1=0x183,
                      r2=self.TREE, blobs=((tree, self.TREE),), timeout=TIMEOUT,
                      trace=[(addr + img.sym("slot_fixup_and_run"),
                              addr + img.sym("read_unpacked_size"))]))
                for addr in placements.values())
        for (name, addr), report in zip(placements.items(), reports):
            with self.subTest(name):
                harness.assert_handoff(self, report, harness.scenario("versatilepb"),
                                       wrapped=True, load=self.DEST, r1=0x183, r2=self.TREE,
                                       tree=harness.TREE_FDT)
                traced = loader.traced_addresses(report)
                self.assertIn(addr + img.sym("slot_fixup_and_run"), traced)
                self.assertEqual(addr + img.sym("adjust_address_slots") in traced, addr != 0)


if __name__ == "__main__":
    unittest.main()
