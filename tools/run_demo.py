#!/usr/bin/env python3
"""`make run`: boot a kernel under QEMU (virt, Cortex-A15) and show what it reported.

The bundled test kernel (or --kernel FILE) is first wrapped into a boot image with
tools/mkimage; QEMU then boots that image."""

import argparse
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_run import format_report, run_scenario  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TEST_KERNEL = os.path.join("tests", "target", "kernel", "test_kernel.bin")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--target-build", default=os.path.join(ROOT, "build", "target"))
    parser.add_argument("--kernel", help="a raw kernel image instead of the test kernel")
    parser.add_argument("--scenario", default="virt-a15")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--verbose", "-v", action="store_true",
                        help="also show the semihosting, serial and QEMU output")
    args = parser.parse_args()

    kernel = args.kernel or os.path.join(args.target_build, TEST_KERNEL)
    if not os.path.isfile(kernel):
        print(f"run_demo: {kernel} not found (make target builds the test kernel)",
              file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="velmo-run-") as tmp:
        image = os.path.join(tmp, "velmo.img")
        wrap = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "mkimage"),
                               "--target-build", args.target_build, kernel, image])
        if wrap.returncode != 0:
            return 1
        print(f"Booting {kernel}, wrapped by mkimage, on {args.scenario}")
        report = run_scenario(args.scenario, image, timeout=args.timeout)
    print(report.describe() if args.verbose or not report.completed else format_report(report))
    if args.kernel:
        # Another kernel need not speak the test kernel's report protocol and may well
        # run until the timeout: only a QEMU that failed by itself is an error.
        return 0 if report.timed_out or report.exit_status == 0 else 1
    return 0 if report.completed else 1


if __name__ == "__main__":
    sys.exit(main())
