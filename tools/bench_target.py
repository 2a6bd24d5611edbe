#!/usr/bin/env python3
"""Target figures, in guest instructions counted by QEMU (virt, cortex-a15,
-icount shift=4,sleep=off: the virtual counter advances once per instruction, so every
figure is the same from run to run).

  decoder alone: bench/arm's bare-metal run decodes a stream and reports the count of
                 the decode (CRC table set-up, init, run, end) per output byte;
  boot road:     the wrapped test kernel booted from reset; its first reading of the
                 counter is the count since reset (relocation, clear, caches, decode,
                 clean, hand-off), per byte of unpacked kernel, set against the decoder
                 alone on the very same stream.

Usage: bench_target.py TARGET_BUILD [CORPUS.xz CORPUS.bin]
"""
import os
import sys
import tempfile
import zlib

TOOLS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, TOOLS)
import qemu_run  # noqa: E402
import velmo_image  # noqa: E402

ICOUNT = "shift=4,sleep=off"
STREAM_ADDRESS = 0x42000000  # bench/arm/bench_main.cpp
TIMEOUT = 600.0


def decode_alone(target_build, stream_path, data):
    runner = os.path.join(target_build, "bench", "arm", "xz_bench_arm.bin")
    report = qemu_run.run_scenario("virt-a15", runner, blobs=[(stream_path, STREAM_ADDRESS)],
                                   memory="1024", icount=ICOUNT, timeout=TIMEOUT)
    v = report.values
    if v.get("end") != "ok" or int(v["result"], 16) != 1:
        raise SystemExit("bare-metal decode failed:\n" + report.describe())
    if int(v["size"], 16) != len(data) or int(v["crc32"], 16) != zlib.crc32(data):
        raise SystemExit("bare-metal decode gave wrong output:\n" + report.describe())
    return int(v["decode"], 16), int(v["arena"], 16)


def boot_road(target_build):
    loader = os.path.join(target_build, "tests", "target", "loader")
    image = os.path.join(loader, "velmo_test_image.bin")
    kernel_path = os.path.join(target_build, "tests", "target", "kernel", "test_kernel.bin")
    with open(kernel_path, "rb") as f:
        kernel = f.read()
    with open(image, "rb") as f:
        image_bytes = f.read()
    stream = velmo_image.run_tool(velmo_image.XZ_COMMAND + [kernel_path])
    if stream not in image_bytes:
        raise SystemExit("the image's payload is not the stream xz makes of the test kernel")
    report = qemu_run.run_scenario("virt-a15", image, icount=ICOUNT, timeout=TIMEOUT)
    if report.values.get("end") != "ok":
        raise SystemExit("boot failed:\n" + report.describe())
    boot = int(report.values["cntvct"], 16)
    with tempfile.NamedTemporaryFile(suffix=".xz") as f:
        f.write(stream)
        f.flush()
        alone, _ = decode_alone(target_build, f.name, kernel)
    return len(kernel), boot, alone, len(image_bytes) - len(stream) - 4


def main():
    target_build = sys.argv[1]
    if len(sys.argv) == 4:
        with open(sys.argv[3], "rb") as f:
            data = f.read()
        count, arena = decode_alone(target_build, sys.argv[2], data)
        print(f"target corpus decode alone: {count} instructions for {len(data)} bytes = "
              f"{count / len(data):.2f} instr/byte (working state {arena} bytes)")
    size, boot, alone, not_payload = boot_road(target_build)
    print(f"target test kernel ({size} bytes): boot road {boot} instructions = "
          f"{boot / size:.2f} instr/byte; decoder alone {alone} = {alone / size:.2f} "
          f"instr/byte; road/decoder {boot / alone:.4f} (+{(boot - alone) / alone * 100:.2f}%)")
    print(f"image bytes that are not payload: {not_payload}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
