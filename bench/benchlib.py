"""What bench/make-inputs and bench/compare share: where things are, how the
bench programs are found or built, and which peers this machine has."""

from __future__ import annotations

import os
import shlex
import shutil
import struct
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
DEFAULT_INPUTS = BENCH / "inputs"
OUT = BENCH / "out"
DEFAULT_BUILD = ROOT / "build" / "default"

# ImageMagick 6's binary under Debian's name first; `convert` may be either
# ImageMagick or something else entirely, so it is asked for its version.
IMAGEMAGICK_NAMES = ("convert-im6.q16", "convert-im6", "magick", "convert")


def note(text: str) -> None:
    print(f"note: {text}", file=sys.stderr, flush=True)


def die(text: str) -> None:
    print(f"error: {text}", file=sys.stderr, flush=True)
    sys.exit(1)


def run(cmd: list[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(cmd, check=False, **kwargs)


def timed(argv: list, env=None, cwd: Path | None = None) -> tuple[float, str]:
    """One run by the wall clock: its seconds, and "" or why it failed."""
    start = time.monotonic()
    done = subprocess.run([str(a) for a in argv], cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, check=False)
    seconds = time.monotonic() - start
    if done.returncode:
        lines = done.stderr.decode(errors="replace").strip().splitlines()
        return seconds, f"exit {done.returncode}: {lines[-1][:200] if lines else ''}"
    return seconds, ""


# ---- The programs of bench/ -------------------------------------------------

@dataclass(frozen=True)
class BenchProgram:
    target: str          # the CMake target, also the binary's name
    source: str          # its source in bench/
    libs: tuple = ()     # extra link flags when built here
    pkg: str = ""        # pkg-config package whose flags it needs


FLOOR = BenchProgram("pcxbench_floor", "floor.cpp")
GEN = BenchProgram("pcxbench_gen", "pcxgen.cpp")
FREEIMAGE = BenchProgram("pcxbench_freeimage", "peer_freeimage.cpp", libs=("-lfreeimage",))
SDLIMAGE = BenchProgram("pcxbench_sdlimage", "peer_sdlimage.cpp", pkg="SDL2_image")


def program(prog: BenchProgram, build: Path | None) -> tuple[Path | None, str]:
    """The program from the build directory, or else built here into
    bench/out/bin with the system compiler. Returns (path, why not)."""
    if build is not None:
        built = build / "bin" / prog.target
        if built.is_file() and os.access(built, os.X_OK):
            if built.stat().st_mtime >= (BENCH / prog.source).stat().st_mtime:
                return built, ""
            note(f"{built} is older than bench/{prog.source}; building a fresh copy")
    target = OUT / "bin" / prog.target
    sources = [BENCH / prog.source] + sorted(BENCH.glob("*.h"))
    if target.is_file() and all(target.stat().st_mtime >= s.stat().st_mtime for s in sources):
        return target, ""
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if not cxx:
        return None, "no C++ compiler to build it"
    flags: list[str] = []
    if prog.pkg:
        pc = run(["pkg-config", "--cflags", "--libs", prog.pkg], capture_output=True, text=True) \
            if shutil.which("pkg-config") else None
        if pc is None or pc.returncode != 0:
            return None, f"pkg-config knows no {prog.pkg}"
        flags = shlex.split(pc.stdout)
    target.parent.mkdir(parents=True, exist_ok=True)
    cmd = [cxx, "-std=c++20", "-O2", "-o", str(target), str(BENCH / prog.source), *flags, *prog.libs]
    built = run(cmd, capture_output=True, text=True)
    if built.returncode != 0:
        first = (built.stderr.strip().splitlines() or ["?"])[0]
        return None, f"building it failed: {first}"
    return target, ""


# ---- Peers on this machine --------------------------------------------------

def pillow_python() -> str | None:
    """A Python that can import PIL: $PCX_BENCH_PILLOW_PYTHON, Debian's
    /usr/bin/python3 (python3-pil belongs to it), then python3 on PATH."""
    candidates = [os.environ.get("PCX_BENCH_PILLOW_PYTHON"), "/usr/bin/python3", shutil.which("python3")]
    for py in candidates:
        if py and os.access(py, os.X_OK):
            if run([py, "-c", "import PIL.Image"], capture_output=True).returncode == 0:
                return py
    return None


def imagemagick() -> str | None:
    for name in IMAGEMAGICK_NAMES:
        path = shutil.which(name)
        if path:
            ver = run([path, "-version"], capture_output=True, text=True)
            if ver.returncode == 0 and "ImageMagick" in ver.stdout:
                return path
    return None


def imagemagick_env() -> dict:
    """ImageMagick's environment with the bench-local policy, which lifts
    only the resource caps that Debian's policy sets for large images."""
    env = dict(os.environ)
    env["MAGICK_CONFIGURE_PATH"] = str(BENCH / "magick")
    return env


def graphicsmagick() -> str | None:
    return shutil.which("gm")


# ---- PCX headers ------------------------------------------------------------

@dataclass(frozen=True)
class PcxInfo:
    version: int
    encoding: int
    bits: int
    planes: int
    width: int
    height: int
    bytes_per_line: int

    @property
    def layout(self) -> str:
        if self.planes > 1:
            return f"{self.planes} planes x {self.bits} bit"
        if self.bits <= 1 and self.planes == 1:
            return "bilevel"
        return f"{self.bits}-bit"


def read_pcx_info(path: Path) -> PcxInfo | None:
    try:
        with open(path, "rb") as f:
            head = f.read(128)
    except OSError:
        return None
    if len(head) < 128 or head[0] != 10:
        return None
    x0, y0, x1, y1 = struct.unpack_from("<4H", head, 4)
    return PcxInfo(version=head[1], encoding=head[2], bits=head[3],
                   planes=1 if head[1] == 0 else head[65],
                   width=(x1 - x0 + 1) & 0xFFFF, height=(y1 - y0 + 1) & 0xFFFF,
                   bytes_per_line=struct.unpack_from("<H", head, 66)[0])
