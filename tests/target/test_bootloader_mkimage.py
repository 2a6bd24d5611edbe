"""tools/mkimage and tools/check_relocs: the image they make has the fixed words, the
payload container and the size word; bad input, a kernel too large for the firmware
road's window, failed tools and output paths that are not regular files give a clear
error, no success line and leave no IMAGE behind; position-dependent code fails the link
check."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import harness
import loader
import velmo_image

TOOLS = os.path.join(harness.ROOT, "tools")
MKIMAGE = os.path.join(TOOLS, "mkimage")
CHECK_RELOCS = os.path.join(TOOLS, "check_relocs")


def mkimage(*args, env=None):
    return subprocess.run([sys.executable, MKIMAGE, "--target-build",
                           harness.target_build(), *args], capture_output=True, text=True,
                          env=env, timeout=600)


class WrappedImage(unittest.TestCase):
    def test_image_has_its_fixed_words_and_the_kernels_payload(self):
        with tempfile.TemporaryDirectory() as tmp:
            kernel = os.path.join(tmp, "kernel.bin")
            data = bytes(range(256)) * 300 + b"\x01\x02\x03"  # not a multiple of 4
            with open(kernel, "wb") as f:
                f.write(data)
            image, elf = os.path.join(tmp, "velmo.img"), os.path.join(tmp, "velmo.elf")
            result = mkimage("--elf", elf, kernel, image)
            self.assertEqual(result.returncode, 0, result.stderr)
            img = harness.read_file(image)
            size_word = velmo_image.verify_image(img, len(data))
            self.assertEqual(img[:2], b"MZ")
            self.assertEqual(velmo_image.u32(img, 0x2c), len(img))
            info = velmo_image.u32(img, 0x38)
            self.assertEqual(img[info + 4:info + 8], b"QJVX")
            self.assertEqual(velmo_image.u32(img, info + 8), size_word)
            symbols = velmo_image.Elf(elf).symbols
            stream = img[symbols["_payload_start"]:size_word]
            parsed = velmo_image.parse_xz_stream(stream)
            self.assertEqual(parsed["uncompressed_size"], len(data))
            self.assertEqual(velmo_image.u32(img, size_word), len(data))
            self.assertEqual(subprocess.run(["xz", "-dc"], input=stream, capture_output=True,
                                            timeout=60).stdout, data)
            self.assertEqual(len(img) % 0x1000, 0x200)  # data section's stored part
            self.assertEqual(symbols["address_slots"], len(img) - 0x200)
            check = subprocess.run([sys.executable, CHECK_RELOCS, elf], capture_output=True,
                                   text=True, timeout=60)
            self.assertEqual(check.returncode, 0, check.stderr)


class ImageLayout(unittest.TestCase):
    """The words the start-up code finds the layout by, and the data section's stored
    part, in the wrapped test kernel."""

    @classmethod
    def setUpClass(cls):
        cls.image = loader.wrapped_image()
        cls.data = harness.read_file(cls.image.path)

    def word(self, offset):
        return velmo_image.u32(self.data, offset)

    def test_layout_constants_resolve_to_the_layout(self):
        sym = self.image.sym
        lc = sym("layout_constants")
        self.assertEqual([self.word(lc + 4 * i) for i in range(5)],
                         [lc, sym("_bss_start"), sym("_bss_end"), sym("address_slots"),
                          sym("address_slots") + 40])
        word5 = lc + 20
        self.assertEqual((word5 + self.word(word5)) & 0xffffffff, sym("_stack_top"))
        self.assertEqual((word5 + self.word(lc + 24)) & 0xffffffff, len(self.data))
        self.assertEqual((lc + 32 + self.word(lc + 32)) & 0xffffffff,
                         sym("decompressed_size_word"))
        self.assertEqual(sym("_bss_end") - sym("_bss_start"), 0x418)
        self.assertEqual(sym("_stack_top") - sym("_bss_end"), 0x1000)
        self.assertEqual(sym("_arena_end") - sym("_stack_top"), 0x10000)
        self.assertEqual(sym("_image_virtual_size") % 0x1000, 0)
        self.assertGreaterEqual(sym("_image_virtual_size"), sym("_arena_end"))

    def test_address_slots_and_stub_globals_as_stored(self):
        sym = self.image.sym
        base = sym("address_slots")
        slots = [self.word(base + 4 * i) for i in range(10)]
        self.assertEqual(slots, [sym(n) for n in (
            "_payload_end", "arena_cursor", "_payload_start", "arena_live_count",
            "xz_crc32_table", "arena_end", "fatal_halt", "unpack_target", "machine_number",
            "arena_start")])
        bss = sym("_bss_start")
        self.assertEqual([slots[i] - bss for i in (5, 9, 7, 8, 4, 3, 1)],
                         [0, 4, 8, 0xc, 0x10, 0x410, 0x414])
        stored = self.data[base:base + 0x200]
        self.assertEqual(velmo_image.u32(stored, 0x28), 0x20000000)  # runtime_va_origin
        self.assertEqual(stored[0x4c:0x50], bytes.fromhex("aae479ef"))  # CPU-mode GUID
        self.assertEqual(stored[0x5c:0x60], bytes.fromhex("0ac23fe0"))  # display GUID
        self.assertEqual(velmo_image.u32(stored, 0x70), 7)          # log_threshold
        self.assertEqual(stored[0x74:0x7a], bytes([1, 0, 0, 0, 0, 0]))
        self.assertEqual(stored[0x7a:], bytes(0x200 - 0x7a))


SUCCESS_LINE = "bytes, of which"  # in mkimage's success line only
SMALL_KERNEL = bytes(range(256)) * 16


def assert_failed_cleanly(test, result, expect):
    """A refusal: the error EXPECT, no success line, no name of mkimage's own files."""
    test.assertNotEqual(result.returncode, 0)
    test.assertIn(expect, result.stderr)
    test.assertNotIn(SUCCESS_LINE, result.stdout)
    for own in (".tmp", "mkimage.", "mkimage-"):
        test.assertNotIn(own, result.stderr)


def make_kernel(path, content):
    """CONTENT: bytes, a size (a sparse file of zeros), None (nothing) or a function that
    makes PATH."""
    if content is None:
        return
    if callable(content):
        content(path)
        return
    with open(path, "wb") as f:
        if isinstance(content, int):
            f.truncate(content)
        else:
            f.write(content)


class Refusals(unittest.TestCase):
    def run_refused(self, kernel_content, expect, env=None, kernel_name="kernel.bin"):
        with tempfile.TemporaryDirectory() as tmp:
            kernel = os.path.join(tmp, kernel_name)
            make_kernel(kernel, kernel_content)
            image = os.path.join(tmp, "velmo.img")
            result = mkimage(kernel, image, env=env)
            assert_failed_cleanly(self, result, expect)
            self.assertEqual(sorted(os.listdir(tmp)),
                             [] if kernel_content is None else [kernel_name])

    def test_bad_kernels_and_failed_tools(self):
        no_xz = dict(os.environ, PATH=os.path.dirname(sys.executable))
        cases = {
            "missing": (None, "no such file", None),
            "empty": (b"", "is empty", None),
            "a directory": (os.mkdir, "is a directory", None),
            "a FIFO": (os.mkfifo, "not a regular file (a FIFO)", None),
            "larger than 32 MiB": (32 * 1024 * 1024 + 1, "largest kernel", None),
            "no xz": (b"kernel", "xz not found", no_xz),
        }
        for name, (content, expect, env) in cases.items():
            with self.subTest(name):
                self.run_refused(content, expect, env)

    def test_existing_image_is_left_alone_on_failure(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = os.path.join(tmp, "velmo.img")
            with open(image, "wb") as f:
                f.write(b"old")
            result = mkimage(os.path.join(tmp, "absent.bin"), image)
            self.assertNotEqual(result.returncode, 0)
            self.assertEqual(harness.read_file(image), b"old")


# The firmware road's kernel window reaches this far above the kernel destination; the
# kernel and the zero-initialised data it needs beyond its image must both fit there.
FIRMWARE_WINDOW_REACH = 0x1ffb000


class SizeLimit(unittest.TestCase):
    def test_largest_kernel_is_packed_and_one_byte_more_is_refused(self):
        data = harness.read_file(loader.wrapped_image().path)
        kernel_bss = velmo_image.u32(data, velmo_image.u32(data, 0x38) + 12)  # info word 3
        limit = FIRMWARE_WINDOW_REACH - kernel_bss
        # The last: a kernel whose own bytes already run a page past the window.
        for size, accepted in ((limit, True), (limit + 1, False),
                               (FIRMWARE_WINDOW_REACH + 0x1000, False)):
            with self.subTest(size=hex(size)), tempfile.TemporaryDirectory() as tmp:
                kernel, out = os.path.join(tmp, "kernel.bin"), os.path.join(tmp, "velmo.img")
                make_kernel(kernel, size)
                result = mkimage(kernel, out)
                if accepted:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    velmo_image.verify_image(harness.read_file(out), size)
                else:
                    assert_failed_cleanly(self, result, "is %d bytes; the largest kernel is "
                                          "0x%x bytes" % (size, limit))
                    self.assertFalse(os.path.exists(out))


def symlink_to(target):
    return lambda path: os.symlink(target, path)


class OutputPaths(unittest.TestCase):
    """What mkimage does with what already sits at its output path: a regular file is
    replaced, a link to one is written through, anything else is refused untouched; a
    failed install names the user's path and prints no success line."""

    def test_output_path_table(self):
        fifo_refused = "velmo.img: exists and is not a regular file (a FIFO)"
        cases = {
            # name: (output path, how to make it, file that then holds the image, error)
            "new file": ("velmo.img", None, "velmo.img", None),
            "regular file": ("velmo.img", lambda p: make_kernel(p, b"old"), "velmo.img", None),
            "link to a regular file": ("velmo.img", symlink_to("real.img"), "real.img", None),
            "directory": ("velmo.img", os.mkdir, None, "velmo.img: is a directory"),
            "FIFO": ("velmo.img", os.mkfifo, None, fifo_refused),
            "link to a FIFO": ("velmo.img", symlink_to("fifo"), None, fifo_refused),
            "dangling link": ("velmo.img", symlink_to("absent.img"), None,
                              "velmo.img: a symbolic link to a missing file"),
            "missing parent": ("absent/velmo.img", None, None, "absent: no such directory"),
            "parent is a file": ("kernel.bin/velmo.img", None, None,
                                 "kernel.bin: not a directory"),
        }
        for name, (out_name, make, written, error) in cases.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                kernel = os.path.join(tmp, "kernel.bin")
                make_kernel(kernel, SMALL_KERNEL)
                make_kernel(os.path.join(tmp, "real.img"), b"old")
                os.mkfifo(os.path.join(tmp, "fifo"))
                out = os.path.join(tmp, out_name)
                if make:
                    make(out)
                expect_tree = self.tree(tmp)
                result = mkimage(kernel, out)
                if error is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn("mkimage: %s: " % out, result.stdout)
                    self.assertIn(SUCCESS_LINE, result.stdout)
                    velmo_image.verify_image(harness.read_file(os.path.join(tmp, written)),
                                             len(SMALL_KERNEL))
                    expect_tree.setdefault(written, "file")
                else:
                    assert_failed_cleanly(self, result, error)
                    self.assertEqual(harness.read_file(os.path.join(tmp, "real.img")), b"old")
                self.assertEqual(self.tree(tmp), expect_tree)

    @staticmethod
    def tree(top):
        """name -> kind of every entry under TOP ("link:TARGET" for a link)."""
        kinds = {}
        for name in os.listdir(top):
            path = os.path.join(top, name)
            if os.path.islink(path):
                kinds[name] = "link:" + os.readlink(path)
            elif os.path.isdir(path):
                kinds[name] = "dir"
            elif stat.S_ISFIFO(os.lstat(path).st_mode):
                kinds[name] = "fifo"
            else:
                kinds[name] = "file"
        return kinds

    def test_output_directory_gone_by_the_install(self):
        """The install fails after the image is built (an xz that removes the output's
        directory first; this works as root too)."""
        with tempfile.TemporaryDirectory() as tmp:
            kernel = os.path.join(tmp, "kernel.bin")
            make_kernel(kernel, SMALL_KERNEL)
            out_dir, hook_dir = os.path.join(tmp, "out"), os.path.join(tmp, "bin")
            os.mkdir(out_dir)
            os.mkdir(hook_dir)
            hook = os.path.join(hook_dir, "xz")
            with open(hook, "w") as f:
                f.write('#!/bin/sh\nrmdir "%s" && exec "%s" "$@"\n'
                        % (out_dir, shutil.which("xz")))
            os.chmod(hook, 0o755)
            env = dict(os.environ, PATH=hook_dir + os.pathsep + os.environ["PATH"])
            out = os.path.join(out_dir, "velmo.img")
            result = mkimage(kernel, out, env=env)
            assert_failed_cleanly(self, result,
                                  "%s: cannot write: No such file or directory" % out)
            self.assertEqual(sorted(os.listdir(tmp)), ["bin", "kernel.bin"])

    @unittest.skipIf(os.geteuid() == 0, "root writes into a read-only directory")
    def test_read_only_directory(self):
        with tempfile.TemporaryDirectory() as tmp:
            kernel = os.path.join(tmp, "kernel.bin")
            make_kernel(kernel, SMALL_KERNEL)
            out_dir = os.path.join(tmp, "out")
            os.mkdir(out_dir, 0o555)
            try:
                out = os.path.join(out_dir, "velmo.img")
                result = mkimage(kernel, out)
                assert_failed_cleanly(self, result, "%s: cannot write: Permission denied"
                                      % out)
                self.assertEqual(os.listdir(out_dir), [])
            finally:
                os.chmod(out_dir, 0o755)


class LinkCheck(unittest.TestCase):
    def test_absolute_address_in_code_fails_the_link(self):
        dec = os.path.join(harness.target_build(), "src", "decompressor")
        with tempfile.TemporaryDirectory() as tmp:
            source = os.path.join(tmp, "bad.S")
            with open(source, "w") as f:
                # In a section the link keeps whole (.text.hyp), so it is not collected.
                f.write(".section .text.hyp,\"ax\"\nbad_literal:\n"
                        "  ldr r0, =address_slots\n  mov pc, lr\n.ltorg\n")
            bad = os.path.join(tmp, "bad.o")
            subprocess.run(["arm-none-eabi-as", "-o", bad, source], check=True, timeout=60)
            combined = os.path.join(tmp, "combined.o")
            subprocess.run(["arm-none-eabi-ld", "-r", "-o", combined,
                            os.path.join(dec, "velmo_image.o"), bad], check=True, timeout=60)
            kernel = os.path.join(tmp, "kernel.bin")
            with open(kernel, "wb") as f:
                f.write(b"\0" * 4096)
            result = subprocess.run(
                [sys.executable, MKIMAGE, "--objects", combined, "--linker-script",
                 os.path.join(dec, "image.ld"), kernel, os.path.join(tmp, "velmo.img")],
                capture_output=True, text=True, timeout=600)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("R_ARM_ABS32", result.stderr)
            self.assertIn("address_slots", result.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "velmo.img")))


if __name__ == "__main__":
    unittest.main()
