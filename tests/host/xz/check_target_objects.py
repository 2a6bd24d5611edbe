#!/usr/bin/env python3
"""check_target_objects.py OBJECT_DIR: the XZ decoder's ARM objects stand alone.

They may need from outside only the allocation hooks and the support library's memory
routines (no libgcc, so no 64-bit division helpers), hold no absolute address (the
decoder runs before any fix-up), and keep the CRC-32 table in its own section of the
zero-initialised data. Exit 77 (skipped) when the target build has not been made."""

import glob
import os
import subprocess
import sys

ALLOWED_UNDEFINED = {"xz_alloc", "xz_free", "memcpy", "memset", "memmove", "memcmp"}
POSITION_DEPENDENT = ("R_ARM_ABS32", "R_ARM_GOT", "R_ARM_MOVW_ABS", "R_ARM_MOVT_ABS")
SKIP = 77


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def symbols(obj, flag):
    out = run("arm-none-eabi-nm", flag, obj)
    return {line.split()[-1] for line in out.splitlines() if line.strip()}


def main(obj_dir):
    objects = sorted(glob.glob(os.path.join(obj_dir, "*.obj")) + glob.glob(os.path.join(obj_dir, "*.o")))
    if not objects:
        print(f"no target objects in {obj_dir}: build the target first", file=sys.stderr)
        return SKIP
    problems = []
    defined, undefined = set(), set()
    for obj in objects:
        defined |= symbols(obj, "--defined-only")
        undefined |= symbols(obj, "--undefined-only")
        for line in run("arm-none-eabi-readelf", "-rW", obj).splitlines():
            fields = line.split()
            if len(fields) >= 3 and fields[2].startswith(POSITION_DEPENDENT):
                problems.append(f"{os.path.basename(obj)}: {fields[2]} {' '.join(fields[3:])}")
    for name in sorted(undefined - defined - ALLOWED_UNDEFINED):
        problems.append(f"undefined symbol {name}")

    table = [o for o in objects if "xz_crc32_table" in symbols(o, "--defined-only")]
    if len(table) != 1:
        problems.append("xz_crc32_table is not defined exactly once")
    else:
        sections = run("arm-none-eabi-readelf", "-SW", table[0])
        syms = run("arm-none-eabi-readelf", "-sW", table[0])
        index = {}
        for line in sections.splitlines():
            if "]" in line and line.strip().startswith("["):
                num, rest = line.split("]", 1)
                parts = rest.split()
                if parts:
                    index[num.strip(" [")] = (parts[0], parts[1] if len(parts) > 1 else "")
        entry = [l.split() for l in syms.splitlines() if l.endswith(" xz_crc32_table")]
        if not entry:
            problems.append("xz_crc32_table missing from the symbol table")
        else:
            size, ndx = entry[0][2], entry[0][6]
            name, kind = index.get(ndx, ("?", "?"))
            if name != ".bss.xz_crc32_table" or kind != "NOBITS" or int(size) != 1024:
                problems.append(f"xz_crc32_table: section {name} ({kind}), size {size}")

    for p in problems:
        print(p, file=sys.stderr)
    print(f"{len(objects)} objects checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
