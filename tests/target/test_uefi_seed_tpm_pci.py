"""The random seed, the TPM event log copy and PCI DMA quiescing under EDK2, as the test
kernel finds them after the hand-off: the seed record among the configuration tables
with -device virtio-rng-pci (and none without an RNG), the log copy with a TPM 2.0
emulator (swtpm, started per run and stopped by its pid), and the bus-master bit of a
PCI Express root port with a device behind it, read by the kernel through ECAM: clear
with "efi=disable_early_pci_dma", set without."""

from __future__ import annotations

import os
import signal
import struct
import subprocess
import time
import unittest

import harness
from harness import run_many, scenario

TIMEOUT = 90

ROOT_PORT = "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,slot=1"
RNG = "virtio-rng-pci"
RNG_BEHIND_PORT = "virtio-rng-pci,bus=rp1"

PCI_CLASS_BRIDGE = 0x0604
PCI_COMMAND_BUS_MASTER = 0x0004

SEED_FRESH_BYTES = 32
EV_NO_ACTION = 3
SPEC_ID_SIGNATURE = b"Spec ID Event03\0"
TPM_LOG_FORMAT_TCG_2 = 2


def efi_image() -> str:
    return harness.target_file("tests", "target", "loader", "velmo_test_image.bin")


# ---- swtpm, one per run, in the run's working directory --------------------------------

SWTPM_WAIT = 20.0  # seconds for the daemon's socket and pid file to appear


def _tpm_dir(workdir: str) -> str:
    return os.path.join(os.path.abspath(workdir), "tpm")


def _wait_for(paths: list[str], seconds: float) -> bool:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if all(os.path.exists(p) for p in paths):
            return True
        time.sleep(0.05)
    return all(os.path.exists(p) for p in paths)


def start_swtpm(workdir: str) -> list[str]:
    """Starts a TPM 2.0 emulator with its state in WORKDIR/tpm; returns QEMU's arguments."""
    state = _tpm_dir(workdir)
    os.makedirs(state)
    sock = os.path.join(state, "sock")
    pid = os.path.join(state, "pid")
    subprocess.run(["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={state}",
                    "--ctrl", f"type=unixio,path={sock}", "--daemon", "--pid", f"file={pid}"],
                   check=True, timeout=30, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not _wait_for([sock, pid], SWTPM_WAIT):
        stop_swtpm(workdir)
        raise RuntimeError("swtpm did not come up")
    return ["-chardev", f"socket,id=chrtpm,path={sock}",
            "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
            "-device", "tpm-tis-device,tpmdev=tpm0"]


def stop_swtpm(workdir: str) -> None:
    """Stops the emulator that start_swtpm started, by the pid it wrote."""
    pid_file = os.path.join(_tpm_dir(workdir), "pid")
    if not _wait_for([pid_file], 2.0):
        return
    with open(pid_file) as f:
        pid = int(f.read().strip())
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        end = time.monotonic() + 5.0
        while time.monotonic() < end:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)


# ---- The firmware's structures as the kernel dumped them -------------------------------

def u32(data: bytes, at: int) -> int:
    return struct.unpack_from("<I", data, at)[0]


def tcg2_event_ends(log: bytes) -> list[int]:
    """Offsets at which the events of a TCG 2 log end: the header event (TCG_PCR_EVENT
    carrying its Spec ID event), then each TCG_PCR_EVENT2 sized by the header's list.
    Raises AssertionError where the log does not parse."""
    if len(log) < 32:
        raise AssertionError(f"log of {len(log)} bytes has no header event")
    pcr, kind = u32(log, 0), u32(log, 4)
    digest, data_size = log[8:28], u32(log, 28)
    data = log[32:32 + data_size]
    if (pcr, kind, digest) != (0, EV_NO_ACTION, bytes(20)) or data[:16] != SPEC_ID_SIGNATURE:
        raise AssertionError(f"first event is not a Spec ID header: {log[:48].hex()}")
    count = u32(data, 24)
    sizes = dict(struct.unpack_from("<HH", data, 28 + 4 * j) for j in range(count))
    ends = [32 + data_size]
    pos = ends[0]
    while pos < len(log):
        if pos + 12 > len(log) or u32(log, pos + 8) != count:
            raise AssertionError(f"event at {pos} does not parse")
        at = pos + 12
        for _ in range(count):
            algorithm = struct.unpack_from("<H", log, at)[0]
            if algorithm not in sizes:
                raise AssertionError(f"event at {pos}: algorithm {algorithm:#x} not listed")
            at += 2 + sizes[algorithm]
        if at + 4 > len(log):
            raise AssertionError(f"event at {pos} runs past the log")
        pos = at + 4 + u32(log, at)
        ends.append(pos)
    return ends


def pci_functions(report) -> dict[tuple[int, int, int], tuple[int, int]]:
    """(bus, device, function) -> (class word, command register) as the kernel read them."""
    out = {}
    for key, value in report.pairs:
        if key.startswith("pci."):
            b, d, f = (int(x) for x in key[4:].split("."))
            word = int(value, 0)
            out[(b, d, f)] = (word >> 16, word & 0xffff)
    return out


class SeedTpmPciUnderEdk2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        image = efi_image()
        base = scenario("edk2-virt")
        bridged = (ROOT_PORT, RNG_BEHIND_PORT)
        runs = {
            "plain": ({"append": "console=ttyAMA0"}, {}),
            "rng": ({"append": "console=ttyAMA0", "devices": (RNG,)}, {}),
            "tpm": ({"append": "console=ttyAMA0"}, {"setup": start_swtpm, "cleanup": stop_swtpm}),
            "bridge": ({"append": "console=ttyAMA0", "devices": bridged}, {}),
            "quiesce": ({"append": "console=ttyAMA0 efi=disable_early_pci_dma",
                         "devices": bridged}, {}),
        }
        jobs = []
        for changes, hooks in runs.values():
            jobs.append((scenario(base, **changes), image, {"timeout": TIMEOUT, **hooks}))
        cls.reports = dict(zip(runs, run_many(jobs)))

    def report(self, run: str):
        report = self.reports[run]
        harness.assert_completed(self, report)
        return report

    def seed(self, run: str) -> bytes:
        report = self.report(run)
        self.assertNotEqual(report.values.get("seed_record", "none"), "none", report.describe())
        return report.files["seed_record.bin"]

    def test_seed_record_comes_from_the_rng(self):
        seeds = []
        for run in ("rng", "bridge"):
            with self.subTest(run=run):
                record = self.seed(run)
                # No loader before the stub left a seed: the fresh bytes alone.
                self.assertEqual(u32(record, 0), SEED_FRESH_BYTES)
                self.assertEqual(len(record), 4 + SEED_FRESH_BYTES)
                self.assertNotEqual(record[4:], bytes(SEED_FRESH_BYTES))
                seeds.append(record[4:])
        self.assertNotEqual(seeds[0], seeds[1], "two boots gave the same seed")

    def test_no_rng_no_seed_record(self):
        for run in ("plain", "tpm"):
            with self.subTest(run=run):
                report = self.report(run)
                self.assertEqual(report.values.get("seed_record"), "none", report.describe())
                self.assertNotIn("seed_record.bin", report.files)

    def test_tpm_log_copy_holds_whole_events(self):
        report = self.report("tpm")
        self.assertNotEqual(report.values.get("tpm_log_copy", "none"), "none", report.describe())
        copy = report.files["tpm_log_copy.bin"]
        log_size, final_size, log_format = u32(copy, 0), u32(copy, 4), copy[8]
        self.assertEqual(log_format, TPM_LOG_FORMAT_TCG_2)
        self.assertEqual(len(copy), 12 + log_size)
        log = copy[9:9 + log_size]
        ends = tcg2_event_ends(log)
        self.assertEqual(ends[-1], log_size, f"event ends {ends}")
        self.assertGreater(len(ends), 1, "no event after the header")
        self.assertEqual(copy[9 + log_size:], bytes(3))
        self.assertLess(final_size, 1 << 20)

    def test_no_tpm_no_log_copy(self):
        report = self.report("plain")
        self.assertEqual(report.values.get("tpm_log_copy"), "none", report.describe())

    def bridge_and_behind(self, run: str) -> tuple[dict, dict]:
        """Command registers of the bridges and of the functions on buses behind them."""
        report = self.report(run)
        functions = pci_functions(report)
        bridges = {loc: cmd for loc, (cls, cmd) in functions.items() if cls == PCI_CLASS_BRIDGE}
        behind = {loc: cmd for loc, (cls, cmd) in functions.items() if loc[0] != 0}
        self.assertTrue(bridges, "no PCI-to-PCI bridge seen\n" + report.describe())
        self.assertTrue(behind, "no device behind the bridge\n" + report.describe())
        return bridges, behind

    def test_bus_mastering_stopped_only_when_asked(self):
        for run, expected in (("bridge", PCI_COMMAND_BUS_MASTER), ("quiesce", 0)):
            with self.subTest(run=run):
                bridges, behind = self.bridge_and_behind(run)
                for loc, command in bridges.items():
                    self.assertEqual(command & PCI_COMMAND_BUS_MASTER, expected,
                                     f"bridge {loc} command {command:#06x}")
                # The device behind the bridge is on bus 1: its driver was disconnected,
                # and a stopped driver leaves no bus mastering on.
                for loc, command in behind.items():
                    self.assertEqual(command & PCI_COMMAND_BUS_MASTER, expected,
                                     f"device {loc} command {command:#06x}")

    def test_quiescing_touches_only_the_bus_master_bit_of_bridges(self):
        before, _ = self.bridge_and_behind("bridge")
        after, _ = self.bridge_and_behind("quiesce")
        self.assertEqual(before.keys(), after.keys())
        for loc in before:
            self.assertEqual(after[loc], before[loc] & ~PCI_COMMAND_BUS_MASTER, f"bridge {loc}")


if __name__ == "__main__":
    unittest.main()
