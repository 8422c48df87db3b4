"""The batch section of bench/compare: a folder of small files converted to
PNG by `pcximport convert -d` and by the peers' batch forms, and the whole
process of one small convert against `pcxtoppm | pnmtopng`; then the real
files (../shared/realart/) that pcximport and GraphicsMagick both convert,
copied flat into one folder, as a batch judged against GraphicsMagick the
same way (one worker, and equal CPUs).

Every batch run starts with an empty output folder and is timed as a whole
(the Python clock around the process); its median over the runs is taken.
Each tool must leave one PNG per input, or its row shows the error."""

from __future__ import annotations

import json
import re
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

import benchlib
from benchlib import note

BATCH_SPEEDUP = 3.0      # pcximport convert -d at least this much faster than the fastest peer
ONE_WORKER_LIMIT = 1.0   # convert -d -j 1 against GraphicsMagick's mogrify, one process
EQUAL_CPUS = (1, 6)      # convert -d -j N against mogrify run by xargs -P N on the same files
EQUAL_CPUS_SPEEDUP = 1.5
# One 320 x 200 convert against `sh -c 'pcxtoppm | pnmtopng > out'`, whole
# processes as a user types them: the pipeline's time includes its shell and
# its two programs. It was 0.35 when the pipeline was first measured here;
# the target is 0.45.
SINGLE_LIMIT = 0.45
RSS_LIMIT_MIB = 16.0     # peak of any one process of the batch

PILLOW_LOOP = ("import sys\nfrom PIL import Image\nout = sys.argv[1]\n"
               "for f in sys.argv[2:]:\n    Image.open(f).save(out + '/' + f[:-4] + '.png', format='PNG')\n")
NETPBM_LOOP = 'for f in *.pcx; do pcxtoppm "$f" | pnmtopng > "$0/${f%.pcx}.png"; done'


def batch_folder(inputs: Path) -> Path:
    return inputs / "batch"


def equal_cpus_label(n: int, ours: bool) -> str:
    return f"pcximport convert -d -j {n}" if ours else f"GraphicsMagick mogrify, xargs -P {n}"


def commands(tools, files: list, out: Path, listing: Path) -> list:
    """(label, role, argv, env) of every batch conversion on this machine.
    listing: a file to hold the inputs' names for xargs."""
    cmds = []
    if tools.pcximport:
        cmds.append(("pcximport convert -d", "ours",
                     [str(tools.pcximport), "convert", "--quiet", "-d", str(out), *files], None))
        cmds.append(("pcximport convert -d --fast", "ours, fast",
                     [str(tools.pcximport), "convert", "--quiet", "--fast", "-d", str(out), *files], None))
        cmds.append(("pcximport convert -d -j 1", "reference",
                     [str(tools.pcximport), "convert", "--quiet", "-j", "1", "-d", str(out), *files], None))
    if tools.pillow:
        cmds.append(("Pillow loop, one process", "peer", [tools.pillow, "-c", PILLOW_LOOP, str(out), *files], None))
    if tools.graphicsmagick:
        cmds.append(("GraphicsMagick mogrify", "peer",
                     [tools.graphicsmagick, "mogrify", "-output-directory", str(out), "-format", "png", *files],
                     None))
    # The same CPUs on both sides: N workers against N mogrify processes,
    # each given an equal share of the files.
    xargs = shutil.which("xargs")
    listing.write_bytes(b"".join(f.encode() + b"\0" for f in files))
    for n in EQUAL_CPUS:
        if tools.pcximport and n != 1:
            cmds.append((equal_cpus_label(n, True), "ours, equal CPUs",
                         [str(tools.pcximport), "convert", "--quiet", "-j", str(n), "-d", str(out), *files], None))
        if tools.graphicsmagick and xargs:
            share = str(-(-len(files) // n))
            cmds.append((equal_cpus_label(n, False), "peer, equal CPUs",
                         [xargs, "-0", "-a", str(listing), "-P", str(n), "-n", share, tools.graphicsmagick,
                          "mogrify", "-output-directory", str(out), "-format", "png"], None))
    mogrify = shutil.which("mogrify-im6.q16") or shutil.which("mogrify")
    if tools.imagemagick and mogrify:
        cmds.append(("ImageMagick mogrify", "peer", [mogrify, "-path", str(out), "-format", "png", *files],
                     benchlib.imagemagick_env()))
    if tools.pcxtoppm and tools.pnmtopng:
        cmds.append(("shell loop of pcxtoppm | pnmtopng", "peer", ["sh", "-c", NETPBM_LOOP, str(out)], None))
    return cmds


def run_batch(argv: list, env, cwd: Path, out: Path) -> tuple[float, str]:
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    return benchlib.timed(argv, env, cwd)


def peak_rss(tools, argv: list, env, cwd: Path, out: Path) -> float | None:
    """The largest peak RSS of any one process of the command, in MiB."""
    if not tools.gnu_time:
        return None
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    with tempfile.NamedTemporaryFile("r", suffix=".time") as report:
        subprocess.run([tools.gnu_time, "-v", "-o", report.name, *argv], cwd=cwd, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", report.read())
    return int(match.group(1)) / 1024 if match else None


def hyperfine_times(tools, argv: list, runs: int, cwd: Path) -> list:
    with tempfile.NamedTemporaryFile("r", suffix=".json") as export:
        subprocess.run([tools.hyperfine, "-N", "--style", "none", "--warmup", "10", "--runs", str(runs),
                        "--export-json", export.name, subprocess.list2cmdline(argv)],
                       cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return json.load(export)["results"][0]["times"]


def single(tools, pcx: Path, out: Path, quick: bool) -> dict:
    """One small file, whole processes: our convert and import against the pipeline."""
    runs = 50 if quick else 300
    png = out / "single.png"
    cmds = {}
    if tools.pcximport:
        cmds["pcximport convert"] = [str(tools.pcximport), "convert", "--quiet", "-o", str(png), str(pcx)]
        cmds["pcximport import"] = [str(tools.pcximport), "import", "--quiet", "-o", str(out / "single.rec"),
                                    str(pcx)]
    if tools.pcxtoppm and tools.pnmtopng:
        cmds["pcxtoppm | pnmtopng"] = ["sh", "-c", f'pcxtoppm "$0" | pnmtopng > "$1"', str(pcx),
                                       str(out / "single-netpbm.png")]
    # In six rounds of every command in turn, each round in the other order:
    # 300 runs of one and then 300 of the other put a drift of the machine's
    # load all on one side (the convert's ratio came out 0.35, 0.51 and 0.56
    # in three runs of an hour).
    rounds = 6
    walls: dict = {label: [] for label in cmds}
    for round_ in range(rounds):
        labels = list(cmds) if round_ % 2 == 0 else list(reversed(cmds))
        for label in labels:
            argv = cmds[label]
            if tools.hyperfine:
                walls[label] += hyperfine_times(tools, argv, max(1, runs // rounds), out)
                continue
            for _ in range(max(1, runs // rounds)):
                start = time.monotonic()
                subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
                walls[label].append(time.monotonic() - start)
    return {label: statistics.median(w) for label, w in walls.items()}


def real_batch_folder(tools, realart: Path, into: Path) -> list:
    """The real files that both pcximport and GraphicsMagick convert, copied
    flat into `into` (their folders joined to their names by '-'): the
    files whose batch is set beside GraphicsMagick's. Their names."""
    shutil.rmtree(into, ignore_errors=True)
    into.mkdir(parents=True)
    probe = into.parent / "real-batch-probe"
    probe.mkdir(parents=True, exist_ok=True)
    names = []
    for pcx in sorted(p for p in realart.rglob("*") if p.is_file() and p.suffix.lower() == ".pcx"):
        name = "-".join(pcx.relative_to(realart).parts)
        ours = benchlib.run([str(tools.pcximport), "convert", "--quiet", "-o", str(probe / "ours.png"), str(pcx)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        theirs = benchlib.run([tools.graphicsmagick, "convert", str(pcx), str(probe / "gm.png")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if ours.returncode == 0 and theirs.returncode == 0:
            shutil.copyfile(pcx, into / name)
            names.append(name)
    shutil.rmtree(probe, ignore_errors=True)
    return names


def run_section(args, tools, out_root: Path, table_class, heading, verdict) -> tuple[dict, list]:
    folder = batch_folder(args.inputs)
    files = sorted(p.name for p in folder.glob("*.pcx")) if folder.is_dir() else []
    record: dict = {}
    missed: list = []
    if not files:
        note(f"no batch inputs in {folder}: run bench/make-inputs; the batch section is skipped")
    else:
        record, missed = run_folder(args, tools, folder, files, out_root, table_class, heading, verdict,
                                    f"batch: {len(files)} files of {folder} to PNG", True)
    # The real files as a batch: the same targets against GraphicsMagick, on
    # pictures of a few chunks where the generated drawings are one.
    if not args.no_realart and args.realart.is_dir() and tools.pcximport and tools.graphicsmagick:
        real = out_root / "real-batch-inputs"
        names = real_batch_folder(tools, args.realart, real)
        if names:
            r, m = run_folder(args, tools, real, names, out_root, table_class, heading, verdict,
                              f"batch of the real files: the {len(names)} of {args.realart} that pcximport and "
                              f"GraphicsMagick both convert, in one folder", False)
            record["real"] = r
            missed += [f"real files: {text}" for text in m]
        shutil.rmtree(real, ignore_errors=True)
    return record, missed


def run_folder(args, tools, folder: Path, files: list, out_root: Path, table_class, heading, verdict, title: str,
               generated: bool) -> tuple[dict, list]:
    """One folder's batch, timed and judged. `generated`: the bench's own
    drawings, also judged against the fastest peer and for peak RSS, and
    with one file's whole process timed."""
    out = out_root / "batch"
    runs = 1 if args.quick else 5
    record: dict = {"files": len(files), "results": {}}
    missed: list = []

    heading(title, 2, args.markdown)
    results = []
    listing = out_root / "batch-files"
    out_root.mkdir(parents=True, exist_ok=True)
    # A first run of each (which warms the caches, counts the PNGs and
    # their bytes), then rounds of every command in turn, each round in the
    # other order: a batch's first runs after another's are the slowest
    # (ours 0.46, 0.37, 0.34 s, then 0.25 from the fourth on), and a
    # machine's load drifts, so no command gets all the cold or the quiet
    # runs. One slower than 20 s is timed by its first run alone.
    cmds = commands(tools, files, out, listing)
    walls: list = []
    for label, role, argv, env in cmds:
        seconds, error = run_batch(argv, env, folder, out)
        made = sum(1 for _ in out.rglob("*.png"))
        if not error and made != len(files):
            error = f"{made} PNGs for {len(files)} inputs"
        png_bytes = sum(p.stat().st_size for p in out.rglob("*.png")) if not error else None
        rss = peak_rss(tools, argv, env, folder, out) if role.startswith("ours") and not error else None
        walls.append([] if seconds < 20 else [seconds])
        results.append({"label": label, "role": role, "median": None, "runs": 0, "rss_mib": rss,
                        "png_bytes": png_bytes, "error": error})
    timed_again = [i for i, r in enumerate(results) if not r["error"] and not walls[i]]
    for round_ in range(runs):
        for i in (timed_again if round_ % 2 == 0 else reversed(timed_again)):
            argv, env = cmds[i][2], cmds[i][3]
            walls[i].append(run_batch(argv, env, folder, out)[0])
    for r, w in zip(results, walls):
        if not r["error"]:
            r["median"] = statistics.median(w)
            r["runs"] = len(w)
        if args.verbose:
            note(f"    {r['label']}: {r['median']} s")
    shutil.rmtree(out, ignore_errors=True)
    listing.unlink(missing_ok=True)

    ours = next((r for r in results if r["role"] == "ours" and r["median"]), None)
    peers = [r for r in results if r["role"] == "peer" and r["median"]]
    timed = {r["label"]: r for r in results if r["median"]}
    fastest = min(peers, key=lambda r: r["median"]) if peers else None
    table = table_class(["command", "s", "files/s", "runs", "ours vs it", "peak RSS MiB", "PNG bytes, all",
                         "ours/it, size"], args.markdown)
    for r in results:
        if r["error"]:
            table.add(r["label"], "-", "-", "-", r["error"], "-", "-", "-")
            continue
        speedup = f"{r['median'] / ours['median']:.2f}x" if ours and r is not ours else ""
        size_ratio = (f"{ours['png_bytes'] / r['png_bytes']:.3f}"
                      if ours and r is not ours and ours["png_bytes"] and r["png_bytes"] else "")
        table.add(r["label"], f"{r['median']:.3f}", f"{len(files) / r['median']:.0f}", str(r["runs"]), speedup,
                  f"{r['rss_mib']:.1f}" if r["rss_mib"] else "", f"{r['png_bytes']:,}" if r["png_bytes"] else "",
                  size_ratio)
    print(table.render())
    sized = [r for r in peers if r["png_bytes"]]
    if ours and ours["png_bytes"] and sized:
        smallest = min(sized, key=lambda r: r["png_bytes"])
        print(f"\nPNG bytes of the whole batch: ours {ours['png_bytes']:,}, the smallest peer's "
              f"({smallest['label']}) {smallest['png_bytes']:,}: {ours['png_bytes'] / smallest['png_bytes']:.3f}x "
              f"(not judged)")
    if ours and fastest and generated:
        gain = fastest["median"] / ours["median"]
        ok = gain >= BATCH_SPEEDUP
        print(f"\npcximport convert -d: {gain:.1f}x faster than the fastest peer ({fastest['label']}); "
              f"target {BATCH_SPEEDUP:.0f}x: {verdict(ok)}")
        if not ok:
            missed.append(f"batch {gain:.1f}x the fastest peer")
    fast = next((r for r in results if r["role"] == "ours, fast" and r["median"]), None)
    if fast and fastest:
        print(f"pcximport convert -d --fast: {fastest['median'] / fast['median']:.1f}x faster than the fastest peer "
              f"(not judged)")
    one = timed.get("pcximport convert -d -j 1")
    mogrify = timed.get("GraphicsMagick mogrify")
    if one and mogrify:
        ratio = one["median"] / mogrify["median"]
        ok = ratio <= ONE_WORKER_LIMIT
        print(f"pcximport convert -d -j 1: {ratio:.2f}x the time of GraphicsMagick mogrify; "
              f"target {ONE_WORKER_LIMIT:.2f}x: {verdict(ok)}")
        if not ok:
            missed.append(f"batch -j 1 {ratio:.2f}x gm mogrify")
    for n in EQUAL_CPUS:
        mine = one if n == 1 else timed.get(equal_cpus_label(n, True))
        theirs = timed.get(equal_cpus_label(n, False))
        if mine and theirs:
            gain = theirs["median"] / mine["median"]
            ok = gain >= EQUAL_CPUS_SPEEDUP
            print(f"equal CPUs, N = {n}: convert -d -j {n} {gain:.2f}x faster than mogrify by xargs -P {n}; "
                  f"target {EQUAL_CPUS_SPEEDUP}x: {verdict(ok)}")
            if not ok:
                missed.append(f"batch at {n} CPUs {gain:.2f}x gm mogrify by xargs")
    if ours and ours["rss_mib"] and generated:
        ok = ours["rss_mib"] <= RSS_LIMIT_MIB
        print(f"peak RSS of any one process of the batch: {ours['rss_mib']:.1f} MiB; "
              f"target {RSS_LIMIT_MIB:.0f} MiB a worker: {verdict(ok)}")
        if not ok:
            missed.append(f"batch peak RSS {ours['rss_mib']:.1f} MiB")
    record["results"] = results

    sample = None
    for name in files if generated else []:
        info = benchlib.read_pcx_info(folder / name)
        if info and (info.width, info.height) == (320, 200) and info.layout == "8-bit":
            sample = folder / name
            break
    if sample:
        out.mkdir(parents=True, exist_ok=True)
        times = single(tools, sample, out, args.quick)
        shutil.rmtree(out, ignore_errors=True)
        heading(f"one file, whole process: {sample.name} (320 x 200, 8-bit)", 3, args.markdown)
        table = table_class(["command", "ms"], args.markdown)
        for label, t in times.items():
            table.add(label, f"{t * 1000:.2f}")
        print(table.render())
        if "pcximport convert" in times and "pcxtoppm | pnmtopng" in times:
            ratio = times["pcximport convert"] / times["pcxtoppm | pnmtopng"]
            ok = ratio <= SINGLE_LIMIT
            print(f"\none convert / pcxtoppm | pnmtopng: {ratio:.2f}; target {SINGLE_LIMIT}: {verdict(ok)}")
            if not ok:
                missed.append(f"one convert {ratio:.2f}x pcxtoppm | pnmtopng")
        record["single"] = {"file": sample.name, "seconds": times}
    return record, missed
