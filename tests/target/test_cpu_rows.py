"""The wrapped test kernel on every emulated CPU type, booted by the machine's own boot
code: the kernel is entered as the hand-off contract says, the CPU's main ID selects the
expected row of cpu_cache_table as read from the built image's bytes, and QEMU's log of
translated blocks shows that the boot ran exactly that row's three slots and the
routines they branch to.

Expected rows, worked out by hand from the table's ids and masks: the rows for particular
implementers and parts come first (4 ARM946, 5 ARM926, 7 SA-1100, 8 SA-1110), then the
rows chosen by the architecture field alone (13: 2, 14: 5, 15: 6, 16: 7 with 0xb in bits
15:12, 17: 0xf, the CPUID scheme). Every boot here moves the image once (the machine
loads it 0x8000 above the kernel destination), so the cache code runs from both places.
"""

import os
import unittest

import harness
import loader
from harness import run_many, scenario

TIMEOUT = 60

# (label, scenario, cpu, main ID as QEMU reports it, expected row)
CASES = [
    ("arm926", "versatilepb", "arm926", 0x41069265, 5),
    ("arm946", "versatilepb", "arm946", 0x41059461, 4),      # not the architecture row 14
    ("arm1026", "versatilepb", "arm1026", 0x4106a262, 15),   # misses row 5 in bits 15:12
    ("arm1136", "versatilepb", "arm1136", 0x4117b363, 16),
    ("arm1136-r2", "versatilepb", "arm1136-r2", 0x4107b362, 16),
    ("arm1176", "versatilepb", "arm1176", 0x410fb767, 17),   # 0xb in bits 15:12, arch 0xf
    ("arm11mpcore", "versatilepb", "arm11mpcore", 0x410fb022, 17),
    ("cortex-a8", "versatilepb", "cortex-a8", 0x410fc080, 17),
    ("cortex-a9", "versatilepb", "cortex-a9", 0x410fc090, 17),
    ("cortex-r5", "versatilepb", "cortex-r5", 0x411fc153, 17),  # CPUID row, no MMU
    ("pxa250", "versatilepb", "pxa250", 0x69052100, 14),
    ("pxa270", "versatilepb", "pxa270", 0x69054110, 14),
    ("sa1100", "versatilepb", "sa1100", 0x4401a11b, 7),
    ("sa1110", "versatilepb", "sa1110", 0x6901b119, 8),
    ("ti925t", "versatilepb", "ti925t", 0x54029252, 13),
    ("virt cortex-a15", "virt-a15", None, 0x414fc0f0, 17),
    ("virt cortex-a7", "virt-a7", None, 0x410fc075, 17),
    ("vexpress-a9", "vexpress-a9", None, 0x410fc090, 17),
]

# The routines each expected row's enable, disable and clean slots branch to.
ROW_ROUTINES = {
    4: ("enable_region_unit", "disable_region_unit", "flush_region_unit_by_index"),
    5: ("enable_legacy_mmu", "disable_legacy_mmu", "flush_by_test_clean"),
    7: ("enable_legacy_mmu", "disable_legacy_mmu", "flush_by_displacement"),
    8: ("enable_legacy_mmu", "disable_legacy_mmu", "flush_by_displacement"),
    13: ("enable_legacy_mmu", "disable_legacy_mmu", "flush_by_displacement"),
    14: ("enable_legacy_mmu", "disable_legacy_mmu", "flush_by_displacement"),
    15: ("enable_legacy_mmu", "disable_legacy_mmu", "flush_by_test_clean"),
    16: ("enable_legacy_mmu_unaligned", "disable_legacy_mmu", "flush_whole_dcache_unified"),
    17: ("enable_cpuid_mmu", "disable_cpuid_mmu", "flush_cpuid_dcache"),
}

TABLE_ROWS = 19
ROW_SIZE = 20
SLOTS = (8, 12, 16)              # enable, disable, clean
RETURN_INSN = 0xe1a0f00e         # mov pc, lr: the operation does nothing
ADR_R12 = 0xe28fc000             # add r12, pc, #imm


def word(data: bytes, offset: int) -> int:
    return int.from_bytes(data[offset:offset + 4], "little")


def branch_target(insn: int, at: int) -> int | None:
    """Target of an unconditional A32 branch at AT, None for any other instruction."""
    if insn & 0xff000000 != 0xea000000:
        return None
    offset = insn & 0x00ffffff
    if offset & 0x00800000:
        offset -= 1 << 24
    return at + 8 + 4 * offset


def adr_target(insn: int, at: int) -> int | None:
    """Target of "add r12, pc, #imm" at AT, None for any other instruction."""
    if insn & 0xfffff000 != ADR_R12:
        return None
    rotate, imm = 2 * ((insn >> 8) & 0xf), insn & 0xff
    return at + 8 + (((imm >> rotate) | (imm << (32 - rotate))) & 0xffffffff)


class BuiltTable:
    """cpu_cache_table as it lies in the built image (link address = file offset)."""

    def __init__(self, image: loader.Image):
        self.image = image
        self.data = harness.read_file(image.path)
        self.table = image.sym("cpu_cache_table")
        self.names = {}
        for name, value in image.symbols.items():
            if not name.startswith("$"):
                self.names.setdefault(value, set()).add(name)

    def row(self, i: int) -> tuple[int, int]:
        at = self.table + i * ROW_SIZE
        return word(self.data, at), word(self.data, at + 4)

    def select(self, main_id: int) -> int | None:
        """The first row whose masked id matches, as dispatch_cache_op searches."""
        for i in range(TABLE_ROWS):
            row_id, mask = self.row(i)
            if (main_id ^ row_id) & mask == 0:
                return i
        return None

    def slot(self, row: int, slot: int) -> int:
        return self.table + row * ROW_SIZE + slot

    def slot_routines(self, row: int) -> list[set[str] | None]:
        """Per slot: the names of the routine its branch reaches, None for a return."""
        out = []
        for slot in SLOTS:
            at = self.slot(row, slot)
            insn = word(self.data, at)
            if insn == RETURN_INSN:
                out.append(None)
                continue
            target = branch_target(insn, at)
            if target is None:
                raise AssertionError(f"row {row} slot {slot}: {insn:#010x} is neither a "
                                     f"branch nor a return")
            out.append(self.names.get(target, {f"<no symbol at {target:#x}>"}))
        return out


class CpuRows(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        img = cls.image = loader.wrapped_image()
        cls.built = BuiltTable(img)
        cls.unpacked_size = os.path.getsize(harness.test_kernel())
        # The cache code and the hand-off code, where the machine put the image and in
        # the moved copy.
        cls.code = (img.sym("start_caching"), img.sym("_mmu_off_code_end"))
        cls.bases = {}
        jobs = []
        for label, sc_name, cpu, _, _ in CASES:
            sc = scenario(sc_name, cpu=cpu) if cpu else scenario(sc_name)
            load = sc.entry.load
            dest = harness.expected_load(sc, wrapped=True)
            bases = (load, loader.moved_image_base(img, load, dest, cls.unpacked_size))
            cls.bases[label] = bases
            lo, hi = cls.code
            ranges = [(base + lo, base + hi) for base in bases]
            jobs.append((sc, img.path, {"timeout": TIMEOUT,
                                        "extra_args": loader.trace_args(ranges)}))
        cls.reports = dict(zip((c[0] for c in CASES), run_many(jobs)))

    def executed(self, label: str) -> set[int]:
        """Image offsets of the traced cache and hand-off instructions of a run."""
        lo, hi = self.code
        out = set()
        for addr in loader.traced_addresses(self.reports[label]):
            for base in self.bases[label]:
                if base + lo <= addr < base + hi:
                    out.add(addr - base)
        return out

    def test_kernel_entered_as_the_handoff_contract_says(self):
        for label, _, _, main_id, _ in CASES:
            report = self.reports[label]
            with self.subTest(cpu=label):
                harness.assert_handoff(self, report, wrapped=True)
                self.assertEqual(report.int("midr"), main_id, "main ID\n" + report.describe())

    def test_dispatcher_searches_this_table_which_ends_in_a_match_all_row(self):
        dispatch = self.image.sym("dispatch_cache_op")
        self.assertEqual(adr_target(word(self.built.data, dispatch), dispatch),
                         self.built.table, "dispatch_cache_op does not start at the table")
        self.assertEqual(self.built.row(TABLE_ROWS - 1), (0, 0))

    def test_main_id_selects_the_expected_row_and_its_routines(self):
        for label, _, _, main_id, expected in CASES:
            with self.subTest(cpu=label, main_id=hex(main_id)):
                row = self.built.select(main_id)
                self.assertEqual(row, expected)
                routines = self.built.slot_routines(row)
                for names, name in zip(routines, ROW_ROUTINES[expected]):
                    self.assertIsNotNone(names, f"row {row}: {name} slot is a return")
                    self.assertIn(name, names, f"row {row}")

    def test_boot_ran_exactly_the_selected_row(self):
        table_end = self.built.table + TABLE_ROWS * ROW_SIZE
        for label, _, _, _, expected in CASES:
            report = self.reports[label]
            with self.subTest(cpu=label):
                harness.assert_completed(self, report)
                executed = self.executed(label)
                slots = {a for a in executed if self.built.table <= a < table_end}
                self.assertEqual(
                    sorted(slots), sorted(self.built.slot(expected, s) for s in SLOTS),
                    f"slots run (row {[(a - self.built.table) // ROW_SIZE for a in slots]})")
                for name in ROW_ROUTINES[expected]:
                    self.assertTrue(self.image.sym(name) in executed, f"{name} did not run")


if __name__ == "__main__":
    unittest.main()
