#!/usr/bin/env python3
"""Boot an image under qemu-system-arm on a named scenario and collect what it reported.

Library use:

    from qemu_run import run_scenario, scenario
    report = run_scenario("virt-a15", "build/target/tests/target/kernel/test_kernel.bin")
    report = run_scenario(scenario("versatilepb", cpu="arm1176"), image, timeout=30)
    report = run_scenario("virt-a15", loader, blobs=[(image, 0x40200000)])
    report.values["r1"], report.int("r2"), report.files["fdt.dtb"], report.describe()
    status = run_console("edk2-virt", image)  # the guest's serial port on this terminal

Every run happens in a fresh temporary directory (QEMU's working directory, where the
guest's semihosting file writes land), is bounded by a timeout after which QEMU and its
whole process group are killed, and sends semihosting output and the serial port to files
that the report keeps.

Guest protocol: semihosting lines of the form "VELMO key=value" (value = rest of the line)
become report.values; every file the guest creates in the working directory becomes
report.files[name].

CLI: python3 tools/qemu_run.py --scenario virt-a15 [--cpu X] [--timeout S] [--append TEXT]
     [--dtb F] [--initrd F] [--icount OPTS] [--place FILE@ADDR] [--keep] [-v] IMAGE
     (--list shows the scenarios; the exit status is 0 when the guest reported to its end)
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Callable, Iterable, Mapping, Sequence

QEMU = os.environ.get("VELMO_QEMU", "qemu-system-arm")
DEFAULT_TIMEOUT = 60.0

# Processor modes as the CPSR's low five bits hold them.
MODE_SVC = 0x13
MODE_HYP = 0x1a

# What r2 points at when the machine enters the image.
TREE_FDT = "fdt"      # a flattened device tree (address depends on machine and -m)
TREE_ATAGS = "atags"  # a classic tag list
TREE_NONE = "none"

REPORT_PREFIX = "VELMO "

U_BOOT_BIN = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"

# File names the runner itself uses inside the working directory.
SEMIHOSTING_LOG = "semihosting.log"
SERIAL_LOG = "serial.log"
QEMU_LOG = "qemu.log"
VARS_COPY = "efi-vars.fd"
FAT_DIR = "fat"
_RUNNER_FILES = {SEMIHOSTING_LOG, SERIAL_LOG, QEMU_LOG, VARS_COPY, FAT_DIR}


@dataclass(frozen=True)
class Entry:
    """How the machine's own boot code enters a raw image given with -kernel."""
    load: int              # address of the image's first byte
    r1: int                # machine number
    tree: str              # TREE_FDT, TREE_ATAGS or TREE_NONE
    r2: int | None = None  # fixed tree address, None where it depends on the machine's choice
    mode: int = MODE_SVC   # CPSR mode at entry
    ram_base: int = 0      # start of RAM (a wrapped kernel runs at ram_base + 0x8000)
    hyp_cpus: tuple[str, ...] = ()  # CPUs entered in HYP mode instead of MODE


@dataclass(frozen=True)
class Scenario:
    """One way of starting QEMU. Derive variants with scenario(name, **changes) or
    dataclasses.replace; every field is also accepted by run_scenario as an override."""
    name: str
    machine: str
    entry: Entry | None = None         # None where no fact is known (firmware boots)
    cpu: str | None = None
    memory: str = "256"
    bios: str | None = None            # -bios FILE
    pflash: tuple[str, ...] = ()       # read-only flash images, units 0, 1, ...
    efi_vars: str | None = None        # template copied fresh per run, next pflash unit
    append: str | None = None          # -append TEXT
    initrd: str | None = None          # -initrd FILE
    dtb: str | None = None             # -dtb FILE
    devices: tuple[str, ...] = ()      # each becomes -device SPEC
    drives: tuple[str, ...] = ()       # each becomes -drive SPEC
    fat_dir: str | None = None         # copied per run, attached as a virtio FAT disk
    blobs: tuple[tuple[str, int], ...] = ()  # (file, address): -device loader,force-raw=on
    icount: str | None = None          # e.g. "shift=4,sleep=off"
    nic: str | None = "none"           # -nic VALUE; None leaves QEMU's default network
    extra_args: tuple[str, ...] = ()

    @property
    def entry_mode(self) -> int | None:
        """The CPSR mode the image is entered in, given the CPU."""
        if self.entry is None:
            return None
        return MODE_HYP if self.cpu in self.entry.hyp_cpus else self.entry.mode


# CPUs that versatilepb enters in HYP mode: those with the virtualisation extensions.
_HYP_CPUS = ("cortex-a7", "cortex-a15", "max")

_VIRT = Entry(load=0x40010000, r1=0xffffffff, tree=TREE_FDT, ram_base=0x40000000)

SCENARIOS: dict[str, Scenario] = {s.name: s for s in (
    Scenario("virt-a15", "virt", _VIRT, cpu="cortex-a15"),
    Scenario("virt-a7", "virt", _VIRT, cpu="cortex-a7"),
    Scenario("virt-hyp", "virt,virtualization=on",
             dataclasses.replace(_VIRT, mode=MODE_HYP), cpu="cortex-a15"),
    Scenario("vexpress-a9", "vexpress-a9",
             Entry(load=0x60010000, r1=0x8e0, tree=TREE_ATAGS, r2=0x60000100,
                   ram_base=0x60000000), cpu="cortex-a9"),
    Scenario("versatilepb", "versatilepb",
             Entry(load=0x00010000, r1=0x183, tree=TREE_ATAGS, r2=0x100, hyp_cpus=_HYP_CPUS),
             cpu="arm926",
             memory="128"),
    Scenario("realview-eb-mpcore", "realview-eb-mpcore",
             Entry(load=0x00010000, r1=0x33b, tree=TREE_ATAGS, r2=0x100), cpu="arm11mpcore",
             memory="128"),
    # Firmware boots: the firmware, not QEMU, enters the image, so no entry facts here.
    Scenario("uboot-virt", "virt", cpu="cortex-a15", bios=U_BOOT_BIN),
    # With the virtualisation extensions on, U-Boot's UEFI starts images in HYP mode.
    Scenario("uboot-virt-hyp", "virt,virtualization=on", cpu="cortex-a15", bios=U_BOOT_BIN),
    Scenario("edk2-virt", "virt", cpu="cortex-a15", memory="1024",
             pflash=(EDK2_CODE,), efi_vars=EDK2_VARS),
)}

# The scenarios that boot a raw image directly (QEMU's own boot code enters it).
DIRECT_SCENARIOS = ("virt-a15", "virt-a7", "virt-hyp", "vexpress-a9", "versatilepb",
                    "realview-eb-mpcore")


def scenario(name: str | Scenario, **changes) -> Scenario:
    """The named scenario (or the scenario given) with fields changed, e.g.
    scenario("versatilepb", cpu="arm1176", append="console=ttyAMA0")."""
    if isinstance(name, Scenario):
        base = name
    else:
        try:
            base = SCENARIOS[name]
        except KeyError:
            known = ", ".join(SCENARIOS)
            raise KeyError(f"unknown scenario {name!r}; known: {known}") from None
    return dataclasses.replace(base, **_as_tuples(changes)) if changes else base


def _as_tuples(changes: dict) -> dict:
    out = dict(changes)
    for key in ("pflash", "devices", "drives", "extra_args"):
        if key in out and out[key] is not None and not isinstance(out[key], tuple):
            out[key] = tuple(out[key])
    if "blobs" in out and out["blobs"] is not None:
        out["blobs"] = tuple((str(f), int(a)) for f, a in out["blobs"])
    return out


@dataclass
class Report:
    scenario: Scenario
    command: list[str]
    exit_status: int | None           # None when killed at the timeout
    timed_out: bool
    values: dict[str, str]            # last value of each "VELMO key=value" line
    pairs: list[tuple[str, str]]      # every key/value in order (keys may repeat)
    files: dict[str, bytes]           # files the guest created in the working directory
    semihosting: str                  # the whole semihosting output
    serial: str                       # the serial port's output
    qemu_output: str                  # QEMU's own stdout and stderr
    workdir: str | None = None        # kept only when asked (keep_workdir=True)

    def int(self, key: str, default: int | None = None) -> int | None:
        """A reported value as an integer (hex with 0x, or decimal)."""
        if key not in self.values:
            return default
        return int(self.values[key], 0)

    def has(self, key: str) -> bool:
        return key in self.values

    @property
    def completed(self) -> bool:
        """The guest reached its final "end" report and QEMU exited with status 0."""
        return self.values.get("end") == "ok" and self.exit_status == 0 and not self.timed_out

    def describe(self, tail: int = 4000) -> str:
        """Everything worth seeing when a check fails."""
        def cut(text: str) -> str:
            return text if len(text) <= tail else "...\n" + text[-tail:]
        status = "timed out" if self.timed_out else f"exit status {self.exit_status}"
        parts = [
            f"scenario {self.scenario.name} ({status})",
            "command: " + " ".join(self.command),
            "values: " + ", ".join(f"{k}={v}" for k, v in self.values.items()),
            "files: " + ", ".join(f"{n} ({len(b)} bytes)" for n, b in self.files.items()),
            "--- semihosting ---", cut(self.semihosting),
            "--- serial ---", cut(self.serial),
            "--- qemu ---", cut(self.qemu_output),
        ]
        if self.workdir:
            parts.insert(1, f"workdir: {self.workdir}")
        return "\n".join(parts)


def parse_values(text: str) -> list[tuple[str, str]]:
    """The key/value pairs of the "VELMO key=value" lines of a semihosting log."""
    pairs = []
    for line in text.splitlines():
        if not line.startswith(REPORT_PREFIX):
            continue
        key, sep, value = line[len(REPORT_PREFIX):].partition("=")
        if sep and key:
            pairs.append((key.strip(), value.rstrip("\r")))
    return pairs


def build_command(sc: Scenario, kernel: str | None, workdir: str,
                  console: bool = False) -> list[str]:
    """The QEMU command line for a scenario; file copies it needs are made in workdir.
    Semihosting and the serial port go to files there, or, with CONSOLE, the serial port
    and the monitor share this process's terminal as -nographic has them (no
    semihosting: a kernel of the user's own does not speak it)."""
    cmd = [QEMU, "-M", sc.machine]
    if sc.cpu:
        cmd += ["-cpu", sc.cpu]
    cmd += ["-m", sc.memory]
    if console:
        cmd += ["-nographic"]
    else:
        cmd += ["-display", "none", "-monitor", "none",
                "-chardev", f"file,id=s0,path={os.path.join(workdir, SEMIHOSTING_LOG)}",
                "-semihosting-config", "enable=on,target=native,chardev=s0",
                "-serial", f"file:{os.path.join(workdir, SERIAL_LOG)}"]
    if sc.nic is not None:
        cmd += ["-nic", sc.nic]
    if sc.bios:
        cmd += ["-bios", sc.bios]
    unit = 0
    for image in sc.pflash:
        cmd += ["-drive", f"if=pflash,format=raw,unit={unit},readonly=on,file={image}"]
        unit += 1
    if sc.efi_vars:
        copy = os.path.join(workdir, VARS_COPY)
        shutil.copyfile(sc.efi_vars, copy)
        cmd += ["-drive", f"if=pflash,format=raw,unit={unit},file={copy}"]
    if kernel:
        cmd += ["-kernel", os.path.abspath(kernel)]
    if sc.append is not None:
        cmd += ["-append", sc.append]
    if sc.initrd:
        cmd += ["-initrd", os.path.abspath(sc.initrd)]
    if sc.dtb:
        cmd += ["-dtb", os.path.abspath(sc.dtb)]
    for path, addr in sc.blobs:
        cmd += ["-device", f"loader,file={os.path.abspath(path)},addr={addr:#x},force-raw=on"]
    if sc.fat_dir:
        copy = os.path.join(workdir, FAT_DIR)
        shutil.copytree(sc.fat_dir, copy)
        cmd += ["-drive", f"file=fat:rw:{copy},format=raw,if=virtio"]
    for drive in sc.drives:
        cmd += ["-drive", drive]
    for device in sc.devices:
        cmd += ["-device", device]
    if sc.icount:
        cmd += ["-icount", sc.icount]
    cmd += list(sc.extra_args)
    return cmd


def _read_text(path: str) -> str:
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return ""


def _qemu_env() -> dict[str, str]:
    env = dict(os.environ)
    env["QEMU_AUDIO_DRV"] = "none"  # boards with sound would otherwise probe the host's
    return env


def _kill_group(proc: subprocess.Popen) -> None:
    """Kills QEMU and whatever it started in its own session (only while it still runs:
    after it was reaped its id may belong to someone else)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def _snapshot(workdir: str) -> dict[str, tuple[int, int]]:
    out = {}
    for name in os.listdir(workdir):
        st = os.stat(os.path.join(workdir, name))
        out[name] = (st.st_mtime_ns, st.st_size)
    return out


# Under a busy host the firmware now and then stalls before it starts any image (serial
# shows its banner and nothing more). Such a run is tried once more; a run in which the
# image's own stub has spoken is never repeated, so a hang of ours still fails.
FIRMWARE_STALL_RETRIES = 1
STUB_MARKER = "EFI stub"


def run_scenario(sc: Scenario | str, kernel: str | None = None, **kwargs) -> Report:
    """Boot KERNEL on a scenario: see _run_once. A firmware scenario whose run timed out
    before the image's stub wrote anything is run once more."""
    sc = scenario(sc, **{k: v for k, v in kwargs.items() if k not in _RUN_OPTIONS})
    options = {k: v for k, v in kwargs.items() if k in _RUN_OPTIONS}
    report = _run_once(sc, kernel, **options)
    retries = FIRMWARE_STALL_RETRIES if (sc.pflash or sc.bios) else 0
    while retries and report.timed_out and STUB_MARKER not in report.serial:
        retries -= 1
        report = _run_once(sc, kernel, **options)
    return report


_RUN_OPTIONS = ("timeout", "keep_workdir", "stage", "setup", "cleanup")


def _run_once(sc: Scenario | str, kernel: str | None = None, *,
              timeout: float = DEFAULT_TIMEOUT, keep_workdir: bool = False,
              stage: Mapping[str, str | bytes] | None = None,
              setup: Callable[[str], Sequence[str]] | None = None,
              cleanup: Callable[[str], None] | None = None, **changes) -> Report:
    """Boot KERNEL (given as -kernel; may be None for firmware that boots from a disk) on a
    scenario (a Scenario or its name) with fields changed by CHANGES, in a fresh working
    directory, and return the report. QEMU and its process group are killed after TIMEOUT
    seconds.

    STAGE puts files (name -> path or bytes) into the working directory first. SETUP, when
    given, is called with the working directory just before QEMU starts and returns extra
    QEMU arguments (e.g. after starting a TPM emulator there); CLEANUP is called with it
    after QEMU has ended, whatever happened."""
    sc = scenario(sc, **changes)
    workdir = tempfile.mkdtemp(prefix=f"velmo-{sc.name}-")
    set_up = False
    try:
        for name, content in (stage or {}).items():
            target = os.path.join(workdir, name)
            if isinstance(content, bytes):
                with open(target, "wb") as f:
                    f.write(content)
            else:
                shutil.copyfile(content, target)
        cmd = build_command(sc, kernel, workdir)
        if setup:
            set_up = True
            cmd += list(setup(workdir))
        before = _snapshot(workdir)
        timed_out = False
        with open(os.path.join(workdir, QEMU_LOG), "wb") as log:
            proc = subprocess.Popen(cmd, cwd=workdir, stdin=subprocess.DEVNULL, stdout=log,
                                    stderr=subprocess.STDOUT, start_new_session=True,
                                    env=_qemu_env())
            try:
                status = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                status = None
                _kill_group(proc)
            except BaseException:
                _kill_group(proc)
                raise
        semihosting = _read_text(os.path.join(workdir, SEMIHOSTING_LOG))
        files = {}
        for name, stamp in sorted(_snapshot(workdir).items()):
            path = os.path.join(workdir, name)
            if name in _RUNNER_FILES or before.get(name) == stamp or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                files[name] = f.read()
        pairs = parse_values(semihosting)
        return Report(
            scenario=sc, command=cmd, exit_status=status, timed_out=timed_out,
            values=dict(pairs), pairs=pairs, files=files, semihosting=semihosting,
            serial=_read_text(os.path.join(workdir, SERIAL_LOG)),
            qemu_output=_read_text(os.path.join(workdir, QEMU_LOG)),
            workdir=workdir if keep_workdir else None)
    finally:
        if set_up and cleanup:
            cleanup(workdir)
        if not keep_workdir:
            shutil.rmtree(workdir, ignore_errors=True)


# How the user leaves a console run: QEMU's escape on the shared terminal.
CONSOLE_QUIT_KEYS = "Ctrl-A X"
# A console QEMU told to stop has this long to restore the terminal itself.
CONSOLE_STOP_GRACE = 5.0


def run_console(sc: Scenario | str, kernel: str | None, *,
                timeout: float | None = None) -> int | None:
    """Boot KERNEL on a scenario with its serial port live on this process's terminal
    (stdin and stdout) and QEMU's monitor muxed there, until the guest powers off or the
    user quits with CONSOLE_QUIT_KEYS; after TIMEOUT seconds, when given, QEMU is told to
    stop. Returns QEMU's exit status, or None when it was stopped at the timeout. The
    terminal's settings are put back as they were, however QEMU ended."""
    sc = scenario(sc)
    workdir = tempfile.mkdtemp(prefix=f"velmo-{sc.name}-")
    saved = _terminal_settings()
    try:
        cmd = build_command(sc, kernel, workdir, console=True)
        # QEMU stays in our process group: it must be in the terminal's foreground to
        # read the keyboard. On a terminal Ctrl-C is a key for the guest; where it is a
        # signal (stdin not a terminal) it reaches QEMU too and ends it: we wait for that.
        proc = subprocess.Popen(cmd, cwd=workdir, env=_qemu_env())
        interrupt = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            return proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        finally:
            _stop_console(proc)
            signal.signal(signal.SIGINT, interrupt)
    finally:
        _restore_terminal(saved)
        shutil.rmtree(workdir, ignore_errors=True)


def _terminal_settings() -> list | None:
    try:
        return termios.tcgetattr(sys.stdin.fileno())
    except (termios.error, OSError, ValueError):
        return None  # not a terminal: nothing to restore


def _restore_terminal(saved: list | None) -> None:
    if saved is not None:
        try:
            termios.tcsetattr(sys.stdin.fileno(), termios.TCSADRAIN, saved)
        except (termios.error, OSError, ValueError):
            pass


def _stop_console(proc: subprocess.Popen) -> None:
    """Ends a console QEMU that still runs: SIGTERM lets it restore the terminal, SIGKILL
    follows after CONSOLE_STOP_GRACE."""
    if proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=CONSOLE_STOP_GRACE)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def run_many(jobs: Iterable[tuple], max_workers: int | None = None) -> list[Report]:
    """Runs several (scenario, kernel[, kwargs]) jobs in parallel threads; reports in order."""
    jobs = list(jobs)

    def one(job):
        sc, kernel, *rest = job
        return run_scenario(sc, kernel, **(rest[0] if rest else {}))

    workers = max_workers or min(len(jobs), os.cpu_count() or 1) or 1
    with ThreadPoolExecutor(max_workers=workers) as pool:
        return list(pool.map(one, jobs))


def format_report(report: Report) -> str:
    status = "timed out" if report.timed_out else f"exit status {report.exit_status}"
    lines = [f"scenario {report.scenario.name}: {status}"]
    lines += [f"  {k} = {v}" for k, v in report.values.items()]
    lines += [f"  file {n}: {len(b)} bytes" for n, b in report.files.items()]
    if report.workdir:
        lines.append(f"  workdir {report.workdir}")
    return "\n".join(lines)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("image", nargs="?", help="file given to QEMU as -kernel")
    parser.add_argument("--scenario", default="virt-a15")
    parser.add_argument("--cpu")
    parser.add_argument("--machine", help="-M value in place of the scenario's")
    parser.add_argument("--memory", help="-m value in place of the scenario's")
    parser.add_argument("--append")
    parser.add_argument("--initrd")
    parser.add_argument("--dtb")
    parser.add_argument("--icount", help='e.g. "shift=4,sleep=off"')
    parser.add_argument("--device", action="append", default=[], help="-device SPEC")
    parser.add_argument("--place", action="append", default=[], metavar="FILE@ADDR",
                        help="put FILE at ADDR with QEMU's generic loader")
    parser.add_argument("--timeout", type=float, default=DEFAULT_TIMEOUT)
    parser.add_argument("--keep", action="store_true", help="keep the working directory")
    parser.add_argument("--verbose", "-v", action="store_true",
                        help="also print the semihosting, serial and QEMU output")
    parser.add_argument("--list", action="store_true", help="list the scenarios")
    args = parser.parse_args(argv)
    if args.list:
        for sc in SCENARIOS.values():
            facts = ""
            if sc.entry:
                e = sc.entry
                facts = (f"load {e.load:#x} r1 {e.r1:#x} r2 "
                         f"{'%#x ' % e.r2 if e.r2 is not None else ''}{e.tree} "
                         f"mode {sc.entry_mode:#x}")
            print(f"{sc.name:20} -M {sc.machine} -cpu {sc.cpu}  {facts}")
        return 0
    if not args.image:
        parser.error("an image is needed")
    changes = {k: getattr(args, k) for k in ("cpu", "machine", "memory", "append", "initrd",
                                               "dtb", "icount") if getattr(args, k) is not None}
    if args.device:
        changes["devices"] = tuple(args.device)
    if args.place:
        changes["blobs"] = tuple((f, int(a, 0)) for f, a in (p.rsplit("@", 1) for p in args.place))
    report = run_scenario(args.scenario, args.image, timeout=args.timeout,
                          keep_workdir=args.keep, **changes)
    print(report.describe() if args.verbose else format_report(report))
    return 0 if report.completed else 1


if __name__ == "__main__":
    sys.exit(main())
