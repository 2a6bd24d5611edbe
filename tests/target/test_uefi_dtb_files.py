"""Device-tree files named by "dtb=" under EDK2, started by the UEFI shell from a FAT
volume: the named file (or files, back to back) becomes the kernel's tree with "/chosen"
added; without "dtb=" the firmware's own tree is used; a name that cannot be read ends the
boot back in the shell. The Debian ARM32 firmware has no Secure Boot keys enrolled, so
the stub sees Secure Boot disabled and honours the names.

The trees come from the sources below, compiled with dtc for every run."""

from __future__ import annotations

import os
import subprocess
import tempfile
import unittest

import harness
from harness import run_many, scenario

TIMEOUT = 120  # the shell's startup.nsh countdown alone takes about 5 s

# A tree of our own: its marker node names the source, so the kernel's tree shows where
# it came from.
BOARD_DTS = """/dts-v1/;
/ {
    #address-cells = <2>;
    #size-cells = <2>;
    compatible = "velmo,dtb-file-test";
    model = "Velmo dtb= test board";
    memory@40000000 {
        device_type = "memory";
        reg = <0x0 0x40000000 0x0 0x40000000>;
    };
    velmo-marker {
        source = "%s";
        padding = [%s];
    };
};
"""
QEMU_VIRT_COMPATIBLE = "linux,dummy-virt"


def compile_dts(source: str) -> bytes:
    proc = subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", "-", "-"],
                          input=source.encode(), capture_output=True, timeout=60)
    if proc.returncode != 0:
        raise AssertionError("dtc: " + proc.stderr.decode(errors="replace"))
    return proc.stdout


def board_tree(source: str, padding: int = 0) -> bytes:
    return compile_dts(BOARD_DTS % (source, " ".join(["5a"] * padding)))


def efi_image() -> str:
    """The test kernel wrapped into the boot image, which is also the EFI application."""
    return harness.target_file("tests", "target", "loader", "velmo_test_image.bin")


def fat_volume(root: str, args: str, files: dict[str, bytes]) -> str:
    """A FAT directory with the image, the files (paths relative to the root) and a
    startup.nsh that starts the image with ARGS and, should it return, powers off."""
    with open(efi_image(), "rb") as f:
        image = f.read()
    os.makedirs(root)
    with open(os.path.join(root, "image.efi"), "wb") as f:
        f.write(image)
    for name, data in files.items():
        path = os.path.join(root, *name.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    with open(os.path.join(root, "startup.nsh"), "w", newline="") as f:
        f.write(f"fs0:\\image.efi {args}\r\nreset -s\r\n")
    return root


class DtbFilesUnderEdk2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        board = board_tree("board")
        split = board_tree("split", padding=3000)  # crosses a page: two files, one tree
        cut = 1237
        cls.board, cls.split = board, split
        files = {
            "dtbs/board.dtb": board,
            "dtbs/split-1.bin": split[:cut],
            "dtbs/split-2.bin": split[cut:],
        }
        runs = {
            "backslash": "dtb=\\dtbs\\board.dtb",
            "slash": "console=ttyAMA0 dtb=/dtbs/board.dtb root=/dev/vda",
            "two files": "dtb=\\dtbs\\split-1.bin dtb=\\dtbs\\split-2.bin",
            "none": "console=ttyAMA0",
            "missing": "dtb=\\dtbs\\missing.dtb",
            "empty name": "dtb= quiet",
            "directory": "dtb=\\dtbs",
        }
        cls.tmp = tempfile.TemporaryDirectory(prefix="velmo-dtb-files-")
        jobs = []
        for i, (name, args) in enumerate(runs.items()):
            volume = fat_volume(os.path.join(cls.tmp.name, f"volume{i}"), args, files)
            jobs.append((scenario("edk2-virt", fat_dir=volume), None, {"timeout": TIMEOUT}))
        cls.args = runs
        cls.reports = dict(zip(runs, run_many(jobs)))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def kernel_tree(self, run: str) -> dict[str, dict[str, bytes]]:
        report = self.reports[run]
        harness.assert_completed(self, report)
        harness.assert_tree(self, report, harness.TREE_FDT, None)
        return harness.parse_fdt(report.files["fdt.dtb"])

    def assert_chosen(self, tree, run: str) -> None:
        chosen = tree.get("/chosen")
        self.assertIsNotNone(chosen, "no /chosen")
        self.assertIn(self.args[run], harness.fdt_string(chosen.get("bootargs", b"")))
        self.assertIn("velmo,uefi-system-table", chosen)
        self.assertIn("velmo,uefi-mmap-start", chosen)

    def test_named_file_becomes_the_kernels_tree(self):
        for run in ("backslash", "slash"):
            with self.subTest(run=run):
                tree = self.kernel_tree(run)
                self.assertEqual(harness.fdt_string(tree["/velmo-marker"]["source"]), "board")
                self.assertEqual(harness.fdt_string(tree["/"]["compatible"]),
                                 "velmo,dtb-file-test")
                self.assert_chosen(tree, run)
                self.assertIn("Using DTB from command line", self.reports[run].serial)
                self.assertNotIn("Secure Boot is enabled", self.reports[run].serial)

    def test_two_files_back_to_back_are_one_tree(self):
        tree = self.kernel_tree("two files")
        marker = tree["/velmo-marker"]
        self.assertEqual(harness.fdt_string(marker["source"]), "split")
        self.assertEqual(marker["padding"], b"\x5a" * 3000)
        self.assert_chosen(tree, "two files")

    def test_without_a_name_the_firmwares_tree_is_used(self):
        tree = self.kernel_tree("none")
        self.assertNotIn("/velmo-marker", tree)
        self.assertIn(QEMU_VIRT_COMPATIBLE, tree["/"]["compatible"].decode())
        self.assert_chosen(tree, "none")
        self.assertIn("Using DTB from configuration table", self.reports["none"].serial)

    def test_a_name_that_is_no_file_ends_the_boot_in_the_shell(self):
        # The firmware refuses an empty name at Open; a directory opens and is refused.
        for run, message in (("missing", "ERROR: Failed to open file: dtbs\\missing.dtb\r"),
                             ("empty name", "ERROR: Failed to open file: \r"),
                             ("directory", "ERROR: Not a file: dtbs\r")):
            with self.subTest(run=run):
                report = self.reports[run]
                self.assertFalse(report.timed_out,
                                 "the shell did not power off\n" + report.describe())
                self.assertNotIn("end", report.values, "the kernel ran\n" + report.describe())
                self.assertIn("EFI stub: " + message, report.serial, report.describe())
                self.assertIn("ERROR: Failed to load device tree!", report.serial)


if __name__ == "__main__":
    unittest.main()
