"""Entry modes on the boot-loader road. The test loader enters the image in every mode it
can set, with A clear and r3-r12 poisoned (their mode field reads as HYP), r0 non-zero,
a machine number in r1 and a tree in r2 that puts RAM above the image: the RAM-base
check must read that tree for the kernel to land at its RAM base + 0x8000.

In every mode the kernel gets r0 = 0 and r1, r2 as given; the work between entry and
hand-off runs in supervisor mode with I and F masked, and with A masked exactly when the
image was entered in HYP mode (read from QEMU's register log at slot_fixup_and_run).
Entered in user mode the image asks the debug monitor (here the test loader's SVC
handler) for supervisor mode exactly once with the semihosting request 0x17; entered in
any other mode it asks nothing, and outside HYP it leaves the A bit as it was."""

import os
import subprocess
import tempfile
import unittest

import harness
import loader
from harness import MODE_HYP, MODE_SVC

TIMEOUT = 60
IMAGE_ADDR = 0x41000000             # RAM-base estimate 0x40000000: outside the tree's RAM
TREE_ADDR = 0x42000000
HIGH_DEST = 0x48008000              # the tree's RAM base + 0x8000
MACHINE = 0x00001234
NONZERO_R0 = 0x5a5a5a5a

HIGH_RAM_DTS = """/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    memory@48000000 { device_type = "memory"; reg = <0x48000000 0x08000000>; };
};
"""

# name: (CPSR mode at entry, scenario)
MODES = {
    "USR": (loader.MODE_USR, "virt-a15"),
    "FIQ": (0x11, "virt-a15"),
    "IRQ": (0x12, "virt-a15"),
    "SVC": (MODE_SVC, "virt-a15"),
    "ABT": (0x17, "virt-a15"),
    "UND": (0x1b, "virt-a15"),
    "SYS": (loader.MODE_SYS, "virt-a15"),
    "HYP": (MODE_HYP, "virt-hyp"),
}


class EntryModes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        img = cls.image = loader.wrapped_image()
        fixup = IMAGE_ADDR + img.sym("slot_fixup_and_run")
        with tempfile.TemporaryDirectory() as tmp:
            tree = os.path.join(tmp, "high-ram.dtb")
            subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", tree, "-"],
                           input=HIGH_RAM_DTS.encode(), check=True, timeout=60)
            reports = loader.boot_many(
                (sc, img, dict(image_addr=IMAGE_ADDR, mode=mode, flags=loader.FLAG_VECTORS,
                               r0=NONZERO_R0, r1=MACHINE, r2=TREE_ADDR,
                               blobs=((tree, TREE_ADDR),), trace=[(fixup, fixup + 4)],
                               trace_registers=True, timeout=TIMEOUT))
                for mode, sc in MODES.values())
        cls.reports = dict(zip(MODES, reports))

    def test_kernel_gets_the_given_registers_and_the_trees_ram_base(self):
        for name, (mode, sc) in MODES.items():
            with self.subTest(name):
                harness.assert_handoff(self, self.reports[name], harness.scenario(sc),
                                       wrapped=True, load=HIGH_DEST, r1=MACHINE,
                                       r2=TREE_ADDR, tree=harness.TREE_FDT,
                                       mode=MODE_HYP if mode == MODE_HYP else MODE_SVC)

    def test_work_runs_in_svc_with_a_masked_only_after_hyp(self):
        for name, (mode, _) in MODES.items():
            report = self.reports[name]
            with self.subTest(name):
                harness.assert_completed(self, report)
                states = loader.traced_registers(report)
                self.assertEqual(len(states), 1, report.describe())
                psr = states[0]["psr"]
                self.assertEqual(psr & 0xff, 0xd3, hex(psr))
                self.assertEqual(bool(psr & harness.CPSR_A), mode == MODE_HYP, hex(psr))
                if mode not in (MODE_HYP, loader.MODE_USR):
                    self.assertEqual(report.int("cpsr") & harness.CPSR_A, 0)

    def test_only_user_mode_asks_for_supervisor_mode_once(self):
        for name, (mode, _) in MODES.items():
            report = self.reports[name]
            with self.subTest(name):
                harness.assert_completed(self, report)
                asked = [k for k, _ in report.pairs if k == "loader_enter_svc"]
                self.assertEqual(len(asked), 1 if mode == loader.MODE_USR else 0,
                                 report.describe())

if __name__ == "__main__":
    unittest.main()
