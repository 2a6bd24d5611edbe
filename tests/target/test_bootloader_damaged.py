"""Damaged payloads: the image halts in fatal_halt with the decoder's message and never
enters the kernel. The test build's output device shows the messages through
semihosting and ends QEMU with loader.HALT_EXIT_STATUS once halted; the image as users
get it shows nothing and spins until the run's timeout."""

import struct
import subprocess
import tempfile
import unittest

import harness
import loader
import velmo_image

TIMEOUT = 60
SPIN_TIMEOUT = 5  # the production image spins forever: the run is ended after this
FRAME = "Uncompressing Velmo...\n\n%s\n\n -- System halted"
CORRUPT = "XZ-compressed data is corrupt"


def xz(data: bytes, *options: str) -> bytes:
    cmd = velmo_image.XZ_COMMAND[:1] + list(options) + ["--stdout"]
    return subprocess.run(cmd, input=data, stdout=subprocess.PIPE, check=True,
                          timeout=600).stdout


def changed(data: bytes, offset: int, mask: int) -> bytes:
    out = bytearray(data)
    out[offset] ^= mask
    return bytes(out)


class DamagedPayloads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        kernel = harness.read_file(harness.test_kernel())
        size = struct.pack("<I", len(kernel))
        # The stream as mkimage made it for the test image.
        built = loader.wrapped_image(semihosting=True)
        stream = harness.read_file(built.path)[built.sym("_payload_start"):
                                               built.sym("decompressed_size_word")]
        crc64 = xz(kernel, "--format=xz", "--check=crc64", "--lzma2=preset=0", "-T1")
        cls.cases = {
            "bad magic": (changed(stream, 0, 0xff), "Input is not in the XZ format "
                          "(wrong magic bytes)"),
            "truncated": (stream[:len(stream) // 2], CORRUPT),
            "flipped byte": (changed(stream, len(stream) // 2, 0x10), CORRUPT),
            "unsupported check": (crc64, "Input was encoded with settings that are not "
                                  "supported by this XZ decoder"),
        }
        cls.tmp = tempfile.TemporaryDirectory()
        dec = ("src", "decompressor")
        script = harness.target_file(*dec, "image.ld")
        objects = {
            True: harness.target_file("tests", "target", "loader",
                                      "velmo_image_semihosting.o"),
            False: harness.target_file(*dec, "velmo_image.o"),
        }
        jobs = []
        for i, (payload, _) in enumerate(cls.cases.values()):
            jobs.append((cls.link(payload + size, objects[True], script, i), TIMEOUT))
        # The image as shipped, with the first damage: silent, spinning.
        spin = cls.link(cls.cases["bad magic"][0] + size, objects[False], script, "spin")
        jobs.append((spin, SPIN_TIMEOUT))
        reports = harness.run_many(("virt-a15", path, {"timeout": t}) for path, t in jobs)
        cls.reports = dict(zip(cls.cases, reports))
        cls.spin_report = reports[-1]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def link(cls, payload, objects, script, tag):
        workdir = tempfile.mkdtemp(dir=cls.tmp.name, prefix=f"{tag}-")
        return velmo_image.link_image(payload, objects, script, workdir)[0]

    def test_halts_with_the_decoders_message_and_never_enters_the_kernel(self):
        for name, (_, message) in self.cases.items():
            report = self.reports[name]
            with self.subTest(name):
                self.assertFalse(report.timed_out, report.describe())
                self.assertEqual(report.exit_status, loader.HALT_EXIT_STATUS,
                                 report.describe())
                self.assertEqual(report.semihosting, FRAME % message)
                self.assertEqual(report.pairs, [])

    def test_shipped_image_halts_silently(self):
        report = self.spin_report
        self.assertTrue(report.timed_out, report.describe())
        self.assertEqual(report.semihosting, "")


if __name__ == "__main__":
    unittest.main()
