"""Helpers for building and checking Velmo boot images (standard library only).

Used by tools/mkimage, tools/check_relocs and the target tests: the XZ payload
container, the image's fixed words, and a small ELF32 reader for symbols and
relocations.
"""

import ast
import operator
import os
import re
import shutil
import struct
import subprocess
import zlib

LAYOUT_HEADER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "src", "decompressor", "image_layout.h")


class ImageError(Exception):
    """A payload or image that does not have the required form, or a failed tool."""


_OPERATORS = {ast.Add: operator.add, ast.Sub: operator.sub, ast.Mult: operator.mul,
              ast.LShift: operator.lshift, ast.RShift: operator.rshift,
              ast.BitOr: operator.or_, ast.BitAnd: operator.and_}


def _evaluate(node, values):
    """An integer expression of the header: literals, earlier names, + - * << >> | &."""
    if isinstance(node, ast.Constant) and type(node.value) is int:
        return node.value
    if isinstance(node, ast.Name) and node.id in values:
        return values[node.id]
    if isinstance(node, ast.BinOp) and type(node.op) in _OPERATORS:
        return _OPERATORS[type(node.op)](_evaluate(node.left, values),
                                         _evaluate(node.right, values))
    raise ValueError(ast.dump(node))


def read_defines(path):
    """The defines of a header of plain integer defines (image_layout.h and the like),
    each evaluated in terms of those above it."""
    values = {}
    with open(path) as f:
        for number, line in enumerate(f, 1):
            m = re.match(r"#define\s+(\w+)\s+(.*?)\s*(//.*)?$", line)
            if not m:
                continue
            try:
                values[m.group(1)] = _evaluate(ast.parse(m.group(2), mode="eval").body,
                                               values)
            except (SyntaxError, ValueError):
                raise ImageError("%s:%d: %s is not an integer expression"
                                 % (path, number, m.group(1)))
    return values


# Fixed values of the image, from the header the start-up code and linker script use.
LAYOUT = read_defines(LAYOUT_HEADER)
HEADER_SIZE = LAYOUT["IMAGE_HEADER_SIZE"]
KERNEL_LOAD_OFFSET = LAYOUT["KERNEL_LOAD_OFFSET"]
KERNEL_BSS_SIZE = LAYOUT["KERNEL_BSS_SIZE"]
KERNEL_WINDOW_REACH = LAYOUT["KERNEL_WINDOW_REACH"]
KERNEL_SIZE_LIMIT = LAYOUT["KERNEL_SIZE_LIMIT"]
ARENA_SIZE = LAYOUT["ARENA_SIZE"]
PRELUDE_MZ_WORD = LAYOUT["PRELUDE_MZ_WORD"]
PRELUDE_NOP_WORD = LAYOUT["PRELUDE_NOP_WORD"]
PRELUDE_BRANCH_OPCODE = LAYOUT["PRELUDE_BRANCH_OPCODE"]
PRELUDE_BOOT_MAGIC = LAYOUT["PRELUDE_BOOT_MAGIC"]
PRELUDE_ENDIAN_WORD = LAYOUT["PRELUDE_ENDIAN_WORD"]
PRELUDE_EXTENSION_MAGIC = LAYOUT["PRELUDE_EXTENSION_MAGIC"]
PRELUDE_PE_OFFSET = LAYOUT["PRELUDE_PE_OFFSET"]
INFO_WORDS = LAYOUT["IMAGE_INFO_WORDS"]
INFO_TAG = struct.pack("<I", LAYOUT["IMAGE_INFO_TAG"])

XZ_MAGIC = b"\xfd7zXZ\x00"
XZ_FOOTER_MAGIC = b"YZ"
XZ_CHECK_CRC32 = 0x01
XZ_FILTER_ARM = 0x07
XZ_FILTER_LZMA2 = 0x21
XZ_DICT_32MIB = 0x1A

# The compression the payload container asks for.
XZ_COMMAND = ["xz", "--format=xz", "--check=crc32", "--arm",
              "--lzma2=preset=9e,dict=32MiB", "-T1", "--stdout", "--keep"]


LD = "arm-none-eabi-ld"
OBJCOPY = "arm-none-eabi-objcopy"


def run_tool(cmd, cwd=None):
    """Runs a tool and returns its standard output; ImageError when it fails."""
    if shutil.which(cmd[0]) is None:
        raise ImageError("%s not found (install it, e.g. with scripts/setup)" % cmd[0])
    result = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        detail = result.stderr.decode(errors="replace").strip()
        raise ImageError("%s failed (status %d)%s" % (cmd[0], result.returncode,
                                                      ": " + detail if detail else ""))
    return result.stdout


def link_image(payload, objects, linker_script, workdir):
    """Links the image around PAYLOAD (the XZ stream followed by its size word, taken as
    given) in WORKDIR; returns the paths of the raw image, its ELF file and link map."""
    with open(os.path.join(workdir, "payload.bin"), "wb") as f:
        f.write(payload)
    run_tool([OBJCOPY, "-I", "binary", "-O", "elf32-littlearm", "-B", "arm",
              "--rename-section", ".data=.payload,alloc,load,readonly,data,contents",
              "payload.bin", "payload.o"], cwd=workdir)
    elf = os.path.join(workdir, "image.elf")
    link_map = os.path.join(workdir, "image.map")
    run_tool([LD, "-nostdlib", "--no-dynamic-linker", "--gc-sections", "--emit-relocs",
              "--fatal-warnings", "--no-warn-rwx-segments", "-T", linker_script,
              "-Map", link_map, "-o", elf, objects, os.path.join(workdir, "payload.o")])
    binary = os.path.join(workdir, "image.bin")
    run_tool([OBJCOPY, "-O", "binary", elf, binary])
    return binary, elf, link_map


def u32(data, offset):
    return struct.unpack_from("<I", data, offset)[0]


def _varint(data, pos):
    """An XZ multibyte integer at pos: (value, next position)."""
    value = 0
    for i in range(9):
        if pos >= len(data):
            raise ImageError("XZ index: truncated number")
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            return value, pos
    raise ImageError("XZ index: number too long")


def parse_xz_stream(stream):
    """Checks a single-stream XZ file against the payload container and returns
    {'uncompressed_size', 'block_header'}."""
    if len(stream) < 12 + 12 + 12 + 8:
        raise ImageError("XZ stream too short")
    if stream[:6] != XZ_MAGIC:
        raise ImageError("XZ stream: bad magic")
    flags = stream[6:8]
    if flags != bytes([0, XZ_CHECK_CRC32]):
        raise ImageError("XZ stream: check type is not CRC-32")
    if u32(stream, 8) != zlib.crc32(flags):
        raise ImageError("XZ stream header: bad CRC-32")

    header_size = (stream[12] + 1) * 4
    block_header = stream[12:12 + header_size]
    if header_size != 12:
        raise ImageError("XZ block header is %d bytes, not 12" % header_size)
    if block_header[1] != 0x01:
        raise ImageError("XZ block flags 0x%02x, not 0x01" % block_header[1])
    if block_header[2:7] != bytes([XZ_FILTER_ARM, 0x00, XZ_FILTER_LZMA2, 0x01,
                                   XZ_DICT_32MIB]):
        raise ImageError("XZ filters are not ARM branch converter + LZMA2 (32 MiB)")
    if u32(block_header, 8) != zlib.crc32(block_header[:8]):
        raise ImageError("XZ block header: bad CRC-32")

    footer = stream[-12:]
    if footer[10:12] != XZ_FOOTER_MAGIC or footer[8:10] != flags:
        raise ImageError("XZ stream footer: bad magic or flags")
    if u32(footer, 0) != zlib.crc32(footer[4:10]):
        raise ImageError("XZ stream footer: bad CRC-32")
    index_size = (u32(footer, 4) + 1) * 4
    index = stream[len(stream) - 12 - index_size:len(stream) - 12]
    if len(index) != index_size or index[0] != 0x00:
        raise ImageError("XZ index: bad indicator")
    if u32(index, index_size - 4) != zlib.crc32(index[:-4]):
        raise ImageError("XZ index: bad CRC-32")
    records, pos = _varint(index, 1)
    if records != 1:
        raise ImageError("XZ stream has %d blocks, not 1" % records)
    _unpadded, pos = _varint(index, pos)
    uncompressed, pos = _varint(index, pos)
    return {"uncompressed_size": uncompressed, "block_header": bytes(block_header)}


def verify_image(image, kernel_size):
    """Checks the fixed words of a built image and its payload; returns the offset of
    decompressed_size_word."""
    if len(image) < HEADER_SIZE + 0x40:
        raise ImageError("image too short")
    if image[:2] != b"MZ":
        raise ImageError("image does not start with MZ")
    expect = [(0x00, PRELUDE_MZ_WORD), (0x04, PRELUDE_MZ_WORD)]
    expect += [(off, PRELUDE_NOP_WORD) for off in range(0x08, 0x20, 4)]
    expect += [(0x20, PRELUDE_BRANCH_OPCODE | ((HEADER_SIZE - 0x28) >> 2)),
               (0x24, PRELUDE_BOOT_MAGIC), (0x28, 0), (0x2C, len(image)),
               (0x30, PRELUDE_ENDIAN_WORD), (0x34, PRELUDE_EXTENSION_MAGIC),
               (0x3C, PRELUDE_PE_OFFSET)]
    for off, value in expect:
        if u32(image, off) != value:
            raise ImageError("prelude word 0x%02x is 0x%08x, expected 0x%08x"
                             % (off, u32(image, off), value))
    info = u32(image, 0x38)
    if info % 4 or info + 28 > len(image):
        raise ImageError("image_info_table offset 0x%x out of the image" % info)
    words = struct.unpack_from("<7I", image, info)
    if words[0] != INFO_WORDS or image[info + 4:info + 8] != INFO_TAG:
        raise ImageError("image_info_table has a bad count or tag")
    if words[3:] != (KERNEL_BSS_SIZE, KERNEL_LOAD_OFFSET, ARENA_SIZE, 0):
        raise ImageError("image_info_table words 3-6 are wrong")
    size_word = words[2]
    if size_word + 4 > len(image):
        raise ImageError("decompressed_size_word lies outside the image")
    if u32(image, size_word) != kernel_size:
        raise ImageError("decompressed_size_word is %d, the kernel is %d bytes"
                         % (u32(image, size_word), kernel_size))
    return size_word


# ---- ELF32 (little-endian ARM) -------------------------------------------------------

SHT_SYMTAB = 2
SHT_RELA = 4
SHT_REL = 9
SHF_ALLOC = 0x2

# Relocation types that store an absolute address, and those that use a GOT.
R_ARM_ABSOLUTE = {2: "R_ARM_ABS32", 5: "R_ARM_ABS16", 6: "R_ARM_ABS12", 8: "R_ARM_ABS8",
                  38: "R_ARM_TARGET1", 43: "R_ARM_MOVW_ABS_NC", 44: "R_ARM_MOVT_ABS",
                  47: "R_ARM_THM_MOVW_ABS_NC", 48: "R_ARM_THM_MOVT_ABS",
                  55: "R_ARM_ABS32_NOI"}
R_ARM_GOT = {24: "R_ARM_GOTOFF32", 25: "R_ARM_BASE_PREL", 26: "R_ARM_GOT_BREL",
             95: "R_ARM_GOT_ABS", 96: "R_ARM_GOT_PREL", 97: "R_ARM_GOT_BREL12",
             98: "R_ARM_GOTOFF12", 99: "R_ARM_GOTRELAX", 104: "R_ARM_TLS_GD32",
             105: "R_ARM_TLS_LDM32", 107: "R_ARM_TLS_IE32"}


class Elf:
    """Sections, symbols and relocations of an ELF32 little-endian file."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise ImageError("%s is not a 32-bit little-endian ELF file" % path)
        shoff = u32(d, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x2E)
        self.sections = []
        for i in range(shnum):
            (name, stype, flags, addr, offset, size, link, info, align,
             entsize) = struct.unpack_from("<10I", d, shoff + i * shentsize)
            self.sections.append({"name_off": name, "type": stype, "flags": flags,
                                  "addr": addr, "offset": offset, "size": size,
                                  "link": link, "info": info, "entsize": entsize})
        names = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self._string(names, s["name_off"])
        self.symbols = {}
        self._symtab = []
        for s in self.sections:
            if s["type"] == SHT_SYMTAB:
                strtab = self.sections[s["link"]]
                for off in range(s["offset"], s["offset"] + s["size"], 16):
                    name, value, size, info, other, shndx = struct.unpack_from(
                        "<IIIBBH", d, off)
                    sym = {"name": self._string(strtab, name), "value": value,
                           "size": size, "shndx": shndx}
                    self._symtab.append(sym)
                    if sym["name"]:
                        self.symbols.setdefault(sym["name"], value)

    def _string(self, table, off):
        start = table["offset"] + off
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode()

    def section(self, name):
        for s in self.sections:
            if s["name"] == name:
                return s
        return None

    def relocations(self):
        """Yields (offset, type, symbol name, target section name) of every relocation
        that applies to an allocated section."""
        for s in self.sections:
            if s["type"] not in (SHT_REL, SHT_RELA) or s["info"] >= len(self.sections):
                continue
            target = self.sections[s["info"]]
            if not target["flags"] & SHF_ALLOC:
                continue
            step = 8 if s["type"] == SHT_REL else 12
            for off in range(s["offset"], s["offset"] + s["size"], step):
                r_offset, r_info = struct.unpack_from("<II", self.data, off)
                sym = r_info >> 8
                name = self._symtab[sym]["name"] if sym < len(self._symtab) else "?"
                yield r_offset, r_info & 0xFF, name, target["name"]


def check_relocations(elf):
    """Faults of a final image ELF linked with --emit-relocs: absolute relocations
    outside address_slots and layout_constants words 0-4, any GOT use."""
    faults = []
    allowed = []
    for start, end, words in (("address_slots", "address_slots_end", None),
                              ("layout_constants", None, 5)):
        if start not in elf.symbols:
            faults.append("symbol %s missing" % start)
            continue
        lo = elf.symbols[start]
        hi = elf.symbols[end] if end else lo + 4 * words
        allowed.append((lo, hi))
    for name in (".got", ".got.plt", ".dynamic", ".rel.dyn", ".plt"):
        s = elf.section(name)
        if s is not None and s["size"]:
            faults.append("section %s is not empty" % name)
    for offset, rtype, sym, target in elf.relocations():
        if rtype in R_ARM_GOT:
            faults.append("%s at 0x%x (%s, %s): GOT use" % (R_ARM_GOT[rtype], offset,
                                                           target, sym))
        elif rtype in R_ARM_ABSOLUTE:
            if not any(lo <= offset < hi for lo, hi in allowed):
                faults.append("%s at 0x%x (%s, against %s) outside the address slots and "
                              "layout_constants" % (R_ARM_ABSOLUTE[rtype], offset, target,
                                                    sym))
    return faults
