"""Runs the cache probe under QEMU and parses what it reports.

The probe (cache_probe.bin, built in the target build) takes its parameters from a block at
byte 4 of the binary: magic, kernel destination handed to the routines in r4, the address
to move itself to before it starts (0: stay where QEMU put it) and flags. Each run patches
a copy, boots it with tools/qemu_run.py and returns a ProbeResult whose values are the
reported hex words per key.
"""

from __future__ import annotations

import os
import struct
import sys
import tempfile

ROOT = os.environ.get("VELMO_ROOT") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import qemu_run  # noqa: E402

PARAMS_OFFSET = 4
PARAMS_MAGIC = 0x31425250
FLAG_COUNT_LINES = 1   # measure clean_range_to_memory in instructions (generic timer)
FLAG_LOW_VECTORS = 2   # the machine has RAM at 0: the probe puts its vectors there
FLAG_DISPLACEMENT_NO_CTR = 4  # also call flush_by_displacement with r9 = CTR, as on a
                              # core without a cache type register (it reads as the ID)
TIMEOUT = 30.0

MODE_HYP = 0x1a


def probe_binary(suffix: str = ".bin") -> str:
    """The probe as built: the raw binary, or with SUFFIX ".elf" its ELF file."""
    build = os.environ.get("VELMO_TARGET_BUILD") or os.path.join(ROOT, "build", "target")
    return os.path.join(build, "tests", "target", "cache_probe", "cache_probe" + suffix)


class ProbeResult:
    def __init__(self, report: qemu_run.Report):
        self.report = report
        self.lines: list[tuple[str, tuple[int, ...]]] = []
        for key, value in report.pairs:
            try:
                words = tuple(int(w, 16) for w in value.split())
            except ValueError:
                words = ()
            self.lines.append((key, words))
        self.values = {key: words for key, words in self.lines}

    def __getitem__(self, key: str) -> tuple[int, ...]:
        if key not in self.values:
            raise KeyError(f"probe did not report {key!r}\n{self.describe()}")
        return self.values[key]

    def has(self, key: str) -> bool:
        return key in self.values

    def all(self, key: str) -> list[tuple[int, ...]]:
        return [words for k, words in self.lines if k == key]

    @property
    def completed(self) -> bool:
        return self.report.completed and not self.has("exception")

    def table_runs(self) -> list[tuple[int, int, int]]:
        """The translation table as (first entry, last entry, attribute bits) runs of
        identity-mapped sections; raw entries that map elsewhere appear as (i, i, None)."""
        runs = [tuple(w) for w in self.all("tt_run")]
        runs += [(i, i, None) for i, _ in self.all("tt_raw")]
        return sorted(runs)

    def describe(self) -> str:
        return self.report.describe()


def patched_probe(dest: int, run_at: int, flags: int) -> bytes:
    """The probe binary with its parameter block filled in."""
    path = probe_binary()
    if not os.path.exists(path):
        raise FileNotFoundError(f"{path} is missing: build the target first (make target)")
    with open(path, "rb") as f:
        image = bytearray(f.read())
    magic, = struct.unpack_from("<I", image, PARAMS_OFFSET)
    if magic != PARAMS_MAGIC:
        raise AssertionError(f"{path}: no parameter block at byte {PARAMS_OFFSET}")
    struct.pack_into("<III", image, PARAMS_OFFSET + 4, dest, run_at, flags)
    return bytes(image)


def run_probe(scenario: str, cpu: str | None, dest: int, *, run_at: int = 0, flags: int = 0,
              **changes) -> ProbeResult:
    """Boots the probe on a qemu_run scenario with the given CPU and parameters."""
    if scenario == "versatilepb":
        flags |= FLAG_LOW_VECTORS
    image = patched_probe(dest, run_at, flags)
    with tempfile.TemporaryDirectory(prefix="velmo-probe-") as tmp:
        patched = os.path.join(tmp, "probe.bin")
        with open(patched, "wb") as f:
            f.write(image)
        if cpu:
            changes["cpu"] = cpu
        report = qemu_run.run_scenario(scenario, patched, timeout=TIMEOUT, **changes)
    return ProbeResult(report)


def run_probes(jobs: list[tuple]) -> list[ProbeResult]:
    """run_probe for several (scenario, cpu, dest, kwargs) jobs in parallel."""
    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(max_workers=min(len(jobs), os.cpu_count() or 1)) as pool:
        return list(pool.map(lambda j: run_probe(j[0], j[1], j[2], **(j[3] if len(j) > 3 else {})),
                             jobs))
