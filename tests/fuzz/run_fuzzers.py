#!/usr/bin/env python3
"""Runs the fuzz targets of a fuzz build (tests/fuzz configured with clang++).

Short (CI):  run_fuzzers.py --build DIR --runs N
    every target replays its regression inputs, then runs N inputs starting from its
    seed corpus, in a scratch corpus; any crash, leak, timeout or sanitizer report fails.
Long (make fuzz):  run_fuzzers.py --build DIR --seconds S [--workers W]
    every target fuzzes for S seconds with W processes into DIR/corpus/<target>, which
    grows from run to run; crashes land in DIR/artifacts/<target>/.
Ends with a line 'N passed, N failed'."""

import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# Per input: well above the slowest target's worst case on the seeds.
INPUT_TIMEOUT = 25
RSS_LIMIT_MB = 4096


def targets(build):
    with open(os.path.join(build, "targets.txt")) as f:
        return [line.strip() for line in f if line.strip()]


def corpus_dirs(build, target):
    dirs = []
    for d in (os.path.join(HERE, "regressions", target), os.path.join(build, "seeds", target)):
        if os.path.isdir(d) and os.listdir(d):
            dirs.append(d)
    return dirs


def replay(build, target):
    """Every regression input once, as plain inputs (no mutation)."""
    d = os.path.join(HERE, "regressions", target)
    files = sorted(os.path.join(d, f) for f in os.listdir(d)) if os.path.isdir(d) else []
    if not files:
        return 0, ""
    p = subprocess.run([os.path.join(build, target), "-timeout=%d" % INPUT_TIMEOUT] + files,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                       timeout=600)
    return p.returncode, p.stdout


def short_run(build, target, runs):
    code, log = replay(build, target)
    if code != 0:
        return target, code, log
    artifacts = os.path.join(build, "smoke-artifacts", target)
    os.makedirs(artifacts, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        cmd = [os.path.join(build, target), "-runs=%d" % runs, "-seed=1",
               "-timeout=%d" % INPUT_TIMEOUT, "-rss_limit_mb=%d" % RSS_LIMIT_MB,
               "-max_len=16384", "-detect_leaks=1", "-artifact_prefix=%s/" % artifacts,
               scratch] + corpus_dirs(build, target)
        p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                           timeout=900)
        return target, p.returncode, p.stdout


def long_run(build, target, seconds, workers):
    corpus = os.path.join(build, "corpus", target)
    artifacts = os.path.join(build, "artifacts", target)
    os.makedirs(corpus, exist_ok=True)
    os.makedirs(artifacts, exist_ok=True)
    log_dir = os.path.join(build, "logs", target)
    shutil.rmtree(log_dir, ignore_errors=True)
    os.makedirs(log_dir)
    cmd = [os.path.join(build, target), "-max_total_time=%d" % seconds,
           "-timeout=%d" % INPUT_TIMEOUT, "-rss_limit_mb=%d" % RSS_LIMIT_MB,
           "-max_len=16384", "-print_final_stats=1", "-artifact_prefix=%s/" % artifacts,
           "-jobs=%d" % workers, "-workers=%d" % workers, corpus] + corpus_dirs(build, target)
    p = subprocess.run(cmd, cwd=log_dir, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True, timeout=seconds + 900)
    logs = ""
    executions = 0
    for name in sorted(os.listdir(log_dir)):
        with open(os.path.join(log_dir, name), errors="replace") as f:
            text = f.read()
        logs += text
        m = re.findall(r"stat::number_of_executed_units:\s*(\d+)", text)
        if m:
            executions += int(m[-1])
    crashed = bool(re.search(r"ERROR: (AddressSanitizer|libFuzzer|UndefinedBehavior)|"
                             r"runtime error:|SUMMARY:", logs)) or bool(os.listdir(artifacts))
    code = p.returncode if p.returncode != 0 else (1 if crashed else 0)
    return target, code, "%s: %d executions\n%s" % (target, executions, logs[-4000:] if code else "")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, help="inputs per target (short run)")
    parser.add_argument("--seconds", type=int, help="seconds per target (long run)")
    parser.add_argument("--workers", type=int, default=2, help="processes per target (long run)")
    parser.add_argument("--jobs", type=int, default=4, help="targets at once")
    parser.add_argument("--only", nargs="*", help="these targets only")
    args = parser.parse_args()
    if not args.runs and not args.seconds:
        parser.error("give --runs or --seconds")
    args.build = os.path.abspath(args.build)  # long runs work in a directory of their own
    chosen = [t for t in targets(args.build) if not args.only or t in args.only]

    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        if args.runs:
            futures = [pool.submit(short_run, args.build, t, args.runs) for t in chosen]
        else:
            futures = [pool.submit(long_run, args.build, t, args.seconds, args.workers)
                       for t in chosen]
        for future in concurrent.futures.as_completed(futures):
            results.append(future.result())

    failed = 0
    for target, code, log in sorted(results):
        if code != 0:
            failed += 1
            print("FAIL %s (exit %d)\n%s" % (target, code, log[-6000:]))
        else:
            print("ok   %s" % target)
            if args.seconds:
                print(log.strip())
    print("fuzz: %d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
