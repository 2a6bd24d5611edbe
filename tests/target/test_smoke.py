"""The bare test kernel under QEMU's own boot code on every machine scenario: entered as
each machine hands over, its bytes intact, the tree it was given dumped whole. Also the
runner's own guarantees (timeout, options reaching QEMU)."""

import os
import subprocess
import tempfile
import unittest

import harness
from harness import DIRECT_SCENARIOS, MODE_HYP, TREE_FDT, run_many, run_scenario, scenario

TIMEOUT = 60


def jump_loader(r1: int, r2: int, entry: int) -> bytes:
    """Four ARM instructions and their literals: r0 = 0, r1, r2, then jump to ENTRY."""
    words = (0xe3a00000,   # mov r0, #0
             0xe59f1004,   # ldr r1, [pc, #4]
             0xe59f2004,   # ldr r2, [pc, #4]
             0xe59ff004,   # ldr pc, [pc, #4]
             r1, r2, entry)
    return b"".join(w.to_bytes(4, "little") for w in words)


class BareKernelOnEveryMachine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.kernel = harness.test_kernel()
        machines = [scenario(name) for name in DIRECT_SCENARIOS]
        # A board that is not virt, with a CPU that has the virtualisation extensions.
        machines.append(scenario("versatilepb", cpu="cortex-a15"))
        cls.reports = run_many((sc, cls.kernel, {"timeout": TIMEOUT}) for sc in machines)

    def test_entered_as_the_machine_hands_over(self):
        for report in self.reports:
            with self.subTest(scenario=report.scenario.name, cpu=report.scenario.cpu):
                harness.assert_handoff(self, report)

    def test_hyp_entry_is_seen_as_hyp(self):
        hyp = [r for r in self.reports if r.scenario.entry_mode == MODE_HYP]
        self.assertEqual(len(hyp), 2)
        for report in hyp:
            with self.subTest(scenario=report.scenario.name):
                self.assertEqual(report.int("hsctlr"), 0, report.describe())


class KernelSelfChecks(unittest.TestCase):
    def test_tree_dump_is_the_tree_qemu_made(self):
        # Without the random seeds QEMU's tree is the same from run to run, so the
        # kernel's dump must equal QEMU's own dump of it byte for byte.
        machine = "virt,dtb-randomness=off"
        kernel = harness.test_kernel()
        booted, dumped = run_many([
            ("virt-a15", kernel, {"machine": machine, "timeout": TIMEOUT}),
            ("virt-a15", kernel, {"machine": machine + ",dumpdtb=qemu.dtb",
                                  "timeout": TIMEOUT})])
        harness.assert_completed(self, booted)
        self.assertIn("qemu.dtb", dumped.files, dumped.describe())
        self.assertEqual(booted.files["fdt.dtb"], dumped.files["qemu.dtb"])

    def test_changed_byte_anywhere_changes_the_checksum(self):
        original = harness.read_file(harness.test_kernel())
        with tempfile.TemporaryDirectory() as tmp:
            jobs = []
            # The first byte, the middle of the filler and the very last byte.
            for offset in (0, len(original) // 2, len(original) - 1):
                changed = bytearray(original)
                changed[offset] ^= 0x40
                path = os.path.join(tmp, f"changed-{offset:x}.bin")
                with open(path, "wb") as f:
                    f.write(changed)
                jobs.append((offset, path))
            # Byte 0 belongs to "mov r4, r0": with bit 6 flipped it reads
            # "mov r4, r0, asr #32", the same as long as r0 is 0.
            reports = run_many(("versatilepb", path, {"timeout": TIMEOUT})
                               for _, path in jobs)
            for (offset, path), report in zip(jobs, reports):
                with self.subTest(offset=hex(offset)):
                    harness.assert_completed(self, report)
                    size, checksum = harness.kernel_facts(path)
                    self.assertEqual(report.int("checksum"), checksum, report.describe())
                    self.assertNotEqual(checksum, harness.image_checksum(original))


class RunnerOptions(unittest.TestCase):
    def test_dtb_and_append_reach_the_kernel(self):
        source = b"""/dts-v1/;
/ { #address-cells = <1>; #size-cells = <1>; model = "velmo-smoke";
    memory@0 { device_type = "memory"; reg = <0 0x8000000>; };
    chosen { }; };
"""
        with tempfile.TemporaryDirectory() as tmp:
            dtb = os.path.join(tmp, "smoke.dtb")
            subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", dtb, "-"],
                           input=source, check=True, timeout=60)
            report = run_scenario("versatilepb", harness.test_kernel(), dtb=dtb,
                                  append="velmo smoke=1", timeout=TIMEOUT)
        # With -dtb versatilepb passes the tree at 0x04000000 instead of the tag list.
        harness.assert_handoff(self, report, tree=TREE_FDT, r2=0x04000000)
        nodes = harness.parse_fdt(report.files["fdt.dtb"])
        self.assertEqual(harness.fdt_string(nodes["/"]["model"]), "velmo-smoke")
        self.assertEqual(harness.fdt_string(nodes["/chosen"]["bootargs"]), "velmo smoke=1")

    def test_loader_enters_the_image_placed_anywhere(self):
        # A placement away from any machine's own load address and an r2 of our choice.
        addr = 0x40200000
        size, _ = harness.kernel_facts(harness.test_kernel())
        cases = (
            # r2, what the kernel says of it, its exit status
            (0, "none", 0),
            (addr - 0x1000, "unknown", 0),  # plain memory below the image
            (addr + 0x40, None, 1),         # inside the image
            (addr + size + 0x100, None, 1),  # inside its stack
        )
        with tempfile.TemporaryDirectory() as tmp:
            jobs = []
            for r2, _, _ in cases:
                loader = os.path.join(tmp, f"loader-{r2:x}.bin")
                with open(loader, "wb") as f:
                    f.write(jump_loader(r1=0x1234, r2=r2, entry=addr))
                jobs.append(("virt-a15", loader, {
                    "blobs": [(harness.test_kernel(), addr)], "timeout": TIMEOUT}))
            reports = run_many(jobs)
        for (r2, tree, status), report in zip(cases, reports):
            with self.subTest(r2=hex(r2)):
                self.assertFalse(report.timed_out, report.describe())
                self.assertEqual(report.exit_status, status, report.describe())
                if tree is None:
                    self.assertIn("r2 points into the kernel image", report.values.get(
                        "error", ""), report.describe())
                    self.assertNotIn("end", report.values)
                else:
                    harness.assert_handoff(self, report, load=addr, r1=0x1234, r2=r2,
                                           tree=tree)

    def test_hanging_guest_is_killed_at_the_timeout(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "hang.bin")
            with open(path, "wb") as f:
                f.write((0xeafffffe).to_bytes(4, "little"))  # b .
            report = run_scenario("versatilepb", path, timeout=3)
        self.assertTrue(report.timed_out)
        self.assertIsNone(report.exit_status)
        self.assertFalse(report.completed)
        self.assertEqual(report.values, {})


if __name__ == "__main__":
    unittest.main()
