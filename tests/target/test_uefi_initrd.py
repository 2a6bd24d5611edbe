"""The initial RAM disk under EDK2: QEMU's -initrd is offered by the firmware's Load File 2
provider on the vendor media device path; the stub reads it into pages below its hard
limit and names it in "/chosen", where the test kernel finds it and dumps its bytes.
"noinitrd" takes none, and without a provider there is none and no error."""

from __future__ import annotations

import os
import random
import tempfile
import unittest

import harness
from harness import run_many, scenario

TIMEOUT = 90
PAGE = 4096
LIMIT_GRANULE = 0x400000  # the kernel's address, rounded down, plus LIMIT_SPAN
LIMIT_SPAN = 0x20000000
LOADED = "EFI stub: Loaded initrd from VELMO_EFI_INITRD_MEDIA_GUID device path"
FAILED = "Failed to load initrd!"


def efi_image() -> str:
    return harness.target_file("tests", "target", "loader", "velmo_test_image.bin")


def hard_limit(kernel_address: int) -> int:
    return min((kernel_address & ~(LIMIT_GRANULE - 1)) + LIMIT_SPAN, 0xffffffff)


class InitrdUnderEdk2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="velmo-initrd-")
        # Not a whole number of pages, so the size is the file's, not the pages'.
        cls.disk = random.Random(0x1d).randbytes(0x100000 + 777)
        path = os.path.join(cls.tmp.name, "initrd.img")
        with open(path, "wb") as f:
            f.write(cls.disk)
        runs = {
            "loaded": {"initrd": path},
            "quiet": {"initrd": path, "append": "quiet"},
            "noinitrd": {"initrd": path, "append": "noinitrd"},
            "no provider": {},
        }
        jobs = [(scenario("edk2-virt", **changes), efi_image(), {"timeout": TIMEOUT})
                for changes in runs.values()]
        cls.reports = dict(zip(runs, run_many(jobs)))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def chosen(self, run: str) -> dict[str, bytes]:
        report = self.reports[run]
        harness.assert_completed(self, report)
        harness.assert_tree(self, report, harness.TREE_FDT, None)
        return harness.parse_fdt(report.files["fdt.dtb"])["/chosen"]

    def test_the_disk_lies_below_the_hard_limit_byte_for_byte(self):
        for run in ("loaded", "quiet"):
            with self.subTest(run=run):
                report = self.reports[run]
                chosen = self.chosen(run)
                self.assertEqual(len(chosen["velmo,initrd-start"]), 8)
                self.assertEqual(len(chosen["velmo,initrd-end"]), 8)
                start = int.from_bytes(chosen["velmo,initrd-start"], "big")
                end = int.from_bytes(chosen["velmo,initrd-end"], "big")
                self.assertEqual((report.int("initrd_start"), report.int("initrd_end")),
                                 (start, end))
                self.assertEqual(start % PAGE, 0)
                self.assertEqual(end - start, len(self.disk))
                self.assertLessEqual(end, hard_limit(report.int("load")), report.describe())
                self.assertEqual(report.files.get("initrd.bin"), self.disk,
                                 "the kernel's bytes differ from the file")
                self.assertNotIn(FAILED, report.serial)

    def test_the_load_is_announced_unless_quiet(self):
        self.assertIn(LOADED, self.reports["loaded"].serial)
        self.assertNotIn(LOADED, self.reports["quiet"].serial)

    def test_noinitrd_and_a_missing_provider_give_none_without_an_error(self):
        for run in ("noinitrd", "no provider"):
            with self.subTest(run=run):
                report = self.reports[run]
                chosen = self.chosen(run)
                self.assertNotIn("velmo,initrd-start", chosen)
                self.assertNotIn("velmo,initrd-end", chosen)
                self.assertEqual(report.values.get("initrd"), "none")
                self.assertNotIn("initrd.bin", report.files)
                self.assertNotIn(LOADED, report.serial)
                self.assertNotIn(FAILED, report.serial)


if __name__ == "__main__":
    unittest.main()
