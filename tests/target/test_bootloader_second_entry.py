"""The second entry, stub_handoff_entry, called by the test loader as the UEFI stub calls
it: r0 = a prepared kernel destination, r1 = a device tree, r2 = its size. The kernel is
entered at that destination with r1 = 0xffffffff and r2 = the tree, without a RAM-base
check and without a move, even where the boot-loader entry would have moved."""

import os
import subprocess
import tempfile
import unittest

import harness
import loader
from harness import MODE_HYP, MODE_SVC

TIMEOUT = 60
TREE_ADDR = 0x41000000
HSCTLR_TE = 1 << 30
TABLE_ADDR = 0x4c000000  # the loader's translation table when it turns the MMU on
# Not RAM base + 0x8000: only the caller's destination can bring the kernel here.
DEST = 0x40408000

TREE_DTS = """/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    model = "second-entry";
    memory@40000000 { device_type = "memory"; reg = <0x40000000 0x10000000>; };
};
"""


class SecondEntry(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.tree = os.path.join(cls.tmp.name, "tree.dtb")
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", cls.tree, "-"],
                       input=TREE_DTS.encode(), check=True, timeout=60)
        img = cls.image = loader.wrapped_image()
        # The arena ends right at the destination: from the first byte, the boot-loader
        # entry would move the image (destination < stack top + 0x14000, kernel above).
        cls.addr = (DEST - 0x10000 - img.sym("_stack_top")) & ~0x1f
        entry = img.sym("stub_handoff_entry")
        args = dict(image_addr=cls.addr, entry=entry, r0=DEST, r1=TREE_ADDR,
                    flags=loader.FLAG_R2_TREE_SIZE, blobs=((cls.tree, TREE_ADDR),),
                    timeout=TIMEOUT,
                    trace=[(cls.addr + img.sym(lo), cls.addr + img.sym(hi) + 4)
                           for lo, hi in (("boot_entry", "read_unpacked_size"),
                                          ("validate_ram_start", "validate_ram_start"),
                                          ("start_caching", "start_caching"),
                                          ("hyp_mmu_off_then_kernel",
                                           "hyp_mmu_off_then_kernel"))],
                    trace_registers=True)
        # name: (scenario, mode, MMU on as firmware leaves it). The loader enters with A
        # clear and, with the HYP MMU on, HSCTLR.TE set.
        cls.modes = {"SVC": ("virt-a15", MODE_SVC, False),
                     "HYP": ("virt-hyp", MODE_HYP, False),
                     "SVC, MMU on": ("virt-a15", MODE_SVC, True),
                     "HYP, HYP MMU on": ("virt-hyp", MODE_HYP, True)}
        # The tree directly above the zero-initialised data, at the bottom of the stack:
        # it survives only if the clear writes nothing at or past its end.
        cls.tree_above_bss = cls.addr + img.sym("_bss_end")
        mmu_flags = loader.FLAG_MMU_ON | loader.FLAG_HSCTLR_TE
        jobs = [(sc, img, dict(args, mode=mode, table=TABLE_ADDR,
                               flags=args["flags"] | (mmu_flags if mmu else 0)))
                for sc, mode, mmu in cls.modes.values()]
        jobs.append(("virt-a15", img, dict(args, mode=MODE_SVC, r1=cls.tree_above_bss,
                                           blobs=((cls.tree, cls.tree_above_bss),))))
        *reports, cls.bss_report = loader.boot_many(jobs)
        cls.reports = dict(zip(cls.modes, reports))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_kernel_entered_at_the_given_destination_with_the_given_tree(self):
        for name, (sc, mode, _) in self.modes.items():
            report = self.reports[name]
            with self.subTest(name):
                harness.assert_handoff(self, report, harness.scenario(sc), wrapped=True,
                                       load=DEST, r1=0xffffffff, r2=TREE_ADDR, mode=mode)
                self.assertIn("second-entry", harness.dtb_to_dts(report.files["fdt.dtb"]))

    def test_clear_stops_at_the_end_of_the_zero_initialised_data(self):
        report = self.bss_report
        harness.assert_handoff(self, report, harness.scenario("virt-a15"), wrapped=True,
                               load=DEST, r1=0xffffffff, r2=self.tree_above_bss)
        self.assertEqual(report.files["fdt.dtb"], harness.read_file(self.tree))

    def test_caches_follow_the_mmu_the_firmware_left(self):
        img = self.image
        for name, (_, mode, mmu) in self.modes.items():
            traced = loader.traced_addresses(self.reports[name])
            with self.subTest(name):
                # MMU on: the firmware's mapping and caches serve; no table of our own.
                self.assertEqual(self.addr + img.sym("start_caching") in traced, not mmu)
                # HYP MMU on: the hand-off's call lands at handoff_hyp_vectors + 0x08.
                self.assertEqual(self.addr + img.sym("hyp_mmu_off_then_kernel") in traced,
                                 mmu and mode == MODE_HYP)

    def test_hyp_left_with_a_masked_or_kept_with_te_clear(self):
        # Status at slot_fixup_and_run (mode, T, F, I and A): a HYP entry with the HYP
        # MMU off works in SVC with A, I and F masked; every other entry keeps the
        # caller's mode and masks (the loader's: I and F masked, A clear).
        work_psr = {"SVC": 0x0d3, "HYP": 0x1d3, "SVC, MMU on": 0x0d3,
                    "HYP, HYP MMU on": 0x0da}
        fixup = self.addr + self.image.sym("slot_fixup_and_run")
        for name, psr in work_psr.items():
            report = self.reports[name]
            with self.subTest(name):
                harness.assert_completed(self, report)
                states = [s for s in loader.traced_registers(report) if s["r15"] == fixup]
                self.assertEqual(len(states), 1, report.describe())
                self.assertEqual(hex(states[0]["psr"] & 0x1ff), hex(psr))
        # Staying in HYP, the hand-off's hypervisor call is taken in ARM state only
        # because TE was cleared; the kernel reads HSCTLR.
        report = self.reports["HYP, HYP MMU on"]
        harness.assert_completed(self, report)
        self.assertEqual(report.int("hsctlr") & HSCTLR_TE, 0, report.describe())

    def test_no_ram_base_check_and_no_move(self):
        img = self.image
        for name in self.modes:
            traced = loader.traced_addresses(self.reports[name])
            with self.subTest(name):
                self.assertIn(self.addr + img.sym("slot_fixup_and_run"), traced)
                for symbol in ("boot_entry", "validate_ram_start", "resume_point",
                               "self_relocate"):
                    self.assertNotIn(self.addr + img.sym(symbol), traced, symbol)


if __name__ == "__main__":
    unittest.main()
