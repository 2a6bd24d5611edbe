"""Shared helpers of the target test scripts: where the builds are, the test kernel and its
checksum, and assertions on a QEMU run's report (tools/qemu_run.py).

    import harness
    from harness import run_scenario, scenario
    report = run_scenario("virt-a15", harness.test_kernel())
    harness.assert_handoff(self, report, report.scenario)

Environment (set by CTest): VELMO_ROOT, VELMO_TARGET_BUILD, VELMO_HOST_BUILD.
"""

from __future__ import annotations

import array
import os
import subprocess
import sys
import unittest

ROOT = os.environ.get("VELMO_ROOT") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

from qemu_run import (  # noqa: E402  (re-exported for the test scripts)
    DIRECT_SCENARIOS, MODE_HYP, MODE_SVC, SCENARIOS, TREE_ATAGS, TREE_FDT, TREE_NONE,
    Entry, Report, Scenario, run_many, run_scenario, scenario)

KERNEL_LOAD_OFFSET = 0x8000  # a wrapped kernel runs at RAM base + this

CPSR_MODE = 0x1f
CPSR_F = 1 << 6
CPSR_I = 1 << 7
CPSR_A = 1 << 8
SCTLR_M = 1 << 0
SCTLR_C = 1 << 2

FDT_MAGIC = 0xd00dfeed
ATAG_CORE = 0x54410001

CHECKSUM_SEED = 0x811c9dc5
CHECKSUM_PRIME = 0x01000193


def target_build() -> str:
    return os.environ.get("VELMO_TARGET_BUILD") or os.path.join(ROOT, "build", "target")


def host_build() -> str:
    return os.environ.get("VELMO_HOST_BUILD") or os.path.join(ROOT, "build", "host")


def target_file(*parts: str) -> str:
    """A file of the target build; fails (does not skip) when it was not built."""
    path = os.path.join(target_build(), *parts)
    if not os.path.isfile(path):
        raise FileNotFoundError(f"{path} is missing: build the target first "
                                f"(make target, or set VELMO_TARGET_BUILD)")
    return path


def test_kernel() -> str:
    """Path of the raw test kernel image."""
    return target_file("tests", "target", "kernel", "test_kernel.bin")


def read_file(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def image_checksum(data: bytes) -> int:
    """The test kernel's self-check: FNV-1a over little-endian 32-bit words."""
    if len(data) % 4:
        raise ValueError("the image size must be a multiple of 4")
    words = array.array("I")
    words.frombytes(data)
    if sys.byteorder != "little":
        words.byteswap()
    h = CHECKSUM_SEED
    for w in words:
        h = ((h ^ w) * CHECKSUM_PRIME) & 0xffffffff
    return h


_checksums: dict[str, tuple[int, int]] = {}


def kernel_facts(path: str) -> tuple[int, int]:
    """(size, checksum) of an image file, cached per path."""
    if path not in _checksums:
        data = read_file(path)
        _checksums[path] = (len(data), image_checksum(data))
    return _checksums[path]


def dtb_to_dts(data: bytes) -> str:
    """The source form of a device-tree blob; raises AssertionError when dtc rejects it."""
    proc = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", "-o", "-", "-"],
                          input=data, capture_output=True, timeout=60)
    if proc.returncode != 0:
        raise AssertionError("dtc rejects the tree: " + proc.stderr.decode(errors="replace"))
    return proc.stdout.decode(errors="replace")


FDT_BEGIN_NODE, FDT_END_NODE, FDT_PROP, FDT_NOP, FDT_END = 1, 2, 3, 4, 9


def parse_fdt(data: bytes) -> dict[str, dict[str, bytes]]:
    """The nodes of a device-tree blob by path ("/", "/chosen", "/memory@40000000"), each
    a dict of property name -> raw value. Raises ValueError on a malformed blob."""
    if len(data) < 40 or be32(data, 0) != FDT_MAGIC:
        raise ValueError("not a device tree")
    struct_at, strings_at = be32(data, 8), be32(data, 12)
    nodes: dict[str, dict[str, bytes]] = {}
    path: list[str] = []
    pos = struct_at
    while True:
        if pos + 4 > len(data):
            raise ValueError("structure block runs off the blob")
        token = be32(data, pos)
        pos += 4
        if token == FDT_BEGIN_NODE:
            end = data.index(b"\0", pos)
            path.append(data[pos:end].decode())
            pos = (end + 4) & ~3
            nodes["/" + "/".join(path[1:])] = {}
        elif token == FDT_END_NODE:
            if not path:
                raise ValueError("unbalanced end of node")
            path.pop()
        elif token == FDT_PROP:
            if not path:
                raise ValueError("property outside a node")
            length, name_at = be32(data, pos), be32(data, pos + 4)
            pos += 8
            end = data.index(b"\0", strings_at + name_at)
            name = data[strings_at + name_at:end].decode()
            nodes["/" + "/".join(path[1:])][name] = data[pos:pos + length]
            pos = (pos + length + 3) & ~3
        elif token == FDT_NOP:
            continue
        elif token == FDT_END:
            return nodes
        else:
            raise ValueError(f"bad token {token:#x} at {pos - 4:#x}")


def fdt_cells(value: bytes) -> list[int]:
    """A property as big-endian 32-bit cells."""
    return [be32(value, i) for i in range(0, len(value) - len(value) % 4, 4)]


def fdt_string(value: bytes) -> str:
    return value.split(b"\0", 1)[0].decode()


def be32(data: bytes, offset: int) -> int:
    return int.from_bytes(data[offset:offset + 4], "big")


def le32(data: bytes, offset: int) -> int:
    return int.from_bytes(data[offset:offset + 4], "little")


def expected_load(sc: Scenario, wrapped: bool) -> int:
    """Where the test kernel runs: where the machine put it, or, unpacked from a boot
    image, at RAM base + the kernel load offset."""
    return sc.entry.ram_base + KERNEL_LOAD_OFFSET if wrapped else sc.entry.load


def assert_completed(tc: unittest.TestCase, report: Report) -> None:
    """The kernel reported to its end and QEMU exited by itself with status 0."""
    tc.assertFalse(report.timed_out, "QEMU timed out\n" + report.describe())
    tc.assertEqual(report.values.get("end"), "ok", "no end report\n" + report.describe())
    tc.assertNotIn("error", report.values, report.describe())
    tc.assertEqual(report.exit_status, 0, report.describe())


def assert_image_intact(tc: unittest.TestCase, report: Report, image: str) -> None:
    """The kernel's checksum of its own bytes equals that of the file."""
    size, checksum = kernel_facts(image)
    tc.assertEqual(report.int("size"), size, "image size\n" + report.describe())
    tc.assertEqual(report.int("checksum"), checksum,
                   "the kernel's bytes differ from the file\n" + report.describe())


def assert_mode(tc: unittest.TestCase, report: Report, mode: int) -> None:
    """Entered in MODE: SVC with IRQ and FIQ masked and SCTLR M and C clear, or HYP with
    HSCTLR M and C clear."""
    cpsr = report.int("cpsr")
    tc.assertIsNotNone(cpsr, report.describe())
    tc.assertEqual(cpsr & CPSR_MODE, mode, f"mode of cpsr {cpsr:#x}\n" + report.describe())
    if mode == MODE_HYP:
        control = report.int("hsctlr")
        tc.assertIsNotNone(control, "no hsctlr in HYP mode\n" + report.describe())
    else:
        tc.assertEqual(cpsr & (CPSR_I | CPSR_F), CPSR_I | CPSR_F,
                       f"IRQ and FIQ not masked: cpsr {cpsr:#x}\n" + report.describe())
        control = report.int("sctlr")
    tc.assertEqual(control & (SCTLR_M | SCTLR_C), 0,
                   f"MMU or data cache on: {control:#x}\n" + report.describe())


def assert_tree(tc: unittest.TestCase, report: Report, tree: str, r2: int | None) -> None:
    """r2 is the expected kind of tree (at R2 when given) and the kernel dumped it whole."""
    got_r2 = report.int("r2")
    if r2 is not None:
        tc.assertEqual(got_r2, r2, "r2\n" + report.describe())
    tc.assertEqual(report.values.get("tree"), tree, "kind of r2\n" + report.describe())
    if tree == TREE_FDT:
        tc.assertEqual(got_r2 % 8, 0, "device tree not 8-byte aligned")
        data = report.files.get("fdt.dtb")
        tc.assertIsNotNone(data, "no fdt.dtb dumped\n" + report.describe())
        tc.assertEqual(be32(data, 0), FDT_MAGIC)
        tc.assertEqual(len(data), report.int("fdt_size"))
        tc.assertEqual(len(data), be32(data, 4), "dump length is not the tree's totalsize")
        dtb_to_dts(data)
    elif tree == TREE_ATAGS:
        data = report.files.get("atags.bin")
        tc.assertIsNotNone(data, "no atags.bin dumped\n" + report.describe())
        tc.assertEqual(le32(data, 4), ATAG_CORE, "tag list does not start with ATAG_CORE")
        tc.assertEqual(le32(data, len(data) - 4), 0, "tag list does not end with ATAG_NONE")


def assert_handoff(tc: unittest.TestCase, report: Report, sc: Scenario | None = None, *,
                   image: str | None = None, wrapped: bool = False, **expect) -> None:
    """The kernel was entered as the hand-off contract says and its bytes are intact:
    r0 = 0, r1 and r2 as the scenario's entry facts give them, mode SVC with I and F
    masked or HYP, MMU and data cache off, loaded where expected.
    EXPECT overrides the facts (load, r1, r2, tree, mode) and must give all of them for a
    scenario without entry facts (firmware boots; r2 may be None: any address).
    IMAGE is the raw kernel file (default: the test kernel); WRAPPED means the kernel was
    unpacked from a boot image, so it runs at RAM base + 0x8000."""
    sc = sc or report.scenario
    assert_completed(tc, report)
    facts = {}
    if sc.entry is not None:
        facts = {"load": expected_load(sc, wrapped), "r1": sc.entry.r1, "r2": sc.entry.r2,
                 "tree": sc.entry.tree, "mode": sc.entry_mode}
    facts.update(expect)
    names = {"load", "r1", "r2", "tree", "mode"}
    if set(facts) != names:
        raise TypeError(f"expectations: unknown {sorted(set(facts) - names)}, "
                        f"missing {sorted(names - set(facts))}")
    tc.assertEqual(report.int("r0"), 0, "r0\n" + report.describe())
    tc.assertEqual(report.int("r1"), facts["r1"], "r1\n" + report.describe())
    tc.assertEqual(report.int("load"), facts["load"], "load address\n" + report.describe())
    assert_mode(tc, report, facts["mode"])
    assert_tree(tc, report, facts["tree"], facts["r2"])
    assert_image_intact(tc, report, image or test_kernel())


def entry_instructions(report: Report) -> int | None:
    """Under -icount shift=4,sleep=off: guest instructions from reset to the kernel's first
    instruction (None when the CPU has no generic timer)."""
    if not report.has("cntvct"):
        return None
    return report.int("cntvct") - report.int("cntvct_prefix")
