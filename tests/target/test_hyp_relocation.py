"""Entered in HYP mode, the wrapped test kernel's boot image does its work in supervisor
mode and enters the kernel in HYP mode with the HYP MMU and data cache off, also after
it has moved itself out of the kernel's way.

Each run logs QEMU's exceptions and exception returns and the translated blocks of the
image's start-up, cache, hand-off and HYP code, where it was entered and, after a move,
in the copy. A move in HYP mode must point the HYP vector base into the copy before the
copy is made: the hand-off's calls then reach the copy's monitor and the copy's hand-off
vectors. Placements:
  - where the machine's boot code loads it (the kernel covers the whole image);
  - the kernel ending just past slot_fixup_and_run (the copy then overlaps the
    original, so the trace is split at the jump into the copy);
  - above the kernel's end (no move);
  - as the second, entered with the HYP MMU and caches on, which the image must turn
    off before the kernel runs.
"""

import os
import unittest
from concurrent.futures import ThreadPoolExecutor

import harness
import loader
from harness import MODE_HYP, run_scenario, scenario

TIMEOUT = 60
HYP_CALL = ("take", "Hypervisor Call", 1, 2)     # a hypervisor call from PL1 to HYP
KERNEL_FIRST_EXCEPTION = ("take", "Semihosting call", 2, 2)  # the kernel, in HYP
ABOVE_THE_KERNEL = 0x01800000                    # from RAM base: past the kernel's end
HYP_TABLE = 0x0f000000                           # from RAM base: the loader's HYP table

# (label, scenario, cpu, placement, HYP MMU on at entry); placement None: the machine's
# own boot code loads and enters the image.
CASES = [
    ("virt cortex-a15, loaded by QEMU", "virt-hyp", "cortex-a15", None, False),
    ("virt cortex-a15, kernel ends past slot_fixup_and_run", "virt-hyp", "cortex-a15",
     "kernel_end", False),
    ("virt cortex-a15, above the kernel", "virt-hyp", "cortex-a15", "above", False),
    ("virt cortex-a15, HYP MMU on", "virt-hyp", "cortex-a15", "kernel_end", True),
    ("virt cortex-a7, loaded by QEMU", "virt-hyp", "cortex-a7", None, False),
    ("virt cortex-a7, kernel ends past slot_fixup_and_run", "virt-hyp", "cortex-a7",
     "kernel_end", False),
    ("versatilepb cortex-a15, loaded by QEMU", "versatilepb", "cortex-a15", None, False),
    ("versatilepb cortex-a15, kernel ends past slot_fixup_and_run", "versatilepb",
     "cortex-a15", "kernel_end", False),
]

LDMDB_WRITEBACK = 0xe9300000                     # ldmdb rN!, {...}
LDMDB_MASK = 0xfff00000


class Run:
    """One boot: where the image was entered, where its copy runs, and the trace split
    into what ran before the jump into the copy and what ran after it (the copy may
    overlap the original, so an address alone does not tell which of them ran)."""

    def __init__(self, image, sc, load, dest, moves, report):
        self.image, self.sc, self.load, self.dest, self.moves = image, sc, load, dest, moves
        self.report = report
        self.copy = (loader.moved_image_base(image, load, dest, unpacked_size())
                     if moves else None)
        self.exceptions = loader.traced_exceptions(report)
        log = loader.traced_translations(report)
        switch = len(log)
        if moves:
            loop = self.at(load, None, copy_loop(image))
            resume = self.at(self.copy, "resume_point")
            if loop in log and resume in log[log.index(loop):]:
                switch = log.index(resume, log.index(loop))
        self.original = list(dict.fromkeys(log[:switch]))
        self.moved = list(dict.fromkeys(log[switch:]))

    def at(self, base, symbol, offset=0):
        return base + (self.image.sym(symbol) if symbol else 0) + offset

    def ran_original(self, symbol, offset=0):
        return self.at(self.load, symbol, offset) in self.original

    def ran_copy(self, symbol, offset=0):
        return self.moves and self.at(self.copy, symbol, offset) in self.moved

    def image_exceptions(self):
        """The exceptions up to the kernel's first semihosting call."""
        events = self.exceptions
        if KERNEL_FIRST_EXCEPTION in events:
            events = events[:events.index(KERNEL_FIRST_EXCEPTION)]
        return events


def unpacked_size():
    return os.path.getsize(harness.test_kernel())


def traced_code(image, base):
    """The start-up, cache, hand-off and HYP code of the image placed at BASE."""
    return (base + image.sym("boot_entry"), base + image.sym("hyp_call_continue_at") + 12)


def copy_loop(image):
    """Image offset of the move's copy loop (its multi-word load) in self_relocate."""
    data = harness.read_file(image.path)
    for at in range(image.sym("self_relocate"), image.sym("slot_fixup_and_run"), 4):
        if int.from_bytes(data[at:at + 4], "little") & LDMDB_MASK == LDMDB_WRITEBACK:
            return at
    raise AssertionError("no copy loop in self_relocate")


def boot(image, case):
    _, sc_name, cpu, placement, mmu_on = case
    sc = scenario(sc_name, cpu=cpu)
    ram = sc.entry.ram_base
    dest = harness.expected_load(sc, wrapped=True)
    if placement is None:
        load = sc.entry.load
    elif placement == "kernel_end":
        # 32-byte aligned, as the HYP vector tables in the image must be.
        load = (dest + unpacked_size() - image.sym("slot_fixup_and_run") - 4) & ~0x1f
    else:
        load = ram + ABOVE_THE_KERNEL
    moves = placement != "above"
    bases = [load]
    if moves:
        bases.append(loader.moved_image_base(image, load, dest, unpacked_size()))
    ranges = [traced_code(image, base) for base in bases]
    if placement is None:
        report = run_scenario(sc, image.path, timeout=TIMEOUT,
                              extra_args=loader.trace_args(ranges, exceptions=True))
    else:
        flags = loader.BOOT_REGISTERS | (loader.FLAG_MMU_ON if mmu_on else 0)
        report = loader.boot_with_loader(sc, image, load, mode=MODE_HYP, flags=flags,
                                         table=ram + HYP_TABLE, trace=ranges,
                                         trace_exceptions=True, timeout=TIMEOUT)
    return Run(image, sc, load, dest, moves, report)


class HypRelocation(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.image = loader.wrapped_image()
        with ThreadPoolExecutor(max_workers=min(len(CASES), os.cpu_count() or 1)) as pool:
            cls.runs = dict(zip((c[0] for c in CASES),
                                pool.map(lambda case: boot(cls.image, case), CASES)))

    def each(self, moves=None):
        """(label, run) of every run, or only of those that moved (or did not)."""
        for label, run in self.runs.items():
            if moves is None or run.moves == moves:
                yield label, run

    def test_placements_cover_both_roads(self):
        self.assertEqual(sum(r.moves for r in self.runs.values()), len(CASES) - 1)

    def test_kernel_entered_in_hyp_with_the_hyp_mmu_and_data_cache_off(self):
        for label, run in self.each():
            with self.subTest(label):
                self.assertEqual(run.sc.entry_mode, MODE_HYP)
                # r1 and r2 as the machine passed them, at RAM base + 0x8000, intact.
                harness.assert_handoff(self, run.report, run.sc, wrapped=True)

    def test_work_done_in_supervisor_mode_between_hyp_entry_and_kernel(self):
        for label, run in self.each():
            with self.subTest(label):
                harness.assert_completed(self, run.report)
                events = run.image_exceptions()
                self.assertTrue(events, run.report.describe())
                # Leaving HYP at the start of boot_entry ...
                kind, src, dst, pc = events[0]
                self.assertEqual((kind, src, dst), ("return", "hyp", "svc"), events)
                self.assertTrue(run.at(run.load, "boot_entry") < pc
                                < run.at(run.load, "resume_point"), hex(pc))
                # ... then only hypervisor calls from supervisor mode: on a move one from
                # the original that points the vector base into the copy; then one that
                # sets the hand-off vectors and the last one, into the kernel.
                back = ("return", "hyp", "svc")
                expected = [HYP_CALL, back + (run.at(run.load, "hyp_call_set_vbar", 8),)]
                if run.moves:
                    expected += [HYP_CALL, back + (run.at(run.copy, "hyp_call_set_vbar", 8),)]
                expected.append(HYP_CALL)
                self.assertEqual(events[1:], expected)
                self.assertIn(KERNEL_FIRST_EXCEPTION, run.exceptions, "kernel not in HYP")

    def test_move_happened_and_the_copy_ran_on(self):
        for label, run in self.each(moves=True):
            with self.subTest(label):
                harness.assert_completed(self, run.report)
                self.assertTrue(run.ran_original("self_relocate"))
                self.assertFalse(run.ran_original("slot_fixup_and_run"))
                self.assertTrue(run.ran_copy("resume_point"), "the copy never ran")
                self.assertTrue(run.ran_copy("slot_fixup_and_run"))
                self.assertFalse(run.ran_copy("self_relocate"), "moved twice")

    def test_vector_base_moves_into_the_copy_before_the_copy_is_made(self):
        loop = copy_loop(self.image)
        for label, run in self.each(moves=True):
            with self.subTest(label):
                harness.assert_completed(self, run.report)
                order = run.original
                trap = run.at(run.load, "hyp_monitor_vectors", 0x14)
                handler = run.at(run.load, "hyp_monitor_call_handler")
                copying = run.at(run.load, None, loop)
                for addr in (trap, handler, copying):
                    self.assertIn(addr, order)
                self.assertLess(order.index(handler), order.index(copying),
                                "HVBAR set only after the copy loop started")
                # The copy's calls are taken by the copy's monitor and its hand-off
                # vectors lead into the kernel.
                for symbol, offset in (("hyp_monitor_vectors", 0x14),
                                       ("hyp_monitor_call_handler", 0),
                                       ("handoff_hyp_vectors", 0x14),
                                       ("kernel_handoff_jump", 0)):
                    self.assertTrue(run.ran_copy(symbol, offset), f"copy's {symbol}")

    def test_without_a_move_the_original_vectors_enter_the_kernel(self):
        for label, run in self.each(moves=False):
            with self.subTest(label):
                harness.assert_completed(self, run.report)
                self.assertFalse(run.ran_original("self_relocate"))
                self.assertTrue(run.ran_original("handoff_hyp_vectors", 0x14))
                self.assertTrue(run.ran_original("kernel_handoff_jump"))

    def test_no_hypervisor_call_is_taken_from_hyp_mode(self):
        for label, run in self.each():
            with self.subTest(label):
                harness.assert_completed(self, run.report)
                for symbol in ("hyp_monitor_vectors", "handoff_hyp_vectors"):
                    self.assertFalse(run.ran_original(symbol, 0x08), symbol)
                    self.assertFalse(run.ran_copy(symbol, 0x08), symbol)


if __name__ == "__main__":
    unittest.main()
