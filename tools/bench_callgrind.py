#!/usr/bin/env python3
"""Host instruction counts of one decode under valgrind's callgrind (deterministic):
our decoder (xz_dec_run and what it calls) and liblzma's buffer decoder on the same
stream, per output byte, for each corpus of tools/bench_corpus.py, and the profile of
ours by function. The runs go side by side (counts do not depend on load).

Usage: bench_callgrind.py XZ_COUNT --corpus DIR [--figures FILE] [--profile-lines N]
The figures file gets "CORPUS host_instr_ours N" and "CORPUS host_instr_liblzma N".
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ENTRY = {"velmo": "xz_dec_run", "liblzma": "lzma_stream_buffer_decode"}
FIGURE = {"velmo": "host_instr_ours", "liblzma": "host_instr_liblzma"}


def count(tool, stream, which, workdir):
    out = os.path.join(workdir, f"callgrind.{os.path.basename(stream)}.{which}")
    run = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                          f"--toggle-collect={ENTRY[which]}", tool, stream, which],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         timeout=3600)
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
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("tool", help="the xz_count program")
    p.add_argument("--corpus", required=True, help="directory of tools/bench_corpus.py")
    p.add_argument("--figures", help="figures file to append to")
    p.add_argument("--profile-lines", type=int, default=8)
    args = p.parse_args()
    with open(os.path.join(args.corpus, "corpora")) as f:
        names = f.read().split()
    jobs = [(n, w) for n in names for w in ENTRY]
    with tempfile.TemporaryDirectory() as tmp, ThreadPoolExecutor(len(jobs)) as pool:
        done = pool.map(lambda j: count(args.tool, os.path.join(args.corpus, j[0] + ".xz"),
                                        j[1], tmp), jobs)
        results = dict(zip(jobs, done))
    figures = []
    for name in names:
        for which in ENTRY:
            size, total, _ = results[(name, which)]
            print(f"host callgrind {name} {which}: {total} instructions for {size} bytes = "
                  f"{total / size:.2f} instr/byte")
            figures.append(f"{name} {FIGURE[which]} {total / size:.2f}")
        size, _, profile = results[(name, "velmo")]
        print(f"profile of velmo on {name} (instr/byte, function):")
        for ir, function in profile[:args.profile_lines]:
            print(f"  {ir / size:7.2f}  {function}")
    if args.figures:
        with open(args.figures, "a") as f:
            f.write("".join(line + "\n" for line in figures))
    return 0


if __name__ == "__main__":
    sys.exit(main())
