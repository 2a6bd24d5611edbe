"""Display set-up under EDK2. QEMU's ramfb gives a Graphics Output device with a linear
frame buffer (640x480, 800x600 and 1024x768, blue-green-red bytes); the stub publishes the
display record for the current or the requested mode, and the test kernel finds it in the
system table's configuration tables after the hand-off. "video=efifb:list" lists the
firmware's modes and goes on after the key wait times out. virtio-gpu-pci is blit only:
no device is usable and no record is left."""

from __future__ import annotations

import re
import struct
import unittest

import harness
from harness import run_many, scenario

TIMEOUT = 90
LIST_TIMEOUT = 120  # the list waits 10 s for a key
RAM_START, RAM_END = 0x40000000, 0x80000000  # edk2-virt: 1 GiB
MODE_LINE = re.compile(r"^Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-(\w*)\r?$", re.M)


def efi_image() -> str:
    return harness.target_file("tests", "target", "loader", "velmo_test_image.bin")


def record_fields(data: bytes) -> dict[str, int]:
    """The display record's named fields."""
    kind, = struct.unpack_from("<B", data, 0x0f)
    width, height, bpp, base_low, size = struct.unpack_from("<HHHII", data, 0x12)
    line, = struct.unpack_from("<H", data, 0x24)
    channels = struct.unpack_from("<8B", data, 0x26)
    one, = struct.unpack_from("<H", data, 0x32)
    flags, base_high = struct.unpack_from("<II", data, 0x36)
    return {"kind": kind, "width": width, "height": height, "bpp": bpp, "base": base_low,
            "size": size, "line": line, "channels": channels, "one": one, "flags": flags,
            "base_high": base_high}


def named_bytes_are_the_only_ones(data: bytes) -> bool:
    unnamed = list(range(0, 0x0f)) + [0x10, 0x11] + list(range(0x20, 0x24)) + \
        list(range(0x2e, 0x32)) + [0x34, 0x35, 0x3e, 0x3f]
    return all(data[i] == 0 for i in unnamed)


class DisplayUnderEdk2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        runs = {
            "ramfb": ({"devices": ("ramfb",)}, TIMEOUT),
            "list": ({"devices": ("ramfb",), "append": "video=efifb:list"}, LIST_TIMEOUT),
            "auto": ({"devices": ("ramfb",), "append": "video=efifb:auto"}, TIMEOUT),
            "mode 0": ({"devices": ("ramfb",), "append": "video=efifb:mode=0"}, TIMEOUT),
            "virtio-gpu": ({"devices": ("virtio-gpu-pci",)}, TIMEOUT),
        }
        jobs = [(scenario("edk2-virt", **changes), efi_image(), {"timeout": timeout})
                for changes, timeout in runs.values()]
        cls.reports = dict(zip(runs, run_many(jobs)))

    def record(self, run: str) -> dict[str, int]:
        report = self.reports[run]
        harness.assert_completed(self, report)
        data = report.files.get("display_record.bin")
        self.assertIsNotNone(data, "no display record after the hand-off\n" + report.describe())
        self.assertEqual(len(data), 64)
        self.assertTrue(named_bytes_are_the_only_ones(data), data.hex())
        return record_fields(data)

    def assert_linear_bgr(self, r: dict[str, int], width: int, height: int) -> None:
        self.assertEqual((r["kind"], r["one"], r["flags"], r["base_high"]), (0x70, 1, 1, 0))
        self.assertEqual((r["width"], r["height"], r["bpp"]), (width, height, 32))
        self.assertEqual(r["line"], width * 4)
        self.assertEqual(r["size"], width * 4 * height)
        # Widths and shifts: red, green, blue, reserved.
        self.assertEqual(r["channels"], (8, 16, 8, 8, 8, 0, 8, 24))
        self.assertTrue(RAM_START <= r["base"] and r["base"] + r["size"] <= RAM_END,
                        hex(r["base"]))

    def listed_modes(self) -> list[tuple[int, bool, bool, int, int, str]]:
        return [(int(n), star == "*", dash == "-", int(w), int(h), fmt)
                for n, star, dash, w, h, fmt in MODE_LINE.findall(self.reports["list"].serial)]

    def test_the_record_describes_the_firmwares_mode(self):
        self.assert_linear_bgr(self.record("ramfb"), 800, 600)

    def test_the_list_shows_the_real_modes_and_goes_on(self):
        report = self.reports["list"]
        serial = report.serial
        modes = self.listed_modes()
        self.assertIn(f"Available graphics modes are 0-{len(modes) - 1}", serial, serial)
        self.assertIn("  * = current mode\r\n  - = unusable mode\r\n", serial)
        self.assertEqual([m[0] for m in modes], list(range(len(modes))))
        self.assertIn((640, 480, "bgr"), [(w, h, f) for _, _, _, w, h, f in modes])
        self.assertFalse(any(m[2] for m in modes), "ramfb has no unusable mode")
        current = [m for m in modes if m[1]]
        self.assertEqual(len(current), 1, serial)
        # The wait ends by its time-out and the boot goes on; the mode stays.
        wait = serial.index("Press any key to continue (or wait 10 seconds)")
        self.assertLess(wait, serial.index("Exiting boot services..."))
        self.assertNotIn("Unable to read key", serial)
        self.assert_linear_bgr(self.record("list"), current[0][3], current[0][4])

    def test_a_requested_mode_is_set_before_the_record_is_filled(self):
        largest = max(self.listed_modes(), key=lambda m: m[3] * m[4])
        self.assert_linear_bgr(self.record("auto"), largest[3], largest[4])
        first = self.listed_modes()[0]
        self.assert_linear_bgr(self.record("mode 0"), first[3], first[4])
        for run in ("auto", "mode 0"):
            self.assertNotIn("ERROR", self.reports[run].serial)

    def test_a_blit_only_device_leaves_no_record(self):
        report = self.reports["virtio-gpu"]
        harness.assert_completed(self, report)
        self.assertEqual(report.values.get("display_record"), "none", report.describe())
        self.assertNotIn("display_record.bin", report.files)
        self.assertNotIn("ERROR", report.serial)


if __name__ == "__main__":
    unittest.main()
