#!/usr/bin/env python3
"""The HYP-mode monitor on the machines that enter in HYP mode, driven by the cache probe.

In HYP mode the probe first makes the HYP configuration dirty (traps armed, HSCTLR,
HDCR, SCTLR bits, VPIDR/VMPIDR changed), calls install_hyp_monitor and reports the
registers; then it leaves HYP mode for SVC as start-up does and, from SVC, issues an
unknown function, moves HVBAR with hyp_call_set_vbar to a table of its own (whose trap
entry answers with the live HVBAR), calls install_hyp_monitor again (which must change
nothing outside HYP mode), restores the monitor, runs the cache steps, and finally
continues in HYP mode through hyp_call_continue_at.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cache_probe"))

from probe_runner import MODE_HYP, run_probe, run_probes  # noqa: E402

HYP_CALL_UNKNOWN = 0x0badca11
SCTLR_CLEARED = (1 << 7) | (1 << 8) | (1 << 19) | (1 << 20)  # ITD, SED, WXN, UWXN
SCTLR_CP15BEN = 1 << 5

# (label, qemu_run scenario, cpu, changes)
HYP_MACHINES = [
    ("virt,virtualization=on cortex-a15", "virt-hyp", "cortex-a15", {}),
    ("virt,virtualization=on cortex-a7", "virt-hyp", "cortex-a7", {}),
    ("versatilepb cortex-a15", "versatilepb", "cortex-a15", {}),
    ("virt GICv3 max", "virt-hyp", "max", {"machine": "virt,virtualization=on,gic-version=3"}),
]
DEST = {"virt-hyp": 0x40408000, "versatilepb": 0x00408000}


class HypMonitor(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        jobs = [(sc, cpu, DEST[sc], changes) for _, sc, cpu, changes in HYP_MACHINES]
        cls.results = run_probes(jobs)

    def each(self):
        for (label, _, _, _), r in zip(HYP_MACHINES, self.results):
            yield label, r

    def test_entered_in_hyp_and_ran_to_the_end(self):
        for label, r in self.each():
            with self.subTest(machine=label):
                self.assertTrue(r.completed, r.describe())
                self.assertEqual(r["hyp_entry"][0] & 0x1f, MODE_HYP)
                self.assertEqual(r["entry"][1] & 0x1ff, 0x1d3, "SVC, I and F masked after eret")

    def test_install_resets_the_hyp_configuration(self):
        for label, r in self.each():
            with self.subTest(machine=label):
                self.assertTrue(r.completed, r.describe())
                hcr, hcptr, hstr, hsctlr, vpidr, vmpidr = r["hyp_dirty"]
                self.assertTrue(hcr and hcptr and hstr and hsctlr, "dirtying did not stick")
                self.assertEqual(r["hyp_install"][0], 0, "changed registers other than r4, r7")
                hsctlr, hcr, hcptr, hstr, hvbar, vectors = r["hyp_regs"]
                self.assertEqual((hsctlr, hcr, hcptr, hstr), (0, 0, 0, 0))
                self.assertEqual(hvbar, vectors, "HVBAR is not hyp_monitor_vectors")
                self.assertEqual(vectors % 32, 0)
                before, after = r["hyp_hdcr"]
                self.assertNotEqual(before, before & 0x1f)
                self.assertEqual(after, before & 0x1f, "HDCR keeps HPMN only")
                before, after = r["hyp_sctlr"]
                self.assertEqual(after, (before | SCTLR_CP15BEN) & ~SCTLR_CLEARED)
                midr, vpidr, mpidr, vmpidr = r["hyp_ids"]
                self.assertEqual((vpidr, vmpidr), (midr, mpidr))

    def test_gic_system_register_interface(self):
        for label, r in self.each():
            with self.subTest(machine=label):
                self.assertTrue(r.completed, r.describe())
                gic = r["hyp_gic"]
                if gic[0] >> 28 == 0:
                    self.assertEqual(len(gic), 1)   # ICC_HSRE and ICH_HCR left alone
                    self.assertFalse(r.has("hyp_gic_dirty"))
                    continue
                self.assertNotEqual(r["hyp_gic_dirty"][1], 0)
                _, icc_hsre, ich_hcr = gic
                self.assertEqual(icc_hsre & 0x9, 0x9, "SRE and Enable set")
                self.assertEqual(ich_hcr, 0, "ICH_HCR cleared once SRE reads 1")

    def test_gicv3_machine_takes_the_icc_hsre_path(self):
        r = self.results[-1]
        self.assertTrue(r.completed, r.describe())
        self.assertNotEqual(r["hyp_gic"][0] >> 28, 0, "QEMU offers no GIC system registers")

    def test_calls_from_svc(self):
        for label, r in self.each():
            with self.subTest(machine=label):
                self.assertTrue(r.completed, r.describe())
                self.assertEqual(r["hyp_unknown"], (HYP_CALL_UNKNOWN, 0))
                self.assertEqual(r["hyp_set_vbar"], (0, 0), "result 0, r1-r12 and sp kept")
                self.assertEqual(r["hyp_install_svc"][0], 0)
                live, table = r["hyp_vbar_now"]
                self.assertEqual(live, table, "the next HYP exception used another table")
                self.assertEqual(r["hyp_restored"][0], HYP_CALL_UNKNOWN)

    def test_continue_at_enters_hyp_mode(self):
        for label, r in self.each():
            with self.subTest(machine=label):
                self.assertTrue(r.completed, r.describe())
                self.assertEqual(r["hyp_final"][0] & 0x1f, MODE_HYP)

    def test_caches_work_in_svc_after_leaving_hyp(self):
        for label, r in self.each():
            with self.subTest(machine=label):
                self.assertTrue(r.completed, r.describe())
                for step in ("start", "clean", "stop"):
                    self.assertEqual(r[step][0], 0, step)
                self.assertEqual(r["start"][1] & 0x5, 0x5)
                self.assertEqual(r["stop"][1] & 0x5, 0)
                self.assertEqual(r["mem_after"][0], 0)


class OutsideHyp(unittest.TestCase):
    def test_install_outside_hyp_changes_nothing(self):
        r = run_probe("virt-a15", None, 0x40408000)
        self.assertTrue(r.completed, r.describe())
        self.assertFalse(r.has("hyp_entry"))
        changed, before, after = r["hyp_outside"]
        self.assertEqual(changed, 0, "registers other than r4, r7 changed")
        self.assertEqual(before, after, "SCTLR changed")


if __name__ == "__main__":
    unittest.main()
