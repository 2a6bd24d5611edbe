#!/usr/bin/env python3
"""Host instruction counts of one decode under valgrind's callgrind (deterministic):
our decoder (xz_dec_run and what it calls) and liblzma's buffer decoder on the same
stream, per output byte, and the profile of ours by function.

Usage: bench_callgrind.py XZ_COUNT CORPUS.xz [PROFILE_LINES]
"""
import os
import re
import subprocess
import sys
import tempfile

ENTRY = {"velmo": "xz_dec_run", "liblzma": "lzma_stream_buffer_decode"}


def count(tool, stream, which, workdir):
    out = os.path.join(workdir, f"callgrind.{which}")
    run = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                          f"--toggle-collect={ENTRY[which]}", tool, stream, which],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         timeout=1800)
    if run.returncode != 0:
        raise SystemExit(f"{which}: xz_count failed\n{run.stderr}")
    size = int(run.stdout.split()[0])
    annotate = subprocess.run(["callgrind_annotate", "--inclusive=no", out],
                              stdout=subprocess.PIPE, text=True, check=True).stdout
    total = int(re.search(r"^\s*([\d,]+).*PROGRAM TOTALS", annotate, re.M).group(1)
                .replace(",", ""))
    profile = []
    for line in annotate.splitlines():
        m = re.match(r"^\s*([\d,]+)\s+\(\s*([\d.]+)%\)\s+(.+)$", line)
        if m and "PROGRAM TOTALS" not in line:
            profile.append((int(m.group(1).replace(",", "")), m.group(3)))
    return size, total, profile


def main():
    tool, stream = sys.argv[1], sys.argv[2]
    lines = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    with tempfile.TemporaryDirectory() as tmp:
        results = {w: count(tool, stream, w, tmp) for w in ("velmo", "liblzma")}
    for which, (size, total, profile) in results.items():
        print(f"host callgrind {which}: {total} instructions for {size} bytes = "
              f"{total / size:.2f} instr/byte")
    size, total, profile = results["velmo"]
    print("profile of velmo (instr/byte, function):")
    for ir, name in profile[:lines]:
        print(f"  {ir / size:7.2f}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
