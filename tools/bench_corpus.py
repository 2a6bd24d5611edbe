#!/usr/bin/env python3
"""Builds the benchmark corpora, each packed exactly as tools/mkimage packs a kernel
(ARM branch converter, LZMA2 with a 32 MiB dictionary, CRC-32), and fetches Debian's
armel liblzma for the bare-metal comparison.

  code: 27,000,000 bytes of ARM-mode ELF executables and libraries (armel: ARMv5TE,
        soft-float EABI) from a fixed list of Debian bookworm packages, whole files in
        list order, identical files once;
  data: the strings, constant tables and initialised data of the same files (their
        .rodata, .data.rel.ro and .data sections): the non-code half of a kernel image.

The packages come from `apt-get download` through a private apt state under OUT_DIR
(own sources list, lists and cache; architecture armel only), so neither the system's
dpkg architectures nor its sources change. The mirror is the one the system's apt uses
for Debian (VELMO_DEBIAN_MIRROR overrides it). Without network the only corpus is the
earlier one, the project's ARM objects followed by generated ARM-like code ("own"), and
the output says so.

Usage: bench_corpus.py OUT_DIR
  -> OUT_DIR/corpora (the corpus names, one a line), OUT_DIR/NAME.bin, NAME.xz, NAME.txt,
     and OUT_DIR/liblzma.a when Debian's armel liblzma could be had.
What exists for the same package list is kept; delete OUT_DIR to fetch again.
"""
import hashlib
import os
import pathlib
import random
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import velmo_image  # noqa: E402  (the payload's xz settings, as tools/mkimage uses them)

SUITE = "bookworm"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
CODE_SIZE = 27_000_000
OWN_SIZE = 20_000_000
# (package, path prefix of the files taken, "" for all), whole files in this order:
# libraries (C, C++, crypto, database, XML, GLib), interpreters (Python, Perl and Tcl in
# their library form), a C compiler, the assembler's and linker's library, a debugger
# (which CODE_SIZE cuts). Only distinct programs: a binary and its library twin, or a
# package of many small programs sharing code, would make the corpus easier than a kernel.
CODE_PACKAGES = [
    ("libc6", "lib/"),
    ("libstdc++6", ""),
    ("libssl3", ""),
    ("libsqlite3-0", ""),
    ("libxml2", ""),
    ("libglib2.0-0", ""),
    ("libpython3.11", ""),
    ("libperl5.36", "usr/lib/arm-linux-gnueabi/libperl"),
    ("libtcl8.6", ""),
    ("tcc", "usr/bin/"),
    ("libbinutils", ""),
    ("gdb", ""),
]
DATA_SECTIONS = (".rodata", ".data.rel.ro", ".data")
LIBLZMA_PACKAGE = "liblzma-dev"
LIBLZMA_PATH = "usr/lib/arm-linux-gnueabi/liblzma.a"
EM_ARM = 40
SHT_PROGBITS = 1


def is_arm_elf(head: bytes) -> bool:
    """ELF, 32-bit, little-endian, machine ARM."""
    return head[:6] == b"\x7fELF\x01\x01" and int.from_bytes(head[18:20], "little") == EM_ARM


def arm_elf_files(root: pathlib.Path, prefix: str) -> list[pathlib.Path]:
    files = sorted(p for p in root.rglob("*") if p.is_file() and not p.is_symlink()
                   and p.relative_to(root).as_posix().startswith(prefix))
    out = []
    for f in files:
        with open(f, "rb") as fh:
            if is_arm_elf(fh.read(20)):
                out.append(f)
    return out


def unique(files: list[pathlib.Path]) -> list[pathlib.Path]:
    """The files in order, a file whose bytes were seen before left out (hard links,
    copies such as perl and perl5.36.0)."""
    seen, out = set(), []
    for f in files:
        digest = hashlib.sha256(f.read_bytes()).digest()
        if digest not in seen:
            seen.add(digest)
            out.append(f)
    return out


def concat(files: list[pathlib.Path], size: int) -> bytes | None:
    """The files' bytes one after another, cut at size; None when they are fewer."""
    out = bytearray()
    for f in files:
        out += f.read_bytes()
        if len(out) >= size:
            return bytes(out[:size])
    return None


def data_sections(files: list[pathlib.Path]) -> bytes:
    """The DATA_SECTIONS of each file, in file order."""
    out = bytearray()
    for f in files:
        elf = velmo_image.Elf(str(f))
        for s in elf.sections:
            if s["name"] in DATA_SECTIONS and s["type"] == SHT_PROGBITS:
                out += elf.data[s["offset"]:s["offset"] + s["size"]]
    return bytes(out)


def system_mirror() -> str | None:
    """The Debian mirror the system's apt reads its main component from."""
    if os.environ.get("VELMO_DEBIAN_MIRROR"):
        return os.environ["VELMO_DEBIAN_MIRROR"]
    run = subprocess.run(["apt-get", "indextargets", "--format",
                          "$(REPO_URI) $(RELEASE) $(COMPONENT)"],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return pick_mirror(run.stdout) if run.returncode == 0 else None


def pick_mirror(indextargets: str) -> str | None:
    """From `apt-get indextargets` lines "URI RELEASE COMPONENT": the URI of a plain
    Debian suite's main component (not a security or updates suite)."""
    for line in indextargets.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "main" and "-" not in parts[1] \
                and "security" not in parts[0]:
            return parts[0].rstrip("/")
    return None


class PrivateApt:
    """apt-get with its own state (an empty dpkg status too), lists, cache and sources
    under DIR, armel only."""

    def __init__(self, directory: pathlib.Path):
        self.dir = directory
        for sub in ("lists/partial", "cache/archives/partial"):
            (directory / sub).mkdir(parents=True, exist_ok=True)
        (directory / "status").touch()
        d = str(directory)
        self.options = ["-o", f"Dir::State={d}", "-o", f"Dir::State::Lists={d}/lists",
                        "-o", f"Dir::State::status={d}/status",
                        "-o", f"Dir::Cache={d}/cache",
                        "-o", f"Dir::Etc::SourceList={d}/sources.list",
                        "-o", "Dir::Etc::SourceParts=/nonexistent",
                        "-o", "APT::Architecture=armel", "-o", "APT::Architectures::=armel",
                        "-o", "Acquire::Retries=1", "-o", "Acquire::http::Timeout=30",
                        "-q"]
        if os.geteuid() == 0:
            # Downloads land in a directory the sandbox user cannot write.
            self.options += ["-o", "APT::Sandbox::User=root"]

    def run(self, args: list[str], cwd: pathlib.Path | None = None) -> bool:
        """apt-get ARGS; False, with the first lines of what it said, when it failed
        (update fails only in what it prints)."""
        run = subprocess.run(["apt-get"] + self.options + args, cwd=cwd, timeout=900,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        said = [line for line in run.stdout.splitlines() if line.startswith(("E:", "W:", "Err:"))]
        if run.returncode != 0 or said:
            print(f"corpus: apt-get {args[0]} failed:\n  " + "\n  ".join(said[:3]))
            return False
        return True

    def update(self, mirror: str) -> bool:
        (self.dir / "sources.list").write_text(
            f"deb [signed-by={KEYRING}] {mirror} {SUITE} main\n")
        return self.run(["update"])


def fetch(work: pathlib.Path) -> dict[str, tuple[pathlib.Path, str]] | None:
    """Downloads and unpacks every package; {package: (its root, its version)} or None."""
    mirror = system_mirror()
    if mirror is None or not os.path.exists(KEYRING):
        print("corpus: no Debian mirror in the system's apt sources, or no archive keyring")
        return None
    apt = PrivateApt(work / "apt")
    if not apt.update(mirror):
        return None
    names = [p for p, _ in CODE_PACKAGES] + [LIBLZMA_PACKAGE]
    debs = work / "debs"
    shutil.rmtree(debs, ignore_errors=True)
    debs.mkdir()
    if not apt.run(["download"] + [n + ":armel" for n in names], cwd=debs):
        return None
    roots = {}
    for name in names:
        (deb,) = debs.glob(f"{name}_*_armel.deb")
        root = work / "root" / name
        shutil.rmtree(root, ignore_errors=True)
        root.mkdir(parents=True)
        subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
        version = subprocess.run(["dpkg-deb", "-f", str(deb), "Version"], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout.strip()
        roots[name] = (root, version)
    return roots


def own_code() -> bytes:
    """The project's ARM objects, then generated code: words from a small vocabulary of
    instructions with BL calls among a few hundred functions."""
    root = pathlib.Path(__file__).resolve().parent.parent
    out = bytearray()
    for f in sorted((root / "build").rglob("target/**/*.o")):
        out += f.read_bytes()
        if len(out) >= OWN_SIZE // 4:
            break
    rng = random.Random(1)
    vocab = [rng.choice([0xe1a00000, 0xe2800000, 0xe5900000, 0xe5800000, 0xe3500000,
                         0xe59f0000, 0xe3a00000, 0x0a000000, 0x1a000000])
             | rng.randrange(8) << 16 | rng.randrange(8) << 12 | rng.randrange(64) * 4
             for _ in range(600)]
    funcs = [rng.randrange(OWN_SIZE // 4) * 4 for _ in range(300)]
    while len(out) < OWN_SIZE:
        here = len(out)
        if rng.random() < 0.1:
            w = 0xEB000000 | ((rng.choice(funcs) - here - 8) >> 2 & 0xFFFFFF)
        else:
            w = vocab[int(rng.paretovariate(1.2)) % len(vocab)]
        out += w.to_bytes(4, "little")
    return bytes(out[:OWN_SIZE])


def write_corpus(out_dir: pathlib.Path, name: str, data: bytes, source: str) -> str:
    (out_dir / f"{name}.bin").write_bytes(data)
    packed = velmo_image.run_tool(velmo_image.XZ_COMMAND + [str(out_dir / f"{name}.bin")])
    (out_dir / f"{name}.xz").write_bytes(packed)
    line = (f"{name}: {source}; {len(data)} bytes -> {len(packed)} bytes, sha256 "
            f"{hashlib.sha256(data).hexdigest()[:16]}")
    (out_dir / f"{name}.txt").write_text(line + "\n")
    return line


def build(out_dir: pathlib.Path) -> list[str]:
    """Makes the corpora; returns their names."""
    roots = fetch(out_dir)
    if roots is None:
        print("corpus: NO NETWORK OR NO ARMEL PACKAGES: falling back to the project's own "
              "corpus (ARM objects + generated ARM-like code), easier than real ARM code: "
              "its figures do not compare with those of the real corpora")
        print(write_corpus(out_dir, "own", own_code(),
                           "project ARM objects + generated ARM-like code"))
        return ["own"]
    files = unique([f for name, prefix in CODE_PACKAGES
                    for f in arm_elf_files(roots[name][0], prefix)])
    code = concat(files, CODE_SIZE)
    if code is None:
        raise SystemExit(f"corpus: the packages give fewer than {CODE_SIZE} bytes of ELF")
    # The files the cut code corpus holds, the last one in part.
    used, total = [], 0
    for f in files:
        if total >= CODE_SIZE:
            break
        used.append(f)
        total += f.stat().st_size
    listed = ", ".join(f"{name} {roots[name][1]}" for name, _ in CODE_PACKAGES)
    print(write_corpus(out_dir, "code", code,
                       f"ARM ELF files of Debian {SUITE} armel {listed}"))
    print(write_corpus(out_dir, "data", data_sections(used),
                       f"{'/'.join(DATA_SECTIONS)} sections of the code corpus's files"))
    root, version = roots[LIBLZMA_PACKAGE]
    shutil.copyfile(root / LIBLZMA_PATH, out_dir / "liblzma.a")
    (out_dir / "liblzma.txt").write_text(f"{LIBLZMA_PACKAGE}:armel {version}\n")
    return ["code", "data"]


def main() -> int:
    out_dir = pathlib.Path(sys.argv[1]).resolve()
    out_dir.mkdir(parents=True, exist_ok=True)
    manifest = out_dir / "corpora"
    key = repr((SUITE, CODE_SIZE, CODE_PACKAGES, DATA_SECTIONS, velmo_image.XZ_COMMAND))
    key_file = out_dir / "corpora.key"
    if manifest.exists() and key_file.exists() and key_file.read_text() == key:
        names = manifest.read_text().split()
        if all((out_dir / f"{n}.xz").exists() for n in names):
            for n in names:
                print("corpus " + (out_dir / f"{n}.txt").read_text().strip())
            return 0
    names = build(out_dir)
    manifest.write_text("".join(n + "\n" for n in names))
    # An offline fallback is not kept: the next run tries the network again.
    if names != ["own"]:
        key_file.write_text(key)
    return 0


if __name__ == "__main__":
    sys.exit(main())
