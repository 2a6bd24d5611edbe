"""The firmware road end to end: the boot image started as an EFI application by EDK2
(-kernel with load options) and by U-Boot's UEFI (EFI/BOOT/BOOTARM.EFI on a FAT disk, in
SVC mode, and in HYP mode with the virtualisation extensions on) reaches the test kernel
at kernel_base + 0x8000 with r0 = 0, r1 = 0xffffffff, r2 = the new tree, MMU and data
cache off, in the mode the firmware started the image in. The kernel dumps the tree, the
memory map and the system table's configuration tables it names; the checks here read
them: "/chosen", the runtime regions at their virtual addresses, the CPU-mode record and
the empty memory-reservation list. The same image file still boots on the boot-loader
road."""

from __future__ import annotations

import os
import struct
import tempfile
import unittest
import uuid

import harness
from harness import MODE_HYP, MODE_SVC, TREE_FDT, run_many, scenario

TIMEOUT = 120
RUNTIME_VA_ORIGIN = 0x20000000
RUNTIME_GRANULE = 0x10000
EFI_MEMORY_RUNTIME = 1 << 63
KERNEL_BASE_ALIGN = 0x200000
CPU_MODE_RECORD_GUID = uuid.UUID("ef79e4aa-3c3d-4989-b902-07a943e550d2")
RESERVED_REGIONS_GUID = uuid.UUID("888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2")


def efi_image() -> str:
    return harness.target_file("tests", "target", "loader", "velmo_test_image.bin")


def descriptors(report) -> list[tuple[int, int, int, int, int]]:
    """(type, physical, virtual, pages, attribute) of mmap.bin, walked by the size that
    "/chosen" gives."""
    data = report.files["mmap.bin"]
    size = report.int("uefi_mmap_desc_size")
    return [struct.unpack_from("<I4xQQQQ", data, off)
            for off in range(0, len(data) - size + 1, size)]


def config_tables(report) -> dict[uuid.UUID, bytes]:
    """The system table's configuration tables: GUID -> the first 16 bytes of the table."""
    config, tables = report.files["config.bin"], report.files["tables.bin"]
    out = {}
    for i in range(len(config) // 20):
        guid = uuid.UUID(bytes_le=config[i * 20:i * 20 + 16])
        out.setdefault(guid, tables[i * 16:i * 16 + 16])
    return out


def chosen(report) -> dict[str, bytes]:
    return harness.parse_fdt(report.files["fdt.dtb"]).get("/chosen", {})


def number(value: bytes) -> int:
    return int.from_bytes(value, "big")


# The firmware runs and the mode each firmware starts the image in: U-Boot's UEFI uses
# HYP mode (with its MMU on) when the machine has the virtualisation extensions.
FIRMWARE_MODES = {"edk2": MODE_SVC, "edk2 novamap quiet": MODE_SVC, "u-boot": MODE_SVC,
                  "u-boot hyp": MODE_HYP}


def uboot_volume(root: str) -> str:
    os.makedirs(os.path.join(root, "EFI", "BOOT"))
    with open(efi_image(), "rb") as src, \
            open(os.path.join(root, "EFI", "BOOT", "BOOTARM.EFI"), "wb") as dst:
        dst.write(src.read())
    return root


class FirmwareRoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        image = efi_image()
        cls.tmp = tempfile.TemporaryDirectory(prefix="velmo-uefi-")
        runs = {
            "edk2": (scenario("edk2-virt", append="console=ttyAMA0 efi=debug"), image),
            "edk2 novamap quiet": (scenario("edk2-virt", append="efi=novamap quiet"), image),
            "u-boot": (scenario("uboot-virt", fat_dir=uboot_volume(
                os.path.join(cls.tmp.name, "uboot"))), None),
            "u-boot hyp": (scenario("uboot-virt-hyp", fat_dir=uboot_volume(
                os.path.join(cls.tmp.name, "uboot-hyp"))), None),
            # The boot-loader road with the same file.
            "virt direct": (scenario("virt-a15"), image),
            "u-boot bootz": (scenario("uboot-virt"), image),
        }
        cls.reports = dict(zip(runs, run_many(
            (sc, kernel, {"timeout": TIMEOUT}) for sc, kernel in runs.values())))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def firmware_runs(self):
        return [(name, self.reports[name]) for name in FIRMWARE_MODES]

    def test_kernel_entered_at_the_window_with_the_new_tree(self):
        for name, report in self.firmware_runs():
            with self.subTest(run=name):
                harness.assert_handoff(self, report, wrapped=True, load=report.int("load"),
                                       r1=0xffffffff, r2=None, tree=TREE_FDT,
                                       mode=FIRMWARE_MODES[name])
                self.assertEqual(report.int("load") % KERNEL_BASE_ALIGN, harness.KERNEL_LOAD_OFFSET,
                                 report.describe())
                props = chosen(report)
                self.assertEqual(number(props["velmo,uefi-system-table"]), report.int("uefi_systab"))
                self.assertEqual(number(props["velmo,uefi-mmap-start"]), report.int("uefi_mmap"))
                self.assertEqual(number(props["velmo,uefi-mmap-size"]),
                                 len(report.files["mmap.bin"]))
                self.assertEqual(number(props["velmo,uefi-mmap-desc-ver"]), 1)
                # The tree's reservation entries are gone: the map describes memory.
                self.assertEqual(report.files["fdt.dtb"][40:56], bytes(16))

    def test_bootargs_are_the_command_line(self):
        self.assertEqual(harness.fdt_string(chosen(self.reports["edk2"])["bootargs"]),
                         "console=ttyAMA0 efi=debug")
        self.assertEqual(harness.fdt_string(chosen(self.reports["edk2 novamap quiet"])["bootargs"]),
                         "efi=novamap quiet")
        # U-Boot hands over empty load options: no "bootargs".
        self.assertNotIn("bootargs", chosen(self.reports["u-boot"]))

    def test_descriptors_are_walked_by_the_reported_size(self):
        self.assertEqual(self.reports["edk2"].int("uefi_mmap_desc_size"), 48)
        self.assertEqual(self.reports["u-boot"].int("uefi_mmap_desc_size"), 40)

    def test_runtime_regions_get_virtual_addresses_from_the_origin(self):
        for name in ("edk2", "u-boot"):
            with self.subTest(run=name):
                report = self.reports[name]
                runtime = [d for d in descriptors(report) if d[4] & EFI_MEMORY_RUNTIME]
                self.assertTrue(runtime, report.describe())
                va = RUNTIME_VA_ORIGIN
                for kind, physical, virtual, pages, _ in runtime:
                    offset = physical % RUNTIME_GRANULE
                    self.assertGreaterEqual(virtual, va + offset, f"type {kind} at {physical:#x}")
                    self.assertEqual(virtual % RUNTIME_GRANULE, offset)
                    va = virtual + pages * 4096
                first = runtime[0]
                self.assertEqual(first[2], RUNTIME_VA_ORIGIN + first[1] % RUNTIME_GRANULE)

    def test_novamap_keeps_runtime_regions_at_their_physical_addresses(self):
        report = self.reports["edk2 novamap quiet"]
        runtime = [d for d in descriptors(report) if d[4] & EFI_MEMORY_RUNTIME]
        self.assertTrue(runtime, report.describe())
        for _, physical, virtual, _, _ in runtime:
            self.assertEqual(virtual, physical)

    def test_cpu_mode_record_and_empty_reservation_list(self):
        for name, report in self.firmware_runs():
            with self.subTest(run=name):
                tables = config_tables(report)
                self.assertIn(CPU_MODE_RECORD_GUID, tables, report.describe())
                entry_cpsr, entry_control, handoff_cpsr, handoff_control = struct.unpack(
                    "<4I", tables[CPU_MODE_RECORD_GUID])
                # Both firmwares call the image with the MMU on, and it is still on at the
                # hand-off. In HYP mode the control words are HSCTLR's (SCTLR's M bit is
                # clear there under U-Boot, as the kernel finds it).
                mode = FIRMWARE_MODES[name]
                self.assertEqual(entry_cpsr & harness.CPSR_MODE, mode, f"{entry_cpsr:#x}")
                self.assertEqual(handoff_cpsr & harness.CPSR_MODE, mode, f"{handoff_cpsr:#x}")
                self.assertTrue(entry_control & harness.SCTLR_M, f"{entry_control:#x}")
                self.assertTrue(handoff_control & harness.SCTLR_M, f"{handoff_control:#x}")
                if mode == MODE_HYP:
                    self.assertFalse(report.int("sctlr") & harness.SCTLR_M, report.describe())
                self.assertEqual(tables.get(RESERVED_REGIONS_GUID), bytes(16))

    def test_console_messages_follow_the_log_level(self):
        edk2, quiet = self.reports["edk2"].serial, self.reports["edk2 novamap quiet"].serial
        self.assertIn("EFI stub: Booting Velmo Kernel...", edk2)
        self.assertIn("EFI stub: Exiting boot services...", edk2)
        self.assertIn("EFI stub: DEBUG: image addr == ", edk2)
        self.assertNotIn("Booting Velmo Kernel", quiet)
        self.assertNotIn("DEBUG:", quiet)
        # U-Boot passes no load options: the image's own initial threshold lets the
        # information lines through and no debug line.
        for name, mode in (("u-boot", "SVC"), ("u-boot hyp", "HYP")):
            with self.subTest(run=name):
                serial = self.reports[name].serial
                self.assertIn(f"EFI stub: Entering in {mode} mode with MMU enabled", serial)
                self.assertIn("EFI stub: Booting Velmo Kernel...", serial)
                self.assertIn("EFI stub: Exiting boot services...", serial)
                self.assertNotIn("DEBUG:", serial)

    def test_the_same_file_boots_from_a_boot_loader(self):
        harness.assert_handoff(self, self.reports["virt direct"], wrapped=True)
        report = self.reports["u-boot bootz"]
        harness.assert_handoff(self, report, wrapped=True, load=0x40008000, r1=0, r2=None,
                               tree=TREE_FDT, mode=MODE_SVC)
        self.assertNotIn("uefi_mmap", report.values)


if __name__ == "__main__":
    unittest.main()
