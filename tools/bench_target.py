#!/usr/bin/env python3
"""ARM figures, in guest instructions counted by QEMU (virt, cortex-a15,
-icount shift=4,sleep=off: the virtual counter advances once per instruction, so every
figure is the same from run to run), for each corpus of tools/bench_corpus.py:

  decode call:  bench/arm's bare-metal run decodes the corpus's stream with ours and, in
                the same run, with Debian's armel liblzma: instructions per output byte
                of each, their ratio, each decoder's state;
  boot road:    the test kernel with the corpus appended, wrapped by tools/mkimage and
                booted from reset; the kernel's first reading of the counter is the count
                since reset (relocation, clear, caches, decode, clean, hand-off), set
                against our decoder alone on the very same stream; and the image's bytes
                that are not payload.

Then the figures table for the README, with the host figures that xz_bench and
tools/bench_callgrind.py appended to the same figures file.

Usage: bench_target.py --corpus DIR --target-build DIR [--runner XZ_BENCH_ARM.bin]
                       [--figures FILE]
The runner defaults to the target build's (ours only, no liblzma).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import zlib
from concurrent.futures import ThreadPoolExecutor

TOOLS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, TOOLS)
import qemu_run  # noqa: E402
import velmo_image  # noqa: E402

ICOUNT = "shift=4,sleep=off"
# bench/arm/bench.h: where the stream goes, and the word that asks for liblzma.
STREAM_ADDRESS = 0x42000000
RUNS_ADDRESS = 0x41000000
RUN_LIBLZMA = 1
TIMEOUT = 900.0
XZ_STREAM_END = 1
LZMA_OK = 0


def decode(runner, stream_path, data, with_liblzma):
    """Counts of one bare-metal run: {"ours": (instructions, state bytes),
    "liblzma": (...) when asked and linked}."""
    runs = RUN_LIBLZMA if with_liblzma else 0
    report = qemu_run.run_scenario(
        "virt-a15", runner, blobs=[(stream_path, STREAM_ADDRESS)], memory="1024",
        icount=ICOUNT, timeout=TIMEOUT,
        extra_args=("-device", f"loader,addr={RUNS_ADDRESS:#x},data={runs},data-len=4"))
    v = report.values
    if v.get("end") != "ok":
        raise SystemExit("bare-metal decode failed:\n" + report.describe())
    crc = zlib.crc32(data)
    out = {}
    for name, prefix, ok, state in (("ours", "", XZ_STREAM_END, "arena"),
                                    ("liblzma", "lzma_", LZMA_OK, "lzma_heap")):
        if prefix + "decode" not in v:
            continue
        if int(v[prefix + "result"], 16) != ok or int(v[prefix + "size"], 16) != len(data) \
                or int(v[prefix + "crc32"], 16) != crc:
            raise SystemExit(f"bare-metal decode by {name} gave wrong output:\n"
                             + report.describe())
        out[name] = (int(v[prefix + "decode"], 16), int(v[state], 16))
    return out


def boot_road(target_build, runner, corpus_bin, work):
    """(boot instructions, decoder-alone instructions, image bytes that are not payload,
    of them the zero fill to 4 KiB after the payload) for the test kernel with the corpus
    appended."""
    kernel_path = os.path.join(target_build, "tests", "target", "kernel", "test_kernel.bin")
    with open(kernel_path, "rb") as f:
        kernel = f.read()
    with open(corpus_bin, "rb") as f:
        kernel += f.read()
    road_kernel = os.path.join(work, "road_kernel.bin")
    image_path, elf_path = os.path.join(work, "road.img"), os.path.join(work, "road.elf")
    with open(road_kernel, "wb") as f:
        f.write(kernel)
    subprocess.run([sys.executable, os.path.join(TOOLS, "mkimage"), road_kernel, image_path,
                    "--target-build", target_build, "--elf", elf_path], check=True,
                   stdout=subprocess.DEVNULL)
    with open(image_path, "rb") as f:
        image = f.read()
    symbols = velmo_image.Elf(elf_path).symbols
    start = symbols["_payload_start"]
    end = velmo_image.verify_image(image, len(kernel))
    fill = symbols["_data_start"] - symbols["_payload_end"]
    stream_path = os.path.join(work, "road.xz")
    with open(stream_path, "wb") as f:
        f.write(image[start:end])
    report = qemu_run.run_scenario("virt-a15", image_path, icount=ICOUNT, timeout=TIMEOUT)
    if report.values.get("end") != "ok":
        raise SystemExit("boot failed:\n" + report.describe())
    alone = decode(runner, stream_path, kernel, with_liblzma=False)["ours"][0]
    return int(report.values["cntvct"], 16), alone, len(image) - (end - start) - 4, fill


def measure(name, corpus_dir, target_build, runner):
    bin_path = os.path.join(corpus_dir, name + ".bin")
    with open(bin_path, "rb") as f:
        data = f.read()
    with tempfile.TemporaryDirectory(prefix=f"bench_{name}.") as work:
        with ThreadPoolExecutor(2) as pool:
            pair = pool.submit(decode, runner, os.path.join(corpus_dir, name + ".xz"), data, True)
            road = pool.submit(boot_road, target_build, runner, bin_path, work)
            return len(data), pair.result(), road.result()


def figure_lines(name, size, pair, road):
    """(printed lines, figures-file lines) of one corpus."""
    ours, ours_state = pair["ours"]
    lines = [f"ARM {name}: ours {ours} instructions for {size} bytes = {ours / size:.2f} "
             f"instr/byte, state {ours_state} bytes"]
    figures = [f"{name} arm_ours {ours / size:.2f}", f"{name} arm_state_ours {ours_state}"]
    if "liblzma" in pair:
        lib, lib_state = pair["liblzma"]
        lines.append(f"ARM {name}: liblzma {lib} instructions = {lib / size:.2f} instr/byte, "
                     f"state {lib_state} bytes; ours/liblzma {ours / lib:.3f}")
        figures += [f"{name} arm_liblzma {lib / size:.2f}", f"{name} arm_ratio {ours / lib:.3f}",
                    f"{name} arm_state_liblzma {lib_state}"]
    else:
        lines.append(f"ARM {name}: no liblzma in this runner (make bench links it)")
    boot, alone, not_payload, fill = road
    lines.append(f"ARM {name} boot road (test kernel + corpus): {boot} instructions, decoder "
                 f"alone {alone}: road/decoder {boot / alone:.4f} "
                 f"(+{(boot - alone) / alone * 100:.2f}%); image bytes that are not payload "
                 f"{not_payload} (of them {fill} the zero fill to 4 KiB after the payload)")
    figures += [f"{name} road_extra {(boot - alone) / alone * 100:.2f}",
                f"{name} not_payload {not_payload - fill}"]
    return lines, figures


def read_figures(path):
    figures = {}
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                parts = line.split(None, 2)
                if len(parts) == 3:
                    figures.setdefault(parts[0], {})[parts[1]] = parts[2].strip()
    return figures


def table(names, figures, corpus_dir):
    """The README's figures table."""
    def cell(name, *keys, fmt=str):
        values = [figures.get(name, {}).get(k) for k in keys]
        return " / ".join(fmt(v) if v else "-" for v in values)

    def number(v):
        return f"{int(v):,}"

    rows = [
        ("ARM instr/byte of the decode call, ours / liblzma (same QEMU run)",
         lambda n: cell(n, "arm_ours", "arm_liblzma")),
        ("ARM instructions, ours / liblzma", lambda n: cell(n, "arm_ratio")),
        ("ARM boot road over the decoder alone (test kernel + corpus)",
         lambda n: cell(n, "road_extra", fmt=lambda v: f"+{v}%")),
        ("host instr/byte, ours / liblzma (callgrind)",
         lambda n: cell(n, "host_instr_ours", "host_instr_liblzma")),
        ("host time, ours / liblzma (paired run)", lambda n: cell(n, "host_time_ratio")),
        ("decoder state in bytes, ours / liblzma (ARM)",
         lambda n: cell(n, "arm_state_ours", "arm_state_liblzma", fmt=number)),
        ("image bytes that are not payload, the fill to 4 KiB after it aside",
         lambda n: cell(n, "not_payload", fmt=number)),
    ]
    out = ["| figure | " + " | ".join(names) + " |", "|---|" + "---|" * len(names)]
    out += [f"| {label} | " + " | ".join(f(n) for n in names) + " |" for label, f in rows]
    out.append("")
    for n in names:
        with open(os.path.join(corpus_dir, n + ".txt")) as f:
            out.append("- " + f.read().strip())
    lib = os.path.join(corpus_dir, "liblzma.txt")
    if os.path.exists(lib):
        with open(lib) as f:
            out.append(f"- liblzma on ARM: Debian's {f.read().strip()} (liblzma.a)")
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--corpus", required=True, help="directory of tools/bench_corpus.py")
    p.add_argument("--target-build", required=True)
    p.add_argument("--runner", help="xz_bench_arm.bin (default: the target build's)")
    p.add_argument("--figures", help="figures file to append to and make the table from")
    args = p.parse_args()
    runner = args.runner or os.path.join(args.target_build, "bench", "arm", "xz_bench_arm.bin")
    with open(os.path.join(args.corpus, "corpora")) as f:
        names = f.read().split()
    with ThreadPoolExecutor(len(names)) as pool:
        results = list(pool.map(lambda n: measure(n, args.corpus, args.target_build, runner),
                                names))
    new_figures = []
    for name, (size, pair, road) in zip(names, results):
        lines, figures = figure_lines(name, size, pair, road)
        print("\n".join(lines))
        new_figures += figures
    if args.figures:
        with open(args.figures, "a") as f:
            f.write("".join(line + "\n" for line in new_figures))
        print("\nREADME figures table:\n")
        print(table(names, read_figures(args.figures), args.corpus))
    return 0


if __name__ == "__main__":
    sys.exit(main())
