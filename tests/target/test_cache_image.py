#!/usr/bin/env python3
"""The cache routines inside the boot image: the cache probe, wrapped by tools/mkimage as
the kernel, is unpacked with caches on and entered by the image on one CPU of each row
kind. The probe then sees the hand-off state (MMU and data cache off, HYP mode where the
machine entered in HYP) and runs the cache steps itself once more."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cache_probe"))

import probe_runner  # noqa: E402
from probe_runner import MODE_HYP, ProbeResult  # noqa: E402

import qemu_run  # noqa: E402  (on the path through probe_runner)

SCTLR_M, SCTLR_C = 1 << 0, 1 << 2

# (scenario, cpu, kernel destination for the probe's own steps)
MACHINES = [
    ("versatilepb", "arm926", 0x00408000),        # legacy MMU, clean by test-and-clean
    ("versatilepb", "arm946", 0x00408000),        # protection unit
    ("versatilepb", "arm1136", 0x00408000),       # legacy MMU with unaligned access
    ("versatilepb", "sa1100", 0x00408000),        # clean by displacement
    ("versatilepb", "arm11mpcore", 0x00408000),   # CPUID row, CP15 barriers off at entry
    ("versatilepb", "cortex-r5", 0x00408000),     # CPUID row without an MMU
    ("versatilepb", "cortex-a15", 0x00408000),    # entered in HYP mode
    ("virt-a15", None, 0x40408000),
    ("virt-hyp", None, 0x40408000),
    ("vexpress-a9", None, 0x60408000),
]


def wrap(kernel: str, image: str) -> None:
    mkimage = os.path.join(probe_runner.ROOT, "tools", "mkimage")
    build = os.environ.get("VELMO_TARGET_BUILD") or os.path.join(probe_runner.ROOT, "build",
                                                                  "target")
    subprocess.run([sys.executable, mkimage, "--target-build", build, kernel, image],
                   check=True, capture_output=True, timeout=120)


class CachesThroughTheImage(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velmo-cache-image-")
        images = {}
        jobs = []
        for sc, cpu, dest in MACHINES:
            flags = probe_runner.FLAG_LOW_VECTORS if sc == "versatilepb" else 0
            if (dest, flags) not in images:
                kernel = os.path.join(cls.tmp.name, f"probe-{dest:x}-{flags}.bin")
                with open(kernel, "wb") as f:
                    f.write(probe_runner.patched_probe(dest, 0, flags))
                images[(dest, flags)] = os.path.join(cls.tmp.name, f"image-{dest:x}-{flags}.img")
                wrap(kernel, images[(dest, flags)])
            changes = {"cpu": cpu} if cpu else {}
            jobs.append((qemu_run.scenario(sc, **changes), images[(dest, flags)],
                         {"timeout": probe_runner.TIMEOUT}))
        cls.results = [ProbeResult(r) for r in qemu_run.run_many(jobs)]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_kernel_entered_with_mmu_and_data_cache_off(self):
        for (sc, cpu, _), r in zip(MACHINES, self.results):
            with self.subTest(scenario=sc, cpu=cpu):
                self.assertTrue(r.completed, r.describe())
                entry_cpsr, _, sctlr = r["entry"]
                self.assertEqual(sctlr & (SCTLR_M | SCTLR_C), 0, hex(sctlr))
                hyp = r.report.scenario.entry_mode == MODE_HYP
                self.assertEqual(entry_cpsr & 0x1f == MODE_HYP, hyp)
                if hyp:
                    self.assertEqual(r["hyp_entry"][1] & (SCTLR_M | SCTLR_C), 0, "HSCTLR")

    def test_caches_usable_again_after_the_hand_off(self):
        for (sc, cpu, _), r in zip(MACHINES, self.results):
            with self.subTest(scenario=sc, cpu=cpu):
                self.assertTrue(r.completed, r.describe())
                for step in ("start", "clean", "stop"):
                    self.assertEqual(r[step][0], 0, step)
                self.assertEqual(r["mem_after"][0], 0)


if __name__ == "__main__":
    unittest.main()
