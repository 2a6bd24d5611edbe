#!/usr/bin/env python3
"""Checks that an ARM static library can be linked into the bare-metal bench, which is
built -marm -mfloat-abi=soft for ARMv4 and runs with the FPU off: every member EABI
version 5 with the base (soft-float) procedure call standard, no floating-point or SIMD
instructions, ARM state only (our ARMv4 code returns with `mov pc, lr`, which cannot go
back to Thumb), 4-byte wchar_t and 8-byte stack alignment like ours, an architecture a
Cortex-A15 runs. Enum size may differ: the bench's only call into the library passes
no enum. Prints one line of what it found; exit status 1 on a mismatch.

Usage: check_liblzma_abi.py READELF LIBRARY.a
"""
import re
import subprocess
import sys

EF_ARM_EABIMASK = 0xFF000000
EF_ARM_EABI_VER5 = 0x05000000
EF_ARM_ABI_FLOAT_HARD = 0x400
REQUIRED = {"Tag_ABI_PCS_wchar_t": {"4"}, "Tag_ABI_align_needed": {"8-byte"},
            "Tag_ARM_ISA_use": {"Yes"}}
ABSENT = ("Tag_ABI_VFP_args", "Tag_FP_arch", "Tag_Advanced_SIMD_arch", "Tag_MVE_arch")
CPU_ARCHS = {"v4", "v4T", "v5T", "v5TE", "v5TEJ", "v6", "v6KZ", "v6T2", "v6K", "v7"}


def members(readelf: str, library: str) -> dict[str, dict]:
    out = subprocess.run([readelf, "-h", "-A", "-s", "-W", library], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    found: dict[str, dict] = {}
    for block in re.split(r"^File: ", out, flags=re.M)[1:]:
        name = block.split("\n", 1)[0].strip()
        flags = int(re.search(r"Flags:\s+(0x[0-9a-f]+)", block).group(1), 16)
        tags = dict(re.findall(r"^\s+(Tag_\w+): (.*)$", block, re.M))
        thumb = re.search(r"\s\$t(\.\d+)?$", block, re.M) is not None
        found[name] = {"flags": flags, "tags": tags, "thumb": thumb}
    return found


def faults(name: str, m: dict) -> list[str]:
    out = []
    if m["flags"] & EF_ARM_EABIMASK != EF_ARM_EABI_VER5:
        out.append("not EABI version 5")
    if m["flags"] & EF_ARM_ABI_FLOAT_HARD:
        out.append("hard-float ABI")
    for tag, allowed in REQUIRED.items():
        if m["tags"].get(tag) not in allowed:
            out.append(f"{tag} {m['tags'].get(tag)}")
    out += [f"{tag} {m['tags'][tag]}" for tag in ABSENT if tag in m["tags"]]
    if m["tags"].get("Tag_CPU_arch") not in CPU_ARCHS:
        out.append(f"Tag_CPU_arch {m['tags'].get('Tag_CPU_arch')}")
    if m["thumb"]:
        out.append("Thumb code")
    return [f"{name}: {f}" for f in out]


def main() -> int:
    readelf, library = sys.argv[1], sys.argv[2]
    found = members(readelf, library)
    problems = [f for name, m in found.items() for f in faults(name, m)]
    if not found or problems:
        print(f"{library}: cannot be linked into the bench:\n  " +
              "\n  ".join(problems or ["no objects"]))
        return 1
    def values(tag):
        return "/".join(sorted({m["tags"].get(tag, "-") for m in found.values()}))
    print(f"{library}: {len(found)} objects, EABI5 soft-float, ARM state only, "
          f"{values('Tag_CPU_arch')}, wchar_t {values('Tag_ABI_PCS_wchar_t')}, "
          f"{values('Tag_ABI_align_needed')} alignment, enums "
          f"{values('Tag_ABI_enum_size')} (none crosses the bench's call)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
