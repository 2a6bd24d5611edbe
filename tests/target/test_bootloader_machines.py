"""The wrapped test kernel under each machine's own boot code and under U-Boot's bootz:
entered at RAM base + 0x8000 with r0 = 0, r1 and r2 as the boot loader passed them, in
SVC with IRQ and FIQ masked (HYP when entered in HYP), MMU and data cache off, its bytes
intact."""

import dataclasses
import unittest

import harness
import loader
from harness import DIRECT_SCENARIOS, MODE_HYP, TREE_FDT, Entry, run_many, scenario

TIMEOUT = 60
UBOOT_TIMEOUT = 120  # U-Boot waits 2 s before its autoboot


class WrappedKernelOnEveryMachine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = loader.wrapped_image()
        machines = [scenario(name) for name in DIRECT_SCENARIOS]
        # HYP entry on a board that is not virt, with RAM from address 0.
        machines.append(scenario("versatilepb", cpu="cortex-a15"))
        cls.reports = run_many((sc, cls.image.path, {"timeout": TIMEOUT}) for sc in machines)

    def test_kernel_entered_as_the_handoff_contract_says(self):
        for report in self.reports:
            with self.subTest(scenario=report.scenario.name, cpu=report.scenario.cpu):
                harness.assert_handoff(self, report, wrapped=True)

    def test_hyp_entry_returns_to_hyp_with_the_hyp_mmu_off(self):
        hyp = [r for r in self.reports if r.scenario.entry_mode == MODE_HYP]
        self.assertEqual(len(hyp), 2)
        for report in hyp:
            with self.subTest(scenario=report.scenario.name):
                self.assertEqual(report.int("cpsr") & 0x1c0, 0x1c0, report.describe())
                self.assertEqual(report.int("hsctlr") & 0x5, 0, report.describe())


class WrappedKernelUnderUBoot(unittest.TestCase):
    def test_bootz_enters_the_kernel(self):
        image = loader.wrapped_image()
        report = harness.run_scenario("uboot-virt", image.path, timeout=UBOOT_TIMEOUT)
        # bootz: image at 0x40400000, r1 = 0 (no machid), r2 = U-Boot's own tree.
        sc = dataclasses.replace(
            scenario("uboot-virt"),
            entry=Entry(load=0x40400000, r1=0, tree=TREE_FDT, ram_base=0x40000000))
        harness.assert_handoff(self, report, sc, wrapped=True)


class DriverMessages(unittest.TestCase):
    def test_success_is_announced_before_the_kernel_runs(self):
        image = loader.wrapped_image(semihosting=True)
        report = harness.run_scenario("virt-a15", image.path, timeout=TIMEOUT)
        harness.assert_handoff(self, report, wrapped=True)
        self.assertTrue(report.semihosting.startswith(
            "Uncompressing Velmo... done, booting the kernel.\nVELMO "), report.describe())


if __name__ == "__main__":
    unittest.main()
