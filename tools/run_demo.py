#!/usr/bin/env python3
"""`make run`: wrap a kernel into a boot image with tools/mkimage and boot it under QEMU
(virt, Cortex-A15) on one of two roads.

The bundled test kernel's report is shown when its run ends. A kernel of the user's own
(--kernel FILE) gets the terminal instead: its serial console is live there until it
powers off or the user quits, with no timeout unless one is given.

Roads: "bootloader" (the default), QEMU's own loader enters the image at its first byte as
a boot loader does; "uefi", EDK2 (AAVMF32) starts it as an EFI application. --append and
--initrd go to QEMU on both: its loader writes them into the device tree it makes, EDK2
hands them to the image as its load options and through Load File 2."""

import argparse
import math
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_run import (  # noqa: E402
    CONSOLE_QUIT_KEYS, DEFAULT_TIMEOUT, format_report, run_console, run_scenario, scenario)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEST_KERNEL = os.path.join("tests", "target", "kernel", "test_kernel.bin")

# Road name -> the runner's scenario that takes it.
ROADS = {
    "bootloader": "virt-a15",
    "uefi": "edk2-virt",
}
DEFAULT_ROAD = "bootloader"


def seconds(text: str | None) -> float | None:
    """TEXT as a positive number of seconds; None when it is not one (or not given)."""
    try:
        value = float(text)
    except (TypeError, ValueError):
        return None
    return value if math.isfinite(value) and value > 0 else None


def file_error(what: str, path: str, may_be_empty: bool) -> str | None:
    """Why PATH cannot serve as WHAT, or None when it can."""
    if not os.path.exists(path):
        return f"{what} {path}: no such file"
    if not os.path.isfile(path):
        return f"{what} {path} is not a file"
    if not may_be_empty and os.path.getsize(path) == 0:
        return f"{what} {path} is empty"
    return None


def input_errors(args: argparse.Namespace) -> list[str]:
    errors = []
    if args.road not in ROADS:
        errors.append(f"unknown road {args.road!r}: the roads are " + ", ".join(ROADS))
    if args.kernel is not None:
        errors.append(file_error("kernel", args.kernel, may_be_empty=False))
    if args.initrd is not None:
        errors.append(file_error("initrd", args.initrd, may_be_empty=True))
    if args.timeout is not None and seconds(args.timeout) is None:
        errors.append(f"timeout {args.timeout!r} is not a positive number of seconds")
    return [e for e in errors if e]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--target-build", default=os.path.join(ROOT, "build", "target"))
    parser.add_argument("--kernel", help="a raw kernel image instead of the test kernel")
    parser.add_argument("--road", default=DEFAULT_ROAD, help=" or ".join(ROADS))
    parser.add_argument("--append", help="the kernel command line")
    parser.add_argument("--initrd", help="an initial RAM disk")
    parser.add_argument("--timeout",
                        help=f"stop after this many seconds (test kernel: {DEFAULT_TIMEOUT:g}; "
                             "another kernel: none)")
    parser.add_argument("--verbose", "-v", action="store_true",
                        help="also show the test kernel's semihosting, serial and QEMU output")
    args = parser.parse_args()

    errors = input_errors(args)
    for error in errors:
        print(f"run_demo: {error}", file=sys.stderr)
    if errors:
        return 2
    kernel = args.kernel or os.path.join(args.target_build, TEST_KERNEL)
    if not os.path.isfile(kernel):
        print(f"run_demo: {kernel} not found (make target builds the test kernel)",
              file=sys.stderr)
        return 1
    timeout = seconds(args.timeout)
    sc = scenario(ROADS[args.road], append=args.append, initrd=args.initrd)
    with tempfile.TemporaryDirectory(prefix="velmo-run-") as tmp:
        image = os.path.join(tmp, "velmo.img")
        wrap = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "mkimage"),
                               "--target-build", args.target_build, kernel, image])
        if wrap.returncode != 0:
            return 1
        booting = f"Booting {kernel}, wrapped by mkimage, on the {args.road} road ({sc.name})"
        if args.kernel:
            print(f"{booting}: its serial console is this terminal; quit with "
                  f"{CONSOLE_QUIT_KEYS}", flush=True)
            return console_outcome(run_console(sc, image, timeout=timeout), timeout)
        print(booting, flush=True)
        report = run_scenario(sc, image, timeout=timeout or DEFAULT_TIMEOUT)
    print(report.describe() if args.verbose or not report.completed else format_report(report))
    return 0 if report.completed else 1


def console_outcome(status: int | None, timeout: float | None) -> int:
    """A console run ends well when the kernel powered off, the user quit or the timeout
    asked for came; only a QEMU that failed by itself is an error."""
    if status is None:
        print(f"\nrun_demo: stopped after the timeout of {timeout:g} s", file=sys.stderr)
        return 0
    if status != 0:
        print(f"\nrun_demo: QEMU ended with status {status}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
