"""Helpers of the boot-loader road tests: the wrapped test kernel, its symbols, the test
loader (tests/target/loader) with its parameter block filled in, and runs that place an
image anywhere and enter it any way.

    image = wrapped_image()                     # velmo_test_image.bin and its symbols
    report = boot_with_loader("virt-a15", image, 0x41000000, mode=MODE_SVC,
                              flags=FLAG_R1_FROM_BOOT | FLAG_R2_FROM_BOOT)
"""

from __future__ import annotations

import dataclasses
import os
import re
import struct
import tempfile

import harness
from harness import MODE_SVC, run_scenario

import velmo_image  # tools/, put on the path by harness

LOADER_DIR = os.path.join(harness.ROOT, "tests", "target", "loader")
# The exit status of a fatal halt in the semihosting test build (output_semihosting.cpp).
HALT_EXIT_STATUS = 3
MODE_USR = 0x10
MODE_SYS = 0x1f
TRACE_LOG = "trace.log"
# What boot_with_loader(fill=...) writes over a range before entry: QEMU's RAM starts
# zeroed, which would hide a missing clear.
FILL_BYTE = 0xa5
# A move copies the image from resume_point rounded down to RELOCATION_STEP to
# (kernel end + RELOCATION_GAP) rounded down to RELOCATION_COPY_ALIGN.
RELOCATION_GAP = 0x900
RELOCATION_COPY_ALIGN = 0x100
RELOCATION_STEP = 0x20


_P = velmo_image.read_defines(os.path.join(LOADER_DIR, "loader_params.h"))
FLAG_R1_FROM_BOOT = _P["FLAG_R1_FROM_BOOT"]
FLAG_R2_FROM_BOOT = _P["FLAG_R2_FROM_BOOT"]
FLAG_R1_TREE_FROM_BOOT = _P["FLAG_R1_TREE_FROM_BOOT"]
FLAG_R2_TREE_SIZE = _P["FLAG_R2_TREE_SIZE"]
FLAG_VECTORS = _P["FLAG_VECTORS"]
FLAG_MMU_ON = _P["FLAG_MMU_ON"]
FLAG_HSCTLR_TE = _P["FLAG_HSCTLR_TE"]
BOOT_REGISTERS = FLAG_R1_FROM_BOOT | FLAG_R2_FROM_BOOT


@dataclasses.dataclass(frozen=True)
class Image:
    """A built boot image and the symbols of its ELF file (link address = offset)."""
    path: str
    symbols: dict
    size: int

    def sym(self, name: str) -> int:
        return self.symbols[name]


def _image(name: str) -> Image:
    path = harness.target_file("tests", "target", "loader", name + ".bin")
    elf = velmo_image.Elf(harness.target_file("tests", "target", "loader", name + ".elf"))
    return Image(path, elf.symbols, os.path.getsize(path))


def wrapped_image(semihosting: bool = False) -> Image:
    """The test kernel wrapped by mkimage; SEMIHOSTING: the test build whose driver
    messages reach the report and whose fatal halt exits with HALT_EXIT_STATUS."""
    return _image("velmo_test_image_semihosting" if semihosting else "velmo_test_image")


def image_from(path: str, elf: str) -> Image:
    return Image(path, velmo_image.Elf(elf).symbols, os.path.getsize(path))


def moved_image_base(image: Image, load: int, dest: int, unpacked_size: int) -> int:
    """Where byte 0 of IMAGE, entered at LOAD, lies once it has moved out of the way of
    a kernel of UNPACKED_SIZE bytes at DEST: image offset X runs at base + X in the copy."""
    copy = (dest + unpacked_size + RELOCATION_GAP) & ~(RELOCATION_COPY_ALIGN - 1)
    source = (load + image.sym("resume_point")) & ~(RELOCATION_STEP - 1)
    return load + copy - source


def loader_with(workdir: str, image_addr: int, *, entry: int = 0, mode: int = MODE_SVC,
                flags: int = 0, r0: int = 0, r1: int = 0, r2: int = 0,
                table: int = 0) -> str:
    """A copy of loader.bin with its parameter block filled in; returns its path."""
    data = bytearray(harness.read_file(harness.target_file("tests", "target", "loader",
                                                           "loader.bin")))
    magic = struct.unpack_from("<I", data, _P["LOADER_MAGIC_OFFSET"])[0]
    if magic != _P["LOADER_MAGIC"]:
        raise AssertionError("loader.bin has no parameter block")
    block = {"PARAM_IMAGE": image_addr, "PARAM_ENTRY": entry, "PARAM_MODE": mode,
             "PARAM_FLAGS": flags, "PARAM_R0": r0, "PARAM_R1": r1, "PARAM_R2": r2, "PARAM_TABLE": table}
    for name, value in block.items():
        struct.pack_into("<I", data, _P["LOADER_PARAMS"] + _P[name], value & 0xffffffff)
    fd, path = tempfile.mkstemp(prefix="loader-", suffix=".bin", dir=workdir)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    return path


def loader_elf(workdir: str, loader_bin: str, address: int) -> str:
    """LOADER_BIN as an ELF executable linked at ADDRESS: QEMU loads it there (not at
    its usual raw-kernel address) and enters it at its first byte."""
    elf = os.path.splitext(loader_bin)[0] + ".elf"
    velmo_image.run_tool(["arm-none-eabi-ld", "-b", "binary", "-o", elf,
                          f"--section-start=.data={address:#x}", "-e", f"{address:#x}",
                          os.path.basename(loader_bin)], cwd=workdir)
    return elf


def trace_args(ranges: list[tuple[int, int]], exceptions: bool = False,
               executions: bool = False, registers: bool = False) -> tuple[str, ...]:
    """QEMU options that log every translated block whose address lies in RANGES
    ((start, end) pairs) to TRACE_LOG in the run's working directory; EXCEPTIONS also
    logs every exception taken and every exception return, wherever they happen;
    EXECUTIONS each execution of such a block (executed_blocks), REGISTERS the registers
    before each such execution (traced_registers)."""
    spec = ",".join(f"{lo:#x}..{hi - 1:#x}" for lo, hi in ranges)
    items = ["in_asm", "nochain"]
    items += ["int"] if exceptions else []
    items += ["exec"] if executions else []
    items += ["cpu"] if registers else []
    return ("-d", ",".join(items), "-dfilter", spec, "-D", TRACE_LOG)


def traced_translations(report) -> list[int]:
    """Addresses of the traced instructions, every translation in log order: code that
    is translated again (after it was overwritten, e.g. by a moved copy) appears again."""
    log = report.files.get(TRACE_LOG, b"").decode(errors="replace")
    return [int(m.group(1), 16) for m in re.finditer(r"^0x([0-9a-f]+):", log, re.M)]


def traced_addresses(report) -> list[int]:
    """Addresses of the traced instructions, in the order they were first translated."""
    return list(dict.fromkeys(traced_translations(report)))


_BLOCK_EXECUTED = re.compile(r"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/", re.M)
_REGISTERS = re.compile(r"((?:R\d\d=[0-9a-f]{8}\s+)+)PSR=([0-9a-f]{8})")


def executed_blocks(report) -> list[int]:
    """Start addresses of the traced blocks in the order they ran, one per execution
    (a run traced with executions=True; nochain makes every loop pass a block of its own)."""
    log = report.files.get(TRACE_LOG, b"").decode(errors="replace")
    return [int(m.group(1), 16) for m in _BLOCK_EXECUTED.finditer(log)]


def traced_registers(report) -> list[dict[str, int]]:
    """The registers before each execution of a traced block, in order (a run traced with
    registers=True): "r0" to "r15" (r15 = the block's address) and "psr"."""
    log = report.files.get(TRACE_LOG, b"").decode(errors="replace")
    states = []
    for m in _REGISTERS.finditer(log):
        regs = {f"r{int(n)}": int(v, 16) for n, v in re.findall(r"R(\d\d)=([0-9a-f]{8})",
                                                                m.group(1))}
        regs["psr"] = int(m.group(2), 16)
        states.append(regs)
    return states


_EXCEPTION_TAKEN = re.compile(r"^Taking exception \d+ \[(.+?)\]")
_EXCEPTION_LEVELS = re.compile(r"^\.\.\.from EL(\d) to EL(\d)")
_EXCEPTION_RETURN = re.compile(
    r"^Exception return from AArch32 (\w+) to (\w+) PC 0x([0-9a-f]+)")


def traced_exceptions(report) -> list[tuple]:
    """The exceptions of a run traced with exceptions=True, in order: ("take", name,
    from EL, to EL) for each exception taken, ("return", from mode, to mode, pc) for
    each exception return (modes as QEMU names them: "hyp", "svc", ...)."""
    log = report.files.get(TRACE_LOG, b"").decode(errors="replace")
    events = []
    for line in log.splitlines():
        m = _EXCEPTION_TAKEN.match(line)
        if m:
            events.append(["take", m.group(1), None, None])
            continue
        m = _EXCEPTION_LEVELS.match(line)
        if m and events and events[-1][0] == "take":
            events[-1][2:] = [int(m.group(1)), int(m.group(2))]
            continue
        m = _EXCEPTION_RETURN.match(line)
        if m:
            events.append(["return", m.group(1), m.group(2), int(m.group(3), 16)])
    return [tuple(e) for e in events]


def boot_with_loader(sc, image: Image, image_addr: int, *, entry: int = 0,
                     mode: int = MODE_SVC, flags: int = BOOT_REGISTERS, r0: int = 0,
                     r1: int = 0, r2: int = 0, table: int = 0, blobs: tuple = (),
                     fill: tuple = (), trace: list | None = None,
                     trace_exceptions: bool = False, trace_executions: bool = False,
                     trace_registers: bool = False, loader_at: int | None = None,
                     timeout: float = 60, **changes):
    """Boots the test loader on scenario SC; it enters IMAGE, placed at IMAGE_ADDR, at
    offset ENTRY in MODE with the registers the flags and values give. BLOBS are further
    (file, address) pairs to place; FILL (start, end) ranges hold FILL_BYTE at entry.
    TRACE ranges are logged (traced_addresses); TRACE_EXCEPTIONS, TRACE_EXECUTIONS and
    TRACE_REGISTERS add what trace_args says.
    TABLE: where the loader builds its translation table (FLAG_MMU_ON).
    LOADER_AT: run the loader from this address (as an ELF file) instead."""
    with tempfile.TemporaryDirectory(prefix="velmo-loader-") as tmp:
        loader = loader_with(tmp, image_addr, entry=entry, mode=mode, flags=flags, r0=r0,
                             r1=r1, r2=r2, table=table)
        if loader_at is not None:
            loader = loader_elf(tmp, loader, loader_at)
        extra = tuple(changes.pop("extra_args", ()))
        if trace:
            extra += trace_args(trace, trace_exceptions, trace_executions, trace_registers)
        for start, end in fill:
            path = os.path.join(tmp, f"fill-{start:08x}.bin")
            with open(path, "wb") as f:
                f.write(bytes([FILL_BYTE]) * (end - start))
            blobs = tuple(blobs) + ((path, start),)
        return run_scenario(sc, loader, timeout=timeout,
                            blobs=((image.path, image_addr),) + tuple(blobs),
                            extra_args=extra, **changes)


def boot_many(jobs) -> list:
    """boot_with_loader for each (scenario, image, kwargs) job, in parallel; reports in
    order."""
    from concurrent.futures import ThreadPoolExecutor
    jobs = list(jobs)
    with ThreadPoolExecutor(max_workers=min(len(jobs), os.cpu_count() or 1) or 1) as pool:
        return list(pool.map(lambda job: boot_with_loader(job[0], job[1], **job[2]), jobs))
