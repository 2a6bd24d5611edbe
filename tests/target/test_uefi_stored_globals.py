"""The UEFI stub's globals as the built images store them. Firmware maps the data section
straight from the file and nothing sets these globals before the stub reads them, so
the stored bytes are the values every boot starts with: a debug log threshold stored
here would print debug lines on every default boot. (The host tests cannot see these
values: the test firmware resets the globals.) Each global sits at its fixed offset in
the data section's stored part; the rest of that part, after the slots and the
globals, is zero."""

from __future__ import annotations

import struct
import unittest
import uuid

import harness
import loader

# Offset from the data section's start, global, stored bytes.
STORED_GLOBALS = (
    (0x28, "runtime_va_origin", struct.pack("<Q", 0x20000000)),
    (0x30, "firmware_system_table", bytes(4)),
    (0x34, "runtime_nx_data_required", bytes(1)),
    (0x38, "display_request", bytes(20)),
    (0x4c, "VELMO_CPU_MODE_RECORD_GUID",
     uuid.UUID("ef79e4aa-3c3d-4989-b902-07a943e550d2").bytes_le),
    (0x5c, "VELMO_DISPLAY_RECORD_GUID",
     uuid.UUID("e03fc20a-85dc-406e-b90e-4ab502371d95").bytes_le),
    (0x6c, "cpu_mode_record_ptr", bytes(4)),
    (0x70, "log_threshold", struct.pack("<i", 7)),
    (0x74, "no_layout_randomization", b"\x01"),
    (0x75, "spare_efi_flag", b"\x00"),
    (0x76, "skip_initrd", b"\x00"),
    (0x77, "unchunked_file_reads", b"\x00"),
    (0x78, "keep_physical_runtime_map", b"\x00"),
    (0x79, "quiesce_pci_before_exit", b"\x00"),
)
GLOBALS_END = 0x7a


class StoredGlobals(unittest.TestCase):
    def test_initial_values_are_stored_in_the_file(self):
        for semihosting in (False, True):
            image = loader.wrapped_image(semihosting)
            data = harness.read_file(image.path)
            start, end = image.sym("_data_start"), image.sym("_image_data_end")
            for offset, name, stored in STORED_GLOBALS:
                with self.subTest(semihosting=semihosting, name=name):
                    self.assertEqual(image.sym(name), start + offset)
                    at = start + offset
                    self.assertEqual(data[at:at + len(stored)].hex(), stored.hex())
            with self.subTest(semihosting=semihosting, part="after the globals"):
                self.assertEqual(data[start + GLOBALS_END:end], bytes(end - start - GLOBALS_END))


if __name__ == "__main__":
    unittest.main()
