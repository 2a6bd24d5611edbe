#!/usr/bin/env python3
"""Cache and MMU control by CPU table, run on every emulated CPU by the cache probe.

The probe (tests/target/cache_probe) calls clean_range_to_memory with caches_deferred,
start_caching, cleans, stop_caching, and reports the control register after each step,
the registers each call changed among those its contract keeps, the translation table left
below the destination and whether memory written with caches on reads back.
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cache_probe"))

import loader  # noqa: E402
import velmo_image  # noqa: E402
from probe_runner import (FLAG_COUNT_LINES, FLAG_DISPLACEMENT_NO_CTR, probe_binary,  # noqa: E402
                          run_probe, run_probes)
from qemu_run import SCENARIOS  # noqa: E402

SCTLR_M, SCTLR_A, SCTLR_C, SCTLR_W, SCTLR_CP15BEN = 1 << 0, 1 << 1, 1 << 2, 1 << 3, 1 << 5
SCTLR_I, SCTLR_RR, SCTLR_U, SCTLR_TRE = 1 << 12, 1 << 14, 1 << 22, 1 << 28

# What each kind of row does to the control register (value at entry -> after start).
LEGACY = "legacy MMU"
LEGACY_UNALIGNED = "legacy MMU, unaligned access"
REGION = "protection unit"
CPUID_MMU = "CPUID scheme with MMU"
CPUID_NO_MMU = "CPUID scheme without MMU"


def sctlr_on(kind, entry):
    if kind == LEGACY:
        return entry | 0x5030 | 0xd
    if kind == LEGACY_UNALIGNED:
        return (entry & ~SCTLR_A) | SCTLR_U | 0x5030 | 0xd
    if kind == REGION:
        # QEMU's ARM946 keeps the protection-unit enable (bit 0) at 0: no MPU model.
        return (entry | 0x102d) & ~SCTLR_M
    on = (entry & ~(SCTLR_TRE | SCTLR_A)) | SCTLR_I | SCTLR_RR | SCTLR_U | 0x3c
    return on | SCTLR_M if kind == CPUID_MMU else on


def sctlr_off(kind, on):
    if kind in (CPUID_MMU, CPUID_NO_MMU):
        return on & ~(SCTLR_M | SCTLR_C)
    return on & ~(SCTLR_M | SCTLR_C | SCTLR_W)


def window_attr(kind):
    return 0xc0e if kind in (CPUID_MMU, CPUID_NO_MMU) else 0xc1e


UNCACHED = 0xc12

# (qemu_run scenario, cpu, row kind). Each machine's probe runs at its load address.
CPUS = [
    ("versatilepb", "arm926", LEGACY),
    ("versatilepb", "arm946", REGION),
    ("versatilepb", "arm1026", LEGACY),
    ("versatilepb", "arm1136", LEGACY_UNALIGNED),
    ("versatilepb", "arm1176", CPUID_MMU),
    ("versatilepb", "arm11mpcore", CPUID_MMU),
    ("versatilepb", "cortex-a8", CPUID_MMU),
    ("versatilepb", "cortex-a9", CPUID_MMU),
    ("versatilepb", "cortex-r5", CPUID_NO_MMU),
    ("versatilepb", "pxa250", LEGACY),
    ("versatilepb", "pxa270", LEGACY),
    ("versatilepb", "sa1100", LEGACY),
    ("versatilepb", "sa1110", LEGACY),
    ("versatilepb", "ti925t", LEGACY),
    ("versatilepb", "cortex-a15", CPUID_MMU),   # entered in HYP mode
    ("virt-a7", None, CPUID_MMU),
    ("virt-a15", None, CPUID_MMU),
    ("vexpress-a9", None, CPUID_MMU),
]

# The RAM base of each machine; the probe runs at base + 0x10000, the destination is
# base + 0x408000, so the table sits at base + 0x404000.
RAM_BASE = {"versatilepb": 0, "virt-a7": 0x40000000, "virt-a15": 0x40000000,
            "vexpress-a9": 0x60000000}


def matrix_runs(ram_base, attr):
    """Table for code at ram_base + 0x10000 and destination ram_base + 0x408000: window
    from ram_base + 0x400000 for 256 MiB, plus the code's section and the one after it."""
    b = ram_base >> 20
    runs = [(b, b + 1, attr), (b + 2, b + 3, UNCACHED), (b + 4, b + 0x103, attr),
            (b + 0x104, 0xfff, UNCACHED)]
    return ([(0, b - 1, UNCACHED)] if b else []) + runs


def entry_of(runs, index):
    for first, last, attr in runs:
        if first <= index <= last:
            return (index << 20) | attr
    raise AssertionError(f"entry {index:#x} not in {runs}")


class CacheOnEveryCpu(unittest.TestCase):
    """start_caching / clean_range_to_memory / stop_caching on each CPU's row."""

    @classmethod
    def setUpClass(cls):
        jobs = [(sc, cpu, RAM_BASE[sc] + 0x408000) for sc, cpu, _ in CPUS]
        cls.results = run_probes(jobs)

    def each(self):
        """(subTest labels, scenario, row kind, result) per CPU."""
        return [(dict(scenario=sc, cpu=cpu or "default", row=kind), sc, kind, result)
                for (sc, cpu, kind), result in zip(CPUS, self.results)]

    def assert_completed(self, r):
        self.assertTrue(r.completed, r.describe())

    def test_no_exception_and_every_register_contract_kept(self):
        for labels, _, _, r in self.each():
            with self.subTest(**labels):
                self.assert_completed(r)
                for step in ("clean_deferred", "start", "clean", "stop"):
                    self.assertEqual(r[step][0], 0, f"{step}: registers changed\n{r.describe()}")
                self.assertEqual(r["cpsr_end"][0] & 0x1ff, 0x1d3)  # SVC, I and F masked

    def test_control_register_after_each_step(self):
        for labels, _, kind, r in self.each():
            with self.subTest(**labels):
                self.assert_completed(r)
                entry = r["entry"][2]
                on = sctlr_on(kind, entry)
                deferred = entry | SCTLR_CP15BEN if kind in (CPUID_MMU, CPUID_NO_MMU) else entry
                self.assertEqual(r["clean_deferred"][1], deferred, "deferred clean")
                self.assertEqual(r["start"][1], on, "after start_caching")
                self.assertEqual(r["clean"][1], on, "after clean_range_to_memory")
                off = r["stop"][1]
                self.assertEqual(off, sctlr_off(kind, on), "after stop_caching")
                self.assertEqual(off & (SCTLR_M | SCTLR_C), 0)

    def test_translation_registers_and_table(self):
        for labels, sc, kind, r in self.each():
            with self.subTest(**labels):
                self.assert_completed(r)
                dest = RAM_BASE[sc] + 0x408000
                table = dest - 0x4000
                self.assertEqual(r["tt"][0], table)
                if kind in (LEGACY, LEGACY_UNALIGNED, CPUID_MMU):
                    dacr = 0xfffffffd if kind == CPUID_MMU else 0xffffffff
                    self.assertEqual(r["mmu"], (table, dacr, 0))
                    self.assertEqual(r.table_runs(), matrix_runs(RAM_BASE[sc], window_attr(kind)))
                else:
                    self.assertFalse(r.has("mmu"))
                    self.assertTrue(r.has("tt_none"), "no table without an MMU")
                if kind == REGION:  # region 7: whole space, cacheable, bufferable, full access
                    self.assertEqual(r["pu"], (0x3f, 0x80, 0x80, 0xc000))

    def test_memory_written_with_caches_on_is_in_memory_after_stop(self):
        for labels, _, _, r in self.each():
            with self.subTest(**labels):
                self.assert_completed(r)
                self.assertEqual(r["mem"][0], 0)
                self.assertEqual(r["mem_after"][0], 0)

    def test_install_hyp_monitor_outside_hyp_changes_nothing(self):
        for labels, _, _, r in self.each():
            with self.subTest(**labels):
                self.assert_completed(r)
                if r.has("hyp_entry"):
                    continue  # entered in HYP mode: test_hyp_monitor covers it
                changed, before, after = r["hyp_outside"]
                self.assertEqual(changed, 0)
                self.assertEqual(before, after)


# Destinations and run addresses chosen to show the window rule. Each entry: scenario,
# cpu, destination, probe run address (0: load address), changes, table address, runs.
LAYOUTS = [
    # The code in a section of its own above the window: the window ends at 0x6ff.
    ("vexpress-a9", None, 0x60008000, 0x80001000, {"memory": "1024"}, 0x60004000,
     [(0, 0x5ff, UNCACHED), (0x600, 0x6ff, 0xc0e), (0x700, 0x7ff, UNCACHED),
      (0x800, 0x801, 0xc0e), (0x802, 0xfff, UNCACHED)]),
    # Window from 0x60040000: the section at 0x60000000 falls out, 0x70000000 falls in.
    ("vexpress-a9", None, 0x60048000, 0x80001000, {"memory": "1024"}, 0x60044000,
     [(0, 0x600, UNCACHED), (0x601, 0x700, 0xc0e), (0x701, 0x7ff, UNCACHED),
      (0x800, 0x801, 0xc0e), (0x802, 0xfff, UNCACHED)]),
    # A destination that is not 16 KiB aligned: the table rounds down.
    ("vexpress-a9", None, 0x60009000, 0x80001000, {"memory": "1024"}, 0x60004000,
     [(0, 0x5ff, UNCACHED), (0x600, 0x6ff, 0xc0e), (0x700, 0x7ff, UNCACHED),
      (0x800, 0x801, 0xc0e), (0x802, 0xfff, UNCACHED)]),
    # Code from 64 bytes below a 1 MiB boundary: the section below is a code section too.
    ("vexpress-a9", None, 0x60008000, 0x80100000 - 0x40, {"memory": "1024"}, 0x60004000,
     [(0, 0x5ff, UNCACHED), (0x600, 0x6ff, 0xc0e), (0x700, 0x7ff, UNCACHED),
      (0x800, 0x802, 0xc0e), (0x803, 0xfff, UNCACHED)]),
    # Table in the top 256 MiB (RAM up to 4 GiB): empty window, only the code sections.
    ("virt-a15", None, 0xf8008000, 0, {"memory": "3072"}, 0xf8004000,
     [(0, 0x3ff, UNCACHED), (0x400, 0x401, 0xc0e), (0x402, 0xfff, UNCACHED)]),
    # Before the CPUID scheme: code outside the window still gets the window descriptor.
    ("versatilepb", "arm926", 0x0c008000, 0, {"memory": "256"}, 0x0c004000,
     [(0, 1, 0xc1e), (2, 0xbf, UNCACHED), (0xc0, 0x1bf, 0xc1e), (0x1c0, 0xfff, UNCACHED)]),
]


class SectionMapLayout(unittest.TestCase):
    """The whole 4096-entry table for destinations around the window's edges."""

    @classmethod
    def setUpClass(cls):
        jobs = [(sc, cpu, dest, dict(changes, run_at=run_at))
                for sc, cpu, dest, run_at, changes, _, _ in LAYOUTS]
        cls.results = run_probes(jobs)

    def test_tables(self):
        for layout, r in zip(LAYOUTS, self.results):
            sc, cpu, dest, run_at, _, table, runs = layout
            with self.subTest(scenario=sc, cpu=cpu, dest=hex(dest), run_at=hex(run_at)):
                self.assertTrue(r.completed, r.describe())
                self.assertEqual(r["start"][0], 0)
                self.assertEqual(r["tt"][0], table)
                self.assertEqual(r["mmu"][0], table)
                self.assertEqual(r.table_runs(), runs)

    def test_reference_entries(self):
        r = self.results[0]
        runs = r.table_runs()
        for index, value in ((0, 0x00000c12), (0x600, 0x60000c0e), (0x6ff, 0x6ff00c0e),
                             (0x700, 0x70000c12), (0x800, 0x80000c0e), (0x801, 0x80100c0e)):
            self.assertEqual(entry_of(runs, index), value, hex(index))


# (start, end, caches_deferred) -> cache lines cleaned by address (64-byte lines).
CLEAN_LINES = {
    (0x00001000, 0x00001001, 0): 1,
    (0x0000103f, 0x00001041, 0): 2,
    (0x00001000, 0x00001040, 0): 1,
    (0x7ff00000, 0x80100000, 0): 0x200000 // 64,
    (0xffffff00, 0x00000000, 0): 4,
    (0x00002000, 0x00002000, 0): 0,
    (0x00002040, 0x00002000, 0): 0,
}


class CleanByAddress(unittest.TestCase):
    """flush_cpuid_dcache's by-address loop (ID_MMFR1 reports no whole-cache operations on
    these cores), measured in executed instructions with -icount: the generic timer then
    counts exactly one per instruction, so the cost of a call is linear in the lines."""

    @classmethod
    def setUpClass(cls):
        jobs = [(sc, None, 0x40408000, {"flags": FLAG_COUNT_LINES, "icount": "shift=4,sleep=off"})
                for sc in ("virt-a15", "virt-a7")]
        cls.results = run_probes(jobs)

    def test_lines_cleaned(self):
        for sc, r in zip(("virt-a15", "virt-a7"), self.results):
            with self.subTest(scenario=sc):
                self.assertTrue(r.completed, r.describe())
                self.assertEqual(r["cpuid"][1] & 0xf0000, 0, "whole-cache operations present")
                counts = {tuple(w[:3]): w[3] for w in r.all("count")}
                one = counts[(0x1000, 0x1001, 0)]
                per_line = counts[(0x103f, 0x1041, 0)] - one
                self.assertGreater(per_line, 0)
                for case, lines in CLEAN_LINES.items():
                    if lines:
                        self.assertEqual(counts[case], one + (lines - 1) * per_line,
                                         [hex(v) for v in case])
                    else:
                        self.assertLessEqual(counts[case], one - per_line,
                                             [hex(v) for v in case])
                # caches_deferred: no data-cache work, whatever the range
                deferred_small = counts[(0x1000, 0x1001, 1)]
                self.assertEqual(counts[(0x7ff00000, 0x80100000, 1)], deferred_small)
                self.assertLess(deferred_small, one - per_line)


# (cpu, its cache type register under QEMU, displacement area, step). The area is twice
# the data cache: 1024 << CTR bits 20:18 bytes, read every 8 << bits 13:12 bytes.
DISPLACEMENT_CPUS = [
    ("pxa250", 0x0d172172, 0x8000, 32),
    ("ti925t", 0x05109149, 0x4000, 16),
]
NO_CTR_AREA, NO_CTR_STEP = 0x10000, 32   # a cache type register that reads as the main ID
LDR_POST_REGISTER = 0xe6901003           # ldr r1, [r0], r3: the displacement loop's read


class DisplacementArea(unittest.TestCase):
    """flush_by_displacement reads one word per line over its whole area: QEMU's log of
    executed blocks counts the passes of its loop, on the cores whose rows use it and
    once more with r9 = the cache type register (as on a core without one)."""

    @classmethod
    def setUpClass(cls):
        symbols = velmo_image.Elf(probe_binary(".elf")).symbols
        with open(probe_binary(), "rb") as f:
            data = f.read()
        start, end = symbols["flush_by_displacement"], symbols["flush_unified_old"]
        loop = next(at for at in range(start, end, 4)
                    if int.from_bytes(data[at:at + 4], "little") == LDR_POST_REGISTER)
        base = SCENARIOS["versatilepb"].entry.load
        cls.entry, cls.loop = base + start, base + loop
        trace = loader.trace_args([(base + start, base + end)], executions=True)
        cls.results = run_probes([("versatilepb", cpu, 0x408000,
                                   {"flags": FLAG_DISPLACEMENT_NO_CTR, "extra_args": trace})
                                  for cpu, _, _, _ in DISPLACEMENT_CPUS])

    def passes_per_call(self, r):
        """Loop passes after the first read, per call: the first read runs in the
        block that sets the area up."""
        counts = []
        for block in loader.executed_blocks(r.report):
            if block == self.entry:
                counts.append(0)
            elif block == self.loop and counts:
                counts[-1] += 1
        return counts

    def test_whole_area_read(self):
        for (cpu, ctr, area, step), r in zip(DISPLACEMENT_CPUS, self.results):
            with self.subTest(cpu=cpu):
                self.assertTrue(r.completed, r.describe())
                self.assertEqual(r["midr"][1], ctr)
                self.assertEqual(r["displacement_no_ctr"][0], 0, "registers changed")
                # deferred: nothing; with caches on: the area by the CTR; without a CTR
                self.assertEqual(self.passes_per_call(r),
                                 [0, area // step - 1, NO_CTR_AREA // NO_CTR_STEP - 1])


if __name__ == "__main__":
    unittest.main()
