"""Hostile input at the boot-loader entry, under QEMU.

Damaged images: the wrapped test kernel with its payload cut at several lengths, its
magic changed, and single bytes of the stream flipped at offsets spread over every part
of it (stream header, block header, compressed data, index, footer). Each ends in
fatal_halt with one of the decoder's messages and never enters the kernel: the test
build shows the halt through semihosting and exits with loader.HALT_EXIT_STATUS; the
image as shipped shows nothing and never reports within the timeout.

Unplaceable images: size words that leave no room for the kernel (or for the copy that
moves above it) below 2^32, and files cut short behind the payload, which lose their
stored data section with the address slots. Each ends in the decoder's corrupt-data halt
before the decoder runs; sizes that fit and cuts that keep the slots still boot.

Hostile boot-loader trees, given in r2 through the test loader: the kernel lands at
the RAM base that the RAM-base check must derive from them.
"""

import os
import struct
import subprocess
import tempfile
import unittest

import harness
import loader
import velmo_image

TIMEOUT = 60
SPIN_TIMEOUT = 5  # the shipped image spins in fatal_halt: the run is ended after this
FRAME = "Uncompressing Velmo...\n\n%s\n\n -- System halted"
MESSAGES = (
    "XZ-compressed data is corrupt",
    "Input is not in the XZ format (wrong magic bytes)",
    "Input was encoded with settings that are not supported by this XZ decoder",
)

IMAGE_ADDR = 0x41000000    # estimate 0x40000000 (rounded down to 128 MiB)
TREE_ADDR = 0x42000000
VIRT_DEST = 0x40008000
DIRECT_ADDR = 0x40010000   # where QEMU's own boot code places an image given as -kernel


def flipped(data: bytes, offset: int, mask: int = 0x01) -> bytes:
    out = bytearray(data)
    out[offset] ^= mask
    return bytes(out)


def compile_dts(source: str, path: str) -> None:
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", path, "-"],
                   input=source.encode(), check=True, timeout=60)


class DamagedImages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        images = {s: loader.wrapped_image(semihosting=s) for s in (True, False)}
        start = images[True].sym("_payload_start")
        end = images[True].sym("decompressed_size_word")
        raw = {s: harness.read_file(img.path) for s, img in images.items()}
        stream = raw[True][start:end]
        size_word = raw[True][end:end + 4]
        n = len(stream)

        # In place: the same image with bytes of its stream changed.
        offsets = sorted({0, 5, 6, 7, 8, 11, 12, 13, 20, 40, n // 8, n // 4, n // 2,
                          3 * n // 4, n - 40, n - 20, n - 13, n - 12, n - 8, n - 3, n - 1})
        changes = {"magic byte 0": (0, 0xff), "magic byte 5": (5, 0x01)}
        changes.update({"byte %d flipped" % o: (o, 0x01) for o in offsets})
        # Cut short: relinked around a shorter stream, its size word behind it.
        cuts = {"cut to %d bytes" % c: c for c in (1, 12, 24, n // 2, n - 12, n - 1)}

        cls.cases = list(changes) + list(cuts)
        paths = {}
        for shipped in (True, False):
            at = images[not shipped].sym("_payload_start")
            for name, (offset, mask) in changes.items():
                paths[(name, shipped)] = cls.write(
                    flipped(raw[not shipped], at + offset, mask), name, shipped)
        script = harness.target_file("src", "decompressor", "image.ld")
        objects = {
            True: harness.target_file("tests", "target", "loader", "velmo_image_semihosting.o"),
            False: harness.target_file("src", "decompressor", "velmo_image.o"),
        }
        for name, cut in cuts.items():
            for shipped in (True, False):
                workdir = tempfile.mkdtemp(dir=cls.tmp.name)
                paths[(name, shipped)] = velmo_image.link_image(
                    stream[:cut] + size_word, objects[not shipped], script, workdir)[0]

        # Every case through the test build; a spread of them as shipped.
        cls.shipped_cases = cls.cases[::4]
        jobs = [(name, False) for name in cls.cases] + [(name, True) for name in cls.shipped_cases]
        reports = harness.run_many(
            ("virt-a15", paths[job], {"timeout": SPIN_TIMEOUT if job[1] else TIMEOUT})
            for job in jobs)
        cls.reports = dict(zip(jobs, reports))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def write(cls, data: bytes, name: str, shipped: bool) -> str:
        path = os.path.join(cls.tmp.name, "%s-%s.bin" % (name.replace(" ", "_"), shipped))
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_test_build_halts_with_a_decoder_message(self):
        for name in self.cases:
            report = self.reports[(name, False)]
            with self.subTest(name):
                self.assertFalse(report.timed_out, report.describe())
                self.assertEqual(report.exit_status, loader.HALT_EXIT_STATUS, report.describe())
                self.assertIn(report.semihosting, [FRAME % m for m in MESSAGES],
                              report.describe())
                # The kernel reports as soon as it runs: it never did.
                self.assertEqual(report.pairs, [], report.describe())

    def test_magic_damage_is_named_as_such(self):
        for name in ("magic byte 0", "magic byte 5"):
            with self.subTest(name):
                self.assertEqual(self.reports[(name, False)].semihosting, FRAME % MESSAGES[1])

    def test_shipped_image_never_enters_the_kernel(self):
        for name in self.shipped_cases:
            report = self.reports[(name, True)]
            with self.subTest(name):
                self.assertTrue(report.timed_out, report.describe())
                self.assertEqual(report.pairs, [], report.describe())
                self.assertEqual(report.semihosting, "", report.describe())


HIGH_RAM_DTS = """/dts-v1/; / { #address-cells = <1>; #size-cells = <1>;
    memory@48000000 { device_type = "memory"; reg = <0x48000000 0x08000000>; }; };"""
HIGH_DEST = 0x48008000
OVERLAP_MARGIN = 0x14000
RELOCATION_GAP = 0x900
GARBAGE = b"\xa5" * 0x1000     # what a loader's RAM may hold behind a file cut short
BOOTS = "boots"
# Where the image is entered: by QEMU just above the destination (a sane size moves it),
# or by the loader with the high-RAM tree, far below its destination (no move whatever
# the size) or just below it within the overlap margin.
DIRECT, FAR_BELOW, STRADDLING = "direct", "far below", "straddling"


class UnplaceableImages(unittest.TestCase):
    """The test build with its size word replaced or its file cut short. QEMU logs
    whether self_relocate and the decoder (xz_dec_run) ran where the image was put."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        img = cls.image = loader.wrapped_image(semihosting=True)
        raw = harness.read_file(img.path)
        kernel_size = os.path.getsize(harness.test_kernel())
        word = img.sym("decompressed_size_word")
        slots = img.sym("address_slots")
        top = 1 << 32
        cls.addresses = {
            DIRECT: DIRECT_ADDR,
            FAR_BELOW: 0x44000000,
            STRADDLING: HIGH_DEST - img.sym("_stack_top") - OVERLAP_MARGIN + 4,
        }
        # A copy moved above the kernel reaches from resume_point's 32-byte boundary to
        # its arena's end; this kernel end puts that end 32 KiB past 2^32 with the stack
        # top still below it.
        reach = img.sym("_stack_top") - (img.sym("resume_point") & ~0x1f)
        arena_past_top = ((top - reach - 0x8000) & ~0xff) - RELOCATION_GAP

        def sized(value):
            out = bytearray(raw)
            struct.pack_into("<I", out, word, value)
            return bytes(out)

        # name: (image bytes, placement, garbage behind, outcome): BOOTS, or the routines
        # of the trace that ran before the halt (None: a moved copy halts, not traced).
        cls.cases = {
            "size reaching 2^32": (sized(top - VIRT_DEST), DIRECT, False, ()),
            "size 0xffffffff": (sized(0xffffffff), DIRECT, False, ()),
            "size wrapping to just below the destination":
                (sized(0xffffff00), STRADDLING, False, ()),
            # The kernel fits; the copy that must move above it does not.
            "kernel ending 256 bytes below 2^32": (sized(top - 0x100 - VIRT_DEST), DIRECT,
                                                   False, ("self_relocate",)),
            "kernel ending 1 MiB below 2^32": (sized(top - 0x100000 - VIRT_DEST), DIRECT,
                                               False, ("self_relocate",)),
            "moved copy's arena passing 2^32": (sized(arena_past_top - VIRT_DEST), DIRECT,
                                                False, ("self_relocate",)),
            "size 1 MiB too large": (sized(kernel_size + 0x100000), DIRECT, False, BOOTS),
            "no move, size reaching 2^32": (sized(top - HIGH_DEST), FAR_BELOW, False, ()),
            "no move, kernel ending at 2^32 - 1": (sized(top - 1 - HIGH_DEST), FAR_BELOW,
                                                   False, BOOTS),
            "cut into the last slot": (raw[:slots + 0x24], DIRECT, False, None),
            "cut by 0x1f8 bytes": (raw[:-0x1f8], DIRECT, False, None),
            "cut by 0x1f8 bytes, garbage behind": (raw[:-0x1f8], DIRECT, True, None),
            "cut behind the size word": (raw[:word + 4], DIRECT, False, None),
            "cut into the payload": (raw[:word - 0x100], DIRECT, False, None),
            # Only the UEFI stub's data is lost: the boot-loader road does not need it.
            "cut behind the last slot": (raw[:slots + 0x28], DIRECT, True, BOOTS),
        }
        garbage = os.path.join(cls.tmp.name, "garbage.bin")
        with open(garbage, "wb") as f:
            f.write(GARBAGE)
        tree = os.path.join(cls.tmp.name, "high-ram.dtb")
        compile_dts(HIGH_RAM_DTS, tree)
        elf = harness.target_file("tests", "target", "loader",
                                  "velmo_test_image_semihosting.elf")
        direct, loaded = {}, {}
        for i, (name, (data, where, behind, _)) in enumerate(cls.cases.items()):
            path = os.path.join(cls.tmp.name, "%d.bin" % i)
            with open(path, "wb") as f:
                f.write(data)
            addr = cls.addresses[where]
            trace = [(addr + img.sym(s), addr + img.sym(s) + 4) for s in cls.TRACED]
            blobs = ((garbage, addr + len(data)),) if behind else ()
            if where == DIRECT:
                direct[name] = ("virt-a15", path, {
                    "blobs": blobs, "extra_args": loader.trace_args(trace), "timeout": TIMEOUT})
            else:
                loaded[name] = ("virt-a15", loader.image_from(path, elf), {
                    "image_addr": addr, "flags": loader.FLAG_R1_FROM_BOOT, "r2": TREE_ADDR,
                    "blobs": blobs + ((tree, TREE_ADDR),), "trace": trace,
                    "timeout": TIMEOUT})
        cls.reports = dict(zip(direct, harness.run_many(direct.values())))
        cls.reports.update(zip(loaded, loader.boot_many(loaded.values())))

    TRACED = ("self_relocate", "xz_dec_run")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_halts_as_for_a_corrupt_stream_before_the_decoder_runs(self):
        for name, (_, where, _, outcome) in self.cases.items():
            if outcome == BOOTS:
                continue
            report = self.reports[name]
            with self.subTest(name):
                self.assertFalse(report.timed_out, report.describe())
                self.assertEqual(report.exit_status, loader.HALT_EXIT_STATUS,
                                 report.describe())
                self.assertEqual(report.semihosting, FRAME % MESSAGES[0])
                self.assertEqual(report.pairs, [])
                if outcome is not None:
                    addr = self.addresses[where]
                    ran = [addr + self.image.sym(s) for s in outcome]
                    self.assertEqual(loader.traced_addresses(report), ran, report.describe())

    def test_sizes_that_fit_and_cuts_that_keep_the_slots_boot(self):
        for name, (_, where, _, outcome) in self.cases.items():
            if outcome != BOOTS:
                continue
            with self.subTest(name):
                expect = {"load": HIGH_DEST, "r2": TREE_ADDR} if where != DIRECT else {}
                harness.assert_handoff(self, self.reports[name],
                                       harness.scenario("virt-a15"), wrapped=True, **expect)


# name: (tree source, tree address, RAM base the kernel must land above)
HOSTILE_TREES = {
    # Root cell counts of 0 leave entries without an address or a size: the estimate.
    "zero address cells": ("""/dts-v1/; / { #address-cells = <0>; #size-cells = <1>;
        memory@48000000 { device_type = "memory"; reg = <0x08000000>; }; };""",
                           TREE_ADDR, 0x40000000),
    "zero size cells": ("""/dts-v1/; / { #address-cells = <1>; #size-cells = <0>;
        memory@48000000 { device_type = "memory"; reg = <0x48000000>; }; };""",
                        TREE_ADDR, 0x40000000),
    # A range property too short for one entry is no range.
    "empty reg": ("""/dts-v1/; / { #address-cells = <1>; #size-cells = <1>;
        memory@48000000 { device_type = "memory"; reg; }; };""", TREE_ADDR, 0x40000000),
    # A size reaching past 4 GiB holds the estimate: nothing overflows into a miss.
    "huge size": ("""/dts-v1/; / { #address-cells = <2>; #size-cells = <2>;
        memory@0 { device_type = "memory"; reg = <0x0 0x0 0xffffffff 0xffffffff>; }; };""",
                  TREE_ADDR, 0x40000000),
    # RAM from an address that is no 2 MiB boundary: rounded up to the next one.
    "unaligned address": ("""/dts-v1/; / { #address-cells = <1>; #size-cells = <1>;
        memory@40100000 { device_type = "memory"; reg = <0x40100000 0x0ff00000>; }; };""",
                          TREE_ADDR, 0x40200000),
    # Ranges above 4 GiB and of size 0 are skipped; the one left decides.
    "above 4 GiB and empty": ("""/dts-v1/; / { #address-cells = <2>; #size-cells = <2>;
        memory@1 { device_type = "memory";
                   reg = <0x1 0x0 0x0 0x10000000>, <0x0 0x40000000 0x0 0x0>,
                         <0x0 0x44000000 0x0 0x0c000000>; }; };""", TREE_ADDR, 0x44000000),
    # A tree at an address that is 4- but not 8-byte aligned is refused whole.
    "tree not 8-byte aligned": ("""/dts-v1/; / { #address-cells = <1>; #size-cells = <1>;
        memory@48000000 { device_type = "memory"; reg = <0x48000000 0x08000000>; }; };""",
                                TREE_ADDR + 4, 0x40000000),
}


class HostileTrees(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        image = loader.wrapped_image()
        jobs = []
        for name, (source, tree_addr, _) in HOSTILE_TREES.items():
            path = os.path.join(cls.tmp.name, name.replace(" ", "_") + ".dtb")
            compile_dts(source, path)
            jobs.append(("virt-a15", image, {
                "image_addr": IMAGE_ADDR, "timeout": TIMEOUT, "blobs": ((path, tree_addr),),
                "flags": loader.FLAG_R1_FROM_BOOT, "r2": tree_addr}))
        cls.reports = dict(zip(HOSTILE_TREES, loader.boot_many(jobs)))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_kernel_lands_at_the_checked_ram_base(self):
        for name, (_, tree_addr, ram_base) in HOSTILE_TREES.items():
            report = self.reports[name]
            load = ram_base + harness.KERNEL_LOAD_OFFSET
            with self.subTest(name):
                if tree_addr % 8:
                    # The hand-off contract wants an aligned tree: only where it landed.
                    harness.assert_completed(self, report)
                    self.assertEqual(report.int("load"), load, report.describe())
                    self.assertEqual(report.int("r2"), tree_addr, report.describe())
                    harness.assert_image_intact(self, report, harness.test_kernel())
                else:
                    harness.assert_handoff(self, report, harness.scenario("virt-a15"),
                                           wrapped=True, load=load, r2=tree_addr)


if __name__ == "__main__":
    unittest.main()
