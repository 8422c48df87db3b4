"""PNG sizes against the optimisers, for bench/compare: the smallest peer's
PNG of a file given to `optipng -o2` and to `zopflipng` (both in Debian:
apt-get install optipng zopfli), and our default effort and best effort
(`-O 4`) set beside them. Used for the bench inputs (on the PNGs the convert
section made) and for a folder of real PCX files (../shared/realart/), each
converted once by every program.

Our size is also shown without its pHYs chunk (21 bytes), which the peers'
defaults leave out or write from the same header field, so that the table
shows where the resolution alone is the difference.

The targets: every file no larger than the smallest peer's PNG; in total no
more than 1.03 x what optipng -o2 makes of the smallest peer's PNG; the best
effort no larger than optipng -o2 on every file, in at most a fifth of its
time."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import benchlib
from benchlib import note

OPTIPNG_TOTAL_LIMIT = 1.03
BEST_TIME_SHARE = 0.2
# zopflipng spends minutes a megapixel: larger pictures are left to optipng.
ZOPFLI_MAX_PIXELS = 4_000_000

PILLOW_SAME = ("import sys; from PIL import Image\n"
               "ref = Image.open(sys.argv[1]).convert('RGB').tobytes()\n"
               "for p in sys.argv[2:]:\n"
               "    print('same' if Image.open(p).convert('RGB').tobytes() == ref else 'other')")


def optimisers() -> dict:
    found = {"optipng": shutil.which("optipng"), "zopflipng": shutil.which("zopflipng")}
    for name, path in found.items():
        if not path:
            note(f"{name} not found (apt-get install {'optipng' if name == 'optipng' else 'zopfli'}); "
                 "its column is left empty")
    return found


def references(source: Path, pixels: int, tools: dict, scratch: Path) -> dict:
    """What optipng -o2 and zopflipng make of one PNG: {label: (bytes, seconds)}."""
    made = {}
    if tools.get("optipng"):
        out = scratch / "optipng.png"
        out.unlink(missing_ok=True)
        seconds, error = benchlib.timed([tools["optipng"], "-o2", "-quiet", "-out", out, source])
        if not error:
            # optipng leaves no output where it could not beat the input.
            made["optipng -o2"] = (out.stat().st_size if out.exists() else source.stat().st_size, seconds)
        out.unlink(missing_ok=True)
    if tools.get("zopflipng") and pixels <= ZOPFLI_MAX_PIXELS:
        out = scratch / "zopflipng.png"
        out.unlink(missing_ok=True)
        seconds, error = benchlib.timed([tools["zopflipng"], "-y", source, out])
        if not error and out.exists():
            made["zopflipng"] = (out.stat().st_size, seconds)
        out.unlink(missing_ok=True)
    return made


def same_pixels(pillow: str | None, ours: Path, others: list) -> list:
    """For each of others, whether it shows our pixels (True where unknown)."""
    if not pillow or not others:
        return [True] * len(others)
    done = subprocess.run([pillow, "-c", PILLOW_SAME, ours, *others], capture_output=True, text=True,
                          check=False)
    verdicts = done.stdout.split()
    if done.returncode or len(verdicts) != len(others):
        return [True] * len(others)
    return [v == "same" for v in verdicts]


def phys_bytes(png: Path) -> int:
    """Bytes of the pHYs chunks of a PNG, framing included."""
    data = png.read_bytes()
    at, total = 8, 0
    while at + 12 <= len(data):
        length = int.from_bytes(data[at:at + 4], "big")
        if data[at + 4:at + 8] == b"pHYs":
            total += 12 + length
        at += 12 + length
    return total


class Row:
    """One file: our sizes and times, the smallest peer's, the references'."""

    def __init__(self, name: str):
        self.name = name
        self.ours = self.best = self.peer = None
        self.ours_bare = None  # without pHYs, which the peers' defaults leave out
        self.best_seconds = None
        self.peer_label = "-"
        self.refs: dict = {}
        self.note = ""


def row_from_outputs(name: str, made: dict, pixels: int, tools, scratch: Path, optimiser_tools: dict) -> Row:
    """made: {label: (role, path or None, seconds)} of one file's conversions."""
    row = Row(name)
    ours = made.get("pcximport convert")
    if not ours or not ours[1]:
        row.note = "refused by pcximport"
        return row
    row.ours = ours[1].stat().st_size
    row.ours_bare = row.ours - phys_bytes(ours[1])
    best = made.get("pcximport convert -O 4")
    if best and best[1]:
        row.best, row.best_seconds = best[1].stat().st_size, best[2]
    peers = [(label, path) for label, (role, path, _) in made.items() if role == "peer" and path]
    verdicts = same_pixels(tools.pillow, ours[1], [p for _, p in peers])
    peers = [(label, path) for (label, path), same in zip(peers, verdicts) if same]
    if peers:
        label, path = min(peers, key=lambda lp: lp[1].stat().st_size)
        row.peer_label, row.peer = label, path.stat().st_size
        row.refs = references(path, pixels, optimiser_tools, scratch)
    return row


def table(rows: list, Table, markdown: bool, verdict) -> tuple[str, list]:
    t = Table(["file", "ours", "ours w/o pHYs", "-O 4", "smallest peer", "peer bytes", "ours/peer",
               "w/o pHYs/peer", "optipng -o2",
               "ours/optipng", "-O 4/optipng", "-O 4 s/optipng s", "zopflipng", "ours/zopfli", "size",
               "best"], markdown)
    missed = []
    totals = {"ours": 0, "bare": 0, "peer": 0, "optipng": 0, "best": 0}
    for r in rows:
        opt = r.refs.get("optipng -o2")
        zop = r.refs.get("zopflipng")
        ok_size = None if not (r.ours and r.peer) else r.ours <= r.peer
        ok_best = None
        if r.best and opt:
            ok_best = r.best <= opt[0] and r.best_seconds <= BEST_TIME_SHARE * opt[1]
        if ok_size is False:
            alone = " (the pHYs chunk alone)" if r.ours_bare is not None and r.ours_bare <= r.peer else ""
            missed.append(f"{r.name}: size against the smallest peer{alone}")
        if ok_best is False:
            missed.append(f"{r.name}: best effort against optipng -o2")
        if r.ours and r.peer and opt and r.best:
            totals["ours"] += r.ours
            totals["bare"] += r.ours_bare
            totals["peer"] += r.peer
            totals["optipng"] += opt[0]
            totals["best"] += r.best

        def n(v):
            return f"{v:,}" if v else "-"

        def q(a, b):
            return f"{a / b:.3f}" if a and b else "-"

        t.add(r.name, n(r.ours) if r.ours else r.note or "-", n(r.ours_bare), n(r.best), r.peer_label, n(r.peer),
              q(r.ours, r.peer), q(r.ours_bare, r.peer), n(opt[0] if opt else None), q(r.ours, opt[0] if opt else None),
              q(r.best, opt[0] if opt else None),
              q(r.best_seconds, opt[1] if opt else None), n(zop[0] if zop else None),
              q(r.ours, zop[0] if zop else None), verdict(ok_size), verdict(ok_best))
    text = t.render()
    if totals["optipng"]:
        ratio = totals["ours"] / totals["optipng"]
        ok = ratio <= OPTIPNG_TOTAL_LIMIT
        if not ok:
            missed.append(f"total against optipng -o2 ({ratio:.3f})")
        text += (f"\ntotal over the {sum(1 for r in rows if r.ours and r.peer and r.refs.get('optipng -o2') and r.best)}"
                 f" files with every figure: ours {totals['ours']:,} ({totals['bare']:,} without pHYs), "
                 f"smallest peers {totals['peer']:,}, "
                 f"optipng -o2 {totals['optipng']:,}, -O 4 {totals['best']:,}; ours/optipng {ratio:.3f} "
                 f"(<= {OPTIPNG_TOTAL_LIMIT:g}: {verdict(ok)}), -O 4/optipng {totals['best'] / totals['optipng']:.3f}")
    return text, missed


def run_folder(folder: Path, tools, out: Path, Table, markdown: bool, verdict, convert_commands, probe,
               read_pcx_info) -> tuple[str, list, list]:
    """Every PCX file below folder, converted once by each program."""
    optimiser_tools = optimisers()
    files = sorted(p for p in folder.rglob("*") if p.is_file() and p.suffix.lower() == ".pcx")
    scratch = out / "sizes"
    scratch.mkdir(parents=True, exist_ok=True)
    rows = []
    for pcx in files:
        name = str(pcx.relative_to(folder))
        info = read_pcx_info(pcx)
        pixels = info.width * info.height if info else 0
        made = {}
        cmds = convert_commands(pcx, tools, scratch)
        for cmd in cmds:
            if cmd.output:
                cmd.output.unlink(missing_ok=True)
            seconds, _, error = probe(cmd, tools)
            path = cmd.output if not error and cmd.output and cmd.output.exists() else None
            made[cmd.label] = (cmd.role, path, seconds)
        rows.append(row_from_outputs(name, made, pixels, tools, scratch, optimiser_tools))
        for cmd in cmds:
            if cmd.output:
                cmd.output.unlink(missing_ok=True)
    text, missed = table(rows, Table, markdown, verdict)
    return text, missed, [vars(r) for r in rows]
