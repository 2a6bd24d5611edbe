"""The PE/COFF header of the built boot images, field by field against the link: the
file is a PE32 EFI application for 32-bit ARM whose two sections sit at their file
offsets, whose entry is the ARM-state stub_boot_flow, and whose data section reaches the
end of the decompressor's arena, so that firmware hands the whole arena to the image."""

from __future__ import annotations

import struct
import unittest

import harness
import loader

PE = 0x40
SECTION_ALIGN = 0x1000
FILE_ALIGN = 0x200
ARM_NOP = 0xE320F000


def align_up(value: int, granule: int) -> int:
    return (value + granule - 1) // granule * granule


class PeHeader(unittest.TestCase):
    def check(self, image: loader.Image) -> None:
        data = harness.read_file(image.path)
        sym = image.sym
        code_start, code_end = sym("_code_start"), sym("_code_end")
        data_start, stored_end = sym("_data_start"), sym("_image_data_end")
        image_end = align_up(sym("_arena_end"), SECTION_ALIGN)
        code_size, data_virtual = code_end - code_start, image_end - data_start

        self.assertEqual(data[PE:PE + 4], b"PE\0\0")
        self.assertEqual(struct.unpack_from("<I", data, 0x3C)[0], PE)
        self.assertEqual(struct.unpack_from("<HHIIIHH", data, 0x44),
                         (0x01C2, 2, 0, 0, 0, 0x90, 0x0306))
        optional = struct.unpack_from("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", data, 0x58)
        self.assertEqual(optional, (
            0x010B, 0x02, 0x14, code_size, data_virtual, 0, sym("stub_boot_flow"),
            code_start, data_start, 0, SECTION_ALIGN, FILE_ALIGN, 0, 0, 1, 0, 0, 0, 0,
            image_end, code_start, 0, 10, 0, 0, 0, 0, 0, 0, 6))
        self.assertEqual(data[0xB8:0xE8], bytes(48), "data directories must be empty")

        sections = [struct.unpack_from("<8sIIIIIIHHI", data, off) for off in (0xE8, 0x110)]
        self.assertEqual(sections[0], (b".text\0\0\0", code_size, code_start, code_size,
                                       code_start, 0, 0, 0, 0, 0x60000020))
        self.assertEqual(sections[1], (b".data\0\0\0", data_virtual, data_start,
                                       stored_end - data_start, data_start, 0, 0, 0, 0,
                                       0xC0000040))
        self.assertEqual(struct.unpack_from("<II", data, 0x138), (ARM_NOP, ARM_NOP))
        self.assertEqual(data[0x140:code_start], bytes(code_start - 0x140))

        # The file ends with the data section's stored part; the image in memory reaches
        # past the stack and the whole arena.
        self.assertEqual(len(data), stored_end)
        self.assertEqual((stored_end - data_start) % FILE_ALIGN, 0)
        self.assertEqual(data_start, code_end)
        self.assertGreaterEqual(image_end, sym("_arena_end"))
        self.assertGreater(sym("_arena_end"), sym("_stack_top"))
        # Firmware calls the entry with BLX: an even address is ARM state, and the ELF
        # symbol of an ARM function is even.
        entry = sym("stub_boot_flow")
        self.assertEqual(entry % 4, 0)
        self.assertTrue(code_start <= entry < code_end)

    def test_every_field_follows_the_link(self):
        for semihosting in (False, True):
            with self.subTest(semihosting=semihosting):
                self.check(loader.wrapped_image(semihosting))


if __name__ == "__main__":
    unittest.main()
