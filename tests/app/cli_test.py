#!/usr/bin/env python3
"""pcximport as a user runs it: exit codes, the one-line errors, the listing
of `show` with its offsets for new and appended files, and record files left
as they were by a failed import."""

import argparse
import os
import pty
import resource
import shutil
import signal
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from pcxtest import FolderCase, pcx_header, png_without, read_file, write_file  # noqa: E402

PROGRAM = None
FIXTURES = None

BILEVEL = "pillow-bilevel-16x5.pcx"
EIGHT_BIT = "netpbm-8bit-70x12.pcx"
PLANES = "netpbm-planes4-16x5.pcx"
REFUSED = "netpbm-24bit-13x7.pcx"       # import refuses it; convert reads it itself
UNREAD = "hand-v5-planes15x1-8x2.pcx"   # refused by both
UNREAD_WHY = "15 planes of 1 bit: 15 bits of colour (at most 14 are read)"


def fixture(name):
    return os.path.join(FIXTURES, name)


def pcx(width, height, xmin=0, ymin=0, fill=0x11, pixels=None):
    """An 8-bit PCX of our own: literal bytes only (`pixels`, each under 0xC0,
    or `fill`), a grey table at the end."""
    line = max(width, 1)
    header = pcx_header(5, 8, 1, width, height, line, x_min=xmin, y_min=ymin,
                        palette_info=0, dpi=0)
    data = bytearray()
    for y in range(height):
        data += pixels[y * line:(y + 1) * line] if pixels else bytes([fill]) * line
    table = bytes(v for i in range(256) for v in (i, i, i))
    return header + bytes(data) + b"\x0c" + table


class Cli(FolderCase):
    prefix = "pcximport-cli-"

    def read(self, name):
        return read_file(self.path(name))

    def run_tool(self, *args, env=None):
        result = subprocess.run([PROGRAM, *args], capture_output=True, text=True,
                                env=env or self.env, stdin=subprocess.DEVNULL, timeout=120)
        return result.returncode, result.stdout, result.stderr

    def ok(self, *args, env=None):
        code, out, err = self.run_tool(*args, env=env)
        self.assertEqual(code, 0, f"{args}: {err}")
        return out, err

    def fails(self, code, *args, env=None):
        got, out, err = self.run_tool(*args, env=env)
        self.assertEqual(got, code, f"{args}: exit {got}, stderr {err!r}")
        # Progress texts may come first; the failure is one line, the last.
        lines = err.splitlines()
        failures = [line for line in lines if line.startswith("pcximport: ")]
        self.assertEqual(len(failures), 1, f"{args}: one line of error, got {err!r}")
        self.assertEqual(lines[-1], failures[0])
        return failures[0], out

    def show(self, records):
        out, _ = self.ok("show", records)
        items = []
        for line in out.splitlines():
            fields = line.split()
            items.append({"offset": int(fields[0]), "signature": fields[1],
                          "length": int(fields[2]), "name": fields[3],
                          "fields": dict(f.split("=", 1) for f in fields[4:])})
        return items

    def assert_laid_out(self, items, size):
        """Items follow one another without gaps; a pad byte stands exactly
        where a record would begin at an odd offset."""
        at = 0
        for item in items:
            self.assertEqual(item["offset"], at, item)
            if item["name"] == "pad":
                self.assertEqual(at % 2, 1, item)
            elif item["name"] != "leading-word":
                self.assertEqual(at % 2, 0, item)
            at += item["length"]
        self.assertEqual(at, size)

    # ---- Usage -----------------------------------------------------------------

    def test_help_and_version(self):
        out, _ = self.ok("--help")
        self.assertIn("pcximport import", out)
        self.assertIn("pcximport render", out)
        for spelling in ("-h", "help"):
            with self.subTest(spelling=spelling):
                self.assertEqual(self.ok(spelling), (out, ""))
        out, _ = self.ok("--version")
        self.assertRegex(out, r"^pcximport \d+\.\d+\.\d+\n$")

    def test_usage_errors_exit_2(self):
        records = self.path("r.rec")
        cases = [
            (),
            ("frobnicate",),
            ("import", fixture(BILEVEL)),
            ("import", "-o", records),
            ("import", "--bogus", "-o", records, fixture(BILEVEL)),
            ("import", "-o"),
            ("import", "--raster-limit", "lots", "-o", records, fixture(BILEVEL)),
            ("show",),
            ("show", records, records),
            ("render", "-o", self.path("x.png")),
            ("render", "--picture", "0", "-o", self.path("x.png"), records),
            ("render", "--picture", "two", "-o", self.path("x.png"), records),
            ("convert", "-o", self.path("x.png")),
            ("convert", "--append", "-o", self.path("x.png"), fixture(BILEVEL)),
        ]
        for args in cases:
            with self.subTest(args=args):
                self.fails(2, *args)
        self.assertFalse(os.path.exists(records))

    def test_output_that_is_an_input_is_refused_before_anything_is_written(self):
        original = self.read_fixture(BILEVEL)
        copy = self.put("in.pcx", original)
        link = self.path("link.pcx")
        os.symlink(copy, link)
        for args in (("import", "-o", copy, copy),
                     ("import", "--append", "-o", link, fixture(EIGHT_BIT), copy),
                     ("convert", "-o", copy, copy),
                     ("render", "-o", copy, copy)):
            with self.subTest(args=args):
                line, _ = self.fails(2, *args)
                self.assertIn("nothing was written", line)
                self.assertEqual(self.read("in.pcx"), original)

    def read_fixture(self, name):
        return read_file(fixture(name))

    # ---- Import and show ----------------------------------------------------------

    def test_new_file_layout(self):
        records = self.path("new.rec")
        self.ok("import", "--quiet", "-o", records, fixture(EIGHT_BIT))
        items = self.show(records)
        self.assert_laid_out(items, os.path.getsize(records))
        self.assertEqual([(i["offset"], i["signature"], i["length"], i["name"]) for i in items[:3]],
                         [(0, "-", 2, "leading-word"), (2, "153", 28, "graphic"),
                          (30, "149", 38, "bitmap-header")])
        header = items[2]["fields"]
        self.assertEqual(header, {"reserved1": "0", "reserved2": "0", "reserved3": "0" * 24,
                                  "width": "70", "height": "12", "pixelBits": "8",
                                  "samplesPerPixel": "1", "sampleBits": "8",
                                  "segmentCount": header["segmentCount"], "colorCount": "256",
                                  "patternCount": "0"})
        segments = [i for i in items if i["name"] == "bitmap-segment"]
        self.assertEqual(items[3]["offset"], 68)
        self.assertEqual(len(segments), int(header["segmentCount"]))
        self.assertEqual(sum(int(s["fields"]["rowCount"]) for s in segments), 12)
        tables = [i for i in items if i["name"] == "color-table"]
        self.assertEqual(len(tables), 1)
        self.assertEqual(tables[0]["fields"], {"count": "256"})
        self.assertEqual(tables[0]["length"], 6 + 3 * 256)

    def test_appends_keep_the_earlier_pictures_and_pad_odd_ends(self):
        # Pictures ending at odd and at even offsets, each appended to.
        seen = set()
        for name in (BILEVEL, EIGHT_BIT, PLANES, "netpbm-bilevel-pbm-33x9.pcx",
                     "netpbm-packed2-13x7.pcx", "netpbm-planes2-13x7.pcx"):
            records = self.path(name + ".rec")
            self.ok("import", "--quiet", "-o", records, fixture(name))
            before = self.read(name + ".rec")
            size = len(before)
            self.ok("import", "--quiet", "--append", "-o", records, fixture(BILEVEL))
            self.assertEqual(self.read(name + ".rec")[:size], before)
            items = self.show(records)
            self.assert_laid_out(items, os.path.getsize(records))
            later = [i for i in items if i["offset"] >= size]
            graphic = size + size % 2
            if size % 2:
                self.assertEqual((later[0]["offset"], later[0]["name"]), (size, "pad"))
            self.assertEqual([(i["offset"], i["name"]) for i in later if i["name"] != "pad"][:2],
                             [(graphic, "graphic"), (graphic + 28, "bitmap-header")])
            seen.add(size % 2)
        self.assertEqual(seen, {0, 1}, "both parities of file size were appended to")

    def test_append_to_an_empty_file_has_no_leading_word(self):
        records = self.put("empty.rec", b"")
        self.ok("import", "--quiet", "--append", "-o", records, fixture(BILEVEL))
        items = self.show(records)
        self.assertEqual([(i["offset"], i["name"]) for i in items[:2]],
                         [(0, "graphic"), (28, "bitmap-header")])

    def test_several_inputs_start_afresh_then_append(self):
        records = self.put("old.rec", b"old contents")
        self.ok("import", "--quiet", "-o", records, fixture(BILEVEL), fixture(EIGHT_BIT),
                fixture(PLANES))
        items = self.show(records)
        self.assertEqual(items[0]["name"], "leading-word")
        self.assertEqual([i["offset"] for i in items if i["name"] == "leading-word"], [0])
        widths = [i["fields"]["width"] for i in items if i["name"] == "bitmap-header"]
        self.assertEqual(widths, ["16", "70", "16"])

    def test_progress_texts_unless_quiet(self):
        records = self.path("p.rec")
        _, err = self.ok("import", "-o", records, fixture(BILEVEL))
        self.assertGreaterEqual(len(err.splitlines()), 1)
        self.assertTrue(all(fixture(BILEVEL) in line for line in err.splitlines()), err)
        _, err = self.ok("import", "--quiet", "-o", records, fixture(BILEVEL))
        self.assertEqual(err, "")

    # ---- Failed imports -----------------------------------------------------------

    def test_reported_failure_shows_the_filters_text(self):
        records = self.path("r.rec")
        line, _ = self.fails(1, "import", "-o", records, fixture(REFUSED))
        self.assertEqual(line, f"pcximport: {fixture(REFUSED)}: Unsupported PCX Image Format: "
                               "24-bit colour: 3 planes of 8 bits; pcximport convert writes it as a PNG "
                               "(status 0x9D02)")
        self.assertFalse(os.path.exists(records))

    def test_host_failure_shows_the_hosts_text(self):
        missing = self.path("missing.pcx")
        line, _ = self.fails(1, "import", "-o", self.path("r.rec"), missing)
        self.assertRegex(line, rf"^pcximport: {missing}: .+ \(status 0x0201\)$")
        self.assertFalse(line.endswith(": (status 0x0201)"))
        line, _ = self.fails(1, "import", "--append", "-o", self.path("none.rec"), fixture(BILEVEL))
        self.assertRegex(line, r"none\.rec: .+ \(status 0x0201\)$")
        folder = self.path("folder")
        os.mkdir(folder)
        for args in (("import", "-o", folder, fixture(BILEVEL)),
                     ("import", "--append", "-o", folder, fixture(BILEVEL))):
            line, _ = self.fails(1, *args)
            self.assertRegex(line, rf"^pcximport: {folder}: .+ \(status 0x020D\)$")
        self.assertEqual(os.listdir(folder), [])

    def test_failed_import_leaves_the_record_file_as_it_was(self):
        kept = self.put("kept.rec", b"")
        self.ok("import", "--quiet", "-o", kept, fixture(EIGHT_BIT))
        before = self.read("kept.rec")
        cases = [
            ("import", "-o", kept, fixture(REFUSED)),                          # started afresh
            ("import", "--append", "-o", kept, fixture(REFUSED)),              # appended to
            ("import", "--append", "-o", kept, fixture(BILEVEL), fixture(REFUSED)),
        ]
        for args in cases[:2]:
            with self.subTest(args=args):
                self.fails(1, *args)
                self.assertEqual(self.read("kept.rec"), before)
        # The imports before the failure stay; the failed one is cut off.
        self.fails(1, *cases[2])
        names = [i["name"] for i in self.show(kept)]
        self.assertEqual(names.count("graphic"), 2)
        self.assertEqual(self.read("kept.rec")[:len(before)], before)
        fresh = self.path("fresh.rec")
        self.fails(1, "import", "-o", fresh, fixture(BILEVEL), fixture(REFUSED))
        self.assertEqual([i["name"] for i in self.show(fresh)].count("graphic"), 1)
        self.assertEqual(sorted(f for f in os.listdir(self.dir) if ".tmp-" in f), [])

    def test_raster_limit(self):
        big = self.put("big.pcx", pcx(64, 64))
        records = self.path("r.rec")
        line, _ = self.fails(1, "import", "--raster-limit", "1K", "-o", records, big)
        self.assertIn("(status 0x020C)", line)
        env = dict(self.env, PCX_HOST_RASTER_LIMIT="1K")
        line, _ = self.fails(1, "import", "-o", records, big, env=env)
        self.assertIn("(status 0x020C)", line)
        self.ok("import", "--quiet", "--raster-limit", "4K", "-o", records, big)
        self.assertFalse(os.listdir(self.env["TMPDIR"]))

    def test_raster_limit_0_lifts_the_limit_of_the_environment(self):
        big = self.put("big.pcx", pcx(64, 64))
        records = self.path("r.rec")
        env = dict(self.env, PCX_HOST_RASTER_LIMIT="1K")
        self.ok("import", "--quiet", "--raster-limit", "0", "-o", records, big, env=env)
        self.ok("convert", "--quiet", "--raster-limit", "0", "-o", self.path("big.png"), big, env=env)
        self.assertEqual(self.read("big.png")[:8], b"\x89PNG\r\n\x1a\n")

    def test_output_through_a_symlink_writes_its_target_and_keeps_the_link(self):
        for existing in (True, False):
            with self.subTest(existing=existing):
                target = self.path(f"target-{existing}.rec")
                if existing:
                    self.put(f"target-{existing}.rec", b"old contents")
                link = self.path(f"link-{existing}.rec")
                # One link by its full path, one relative to its folder.
                points_to = target if existing else os.path.basename(target)
                os.symlink(points_to, link)
                self.ok("import", "--quiet", "-o", link, fixture(BILEVEL))
                self.assertTrue(os.path.islink(link))
                self.assertEqual(os.readlink(link), points_to)
                self.assertEqual([i["name"] for i in self.show(target)][:2], ["leading-word", "graphic"])
        png = self.path("picture.png")
        png_link = self.path("picture-link.png")
        os.symlink(png, png_link)
        self.ok("render", "-o", png_link, self.path("target-True.rec"))
        self.assertTrue(os.path.islink(png_link))
        self.assertEqual(self.read("picture.png")[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted(["tmp", "link-False.rec", "link-True.rec", "picture-link.png",
                                 "picture.png", "target-False.rec", "target-True.rec"]))

    def test_convert_without_tmpdir_uses_the_systems_folder(self):
        env = dict(self.env)
        del env["TMPDIR"]
        self.ok("convert", "--quiet", "-o", self.path("c.png"), fixture(BILEVEL), env=env)
        self.assertEqual(self.read("c.png")[:8], b"\x89PNG\r\n\x1a\n")

    def test_missing_filter(self):
        env = dict(self.env, PCX_FILTER_PATH=self.path("nowhere.so"))
        line, _ = self.fails(1, "import", "-o", self.path("r.rec"), fixture(BILEVEL), env=env)
        self.assertIn("nowhere.so", line)
        self.assertIn("(status 0x0501)", line)

    # ---- Render and convert -------------------------------------------------------

    def test_render_and_convert_write_png(self):
        records = self.path("r.rec")
        self.ok("import", "--quiet", "-o", records, fixture(BILEVEL), fixture(PLANES))
        for picture in ("1", "2"):
            out = self.path(f"p{picture}.png")
            self.ok("render", "--picture", picture, "-o", out, records)
            self.assertEqual(self.read(f"p{picture}.png")[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(self.read("p1.png")[24:26], bytes([1, 0]))  # 1-bit grey
        out, _ = self.ok("render", "-o", self.path("default.png"), records)
        self.assertEqual(self.read("default.png"), self.read("p1.png"))
        self.ok("convert", "--quiet", "-o", self.path("c.png"), fixture(BILEVEL))
        # A record file carries no resolution: only convert writes one.
        self.assertEqual(png_without(self.read("c.png"), b"pHYs"), self.read("p1.png"))
        self.assertFalse(os.listdir(self.env["TMPDIR"]))

    def test_render_failures(self):
        records = self.path("r.rec")
        empty = self.put("empty.pcx", pcx(0, 3, xmin=1))
        self.ok("import", "--quiet", "-o", records, fixture(BILEVEL), empty)
        line, _ = self.fails(1, "render", "--picture", "3", "-o", self.path("x.png"), records)
        self.assertIn("no picture 3", line)
        line, _ = self.fails(1, "render", "--picture", "2", "-o", self.path("x.png"), records)
        self.assertRegex(line, rf"^pcximport: {records}: picture 2 is 0 x 3 pixels: .*\(status 0x0405\)$")
        line, _ = self.fails(1, "convert", "-o", self.path("x.png"), empty)
        self.assertIn(empty, line)
        self.assertIn("0 x 3", line)
        line, _ = self.fails(1, "convert", "-o", self.path("x.png"), fixture(UNREAD))
        self.assertIn(f"Unsupported PCX Image Format: {UNREAD_WHY} (status 0x9D02)", line)
        self.assertFalse(os.path.exists(self.path("x.png")))
        self.assertFalse(os.listdir(self.env["TMPDIR"]))

    def test_fast_and_the_default(self):
        records = self.path("r.rec")
        self.ok("import", "--quiet", "-o", records, fixture(EIGHT_BIT))
        self.ok("render", "--fast", "-o", self.path("fast.png"), records)
        self.ok("render", "--quiet", "-o", self.path("small.png"), records)
        self.ok("convert", "--fast", "--quiet", "-o", self.path("c.png"), fixture(EIGHT_BIT))
        self.assertEqual(png_without(self.read("c.png"), b"pHYs"), self.read("fast.png"))
        # The fast way keeps the table's depth; the default packs its colours.
        self.assertEqual(self.read("fast.png")[24:26], bytes([8, 3]))
        self.assertLess(len(self.read("small.png")), len(self.read("fast.png")))
        # Without a terminal, no progress line.
        _, err = self.ok("render", "-o", self.path("again.png"), records)
        self.assertEqual(err, "")
        self.assertEqual(self.read("again.png"), self.read("small.png"))

    def on_a_terminal(self, *args):
        """Runs the program with standard error on a terminal: its exit status
        and what the terminal got."""
        master, slave = pty.openpty()
        try:
            result = subprocess.run([PROGRAM, *args], stderr=slave, stdout=subprocess.DEVNULL,
                                    env=self.env, timeout=120)
            os.close(slave)
            slave = None
            shown = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)
        return result.returncode, shown.decode(errors="replace")

    def test_png_progress_on_a_terminal(self):
        noise = bytes((i * 7919 + (i * i) % 251) % 0xC0 for i in range(600 * 400))
        self.put("noise.pcx", pcx(600, 400, pixels=noise))
        records = self.path("noise.rec")
        self.ok("import", "--quiet", "-o", records, self.path("noise.pcx"))
        code, shown = self.on_a_terminal("render", "--quiet", "-o", self.path("q.png"), records)
        self.assertEqual((code, shown), (0, ""))
        # A line, if the writing took long enough to show one, is cleared.
        code, shown = self.on_a_terminal("render", "-o", self.path("p.png"), records)
        self.assertEqual(code, 0)
        if shown:
            self.assertRegex(shown, r"^(\r\x1b\[K.*: writing PNG \d+%)+\r\x1b\[K$")
        self.assertEqual(self.read("p.png"), self.read("q.png"))

    def test_a_write_that_fails_leaves_no_png(self):
        noise = bytes((i * 7919 + (i * i) % 251) % 0xC0 for i in range(300 * 200))
        self.put("noise.pcx", pcx(300, 200, pixels=noise))
        records = self.path("noise.rec")
        self.ok("import", "--quiet", "-o", records, self.path("noise.pcx"))
        self.put("old.png", b"old")

        def small_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        for fast in ([], ["--fast"]):
            for out in ("new.png", "old.png"):
                with self.subTest(fast=fast, out=out):
                    result = subprocess.run([PROGRAM, "render", *fast, "-o", self.path(out), records],
                                            capture_output=True, text=True, env=self.env,
                                            stdin=subprocess.DEVNULL, timeout=120, preexec_fn=small_files)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertRegex(result.stderr.strip(),
                                     rf"^pcximport: {self.path(out)}: cannot write .*File too large.*\(status 0x")
        self.assertEqual(sorted(os.listdir(self.dir)), ["noise.pcx", "noise.rec", "old.png", "tmp"])
        self.assertEqual(self.read("old.png"), b"old")

    def test_corrupt_and_truncated_record_files(self):
        records = self.path("r.rec")
        self.ok("import", "--quiet", "-o", records, fixture(EIGHT_BIT))
        whole = self.read("r.rec")
        cases = {
            "truncated.rec": (whole[:100], r"truncated .*offset 68", "0x0402"),
            "length.rec": (whole[:32] + struct.pack("<I", 40) + whole[36:],
                           r"offset 30 has length 40", "0x0403"),
            "header.rec": (whole[:30] + struct.pack("<H", 999) + whole[32:],
                           r"unknown record signature 999 at offset 30", "0x0403"),
        }
        for name, (data, pattern, status) in cases.items():
            with self.subTest(name=name):
                path = self.put(name, data)
                code, out, err = self.run_tool("show", path)
                self.assertEqual(code, 1)
                self.assertRegex(err.strip(), rf"^pcximport: {path}: .*{pattern}.* \(status {status}\)$")
                line, _ = self.fails(1, "render", "-o", self.path("x.png"), path)
                self.assertIn(f"(status {status})", line)
        # show lists what it could read before the fault.
        code, out, _ = self.run_tool("show", self.path("truncated.rec"))
        lines = out.splitlines()
        self.assertEqual(len(lines), 3)
        self.assertEqual(lines[:2], ["0 - 2 leading-word value=1", "2 153 28 graphic"])
        self.assertTrue(lines[2].startswith("30 149 38 bitmap-header "), lines[2])
        self.assertFalse(os.path.exists(self.path("x.png")))
        # Read as one stream, the listing comes first and the error line last.
        merged = subprocess.run([PROGRAM, "show", self.path("truncated.rec")], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, env=self.env,
                                stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual(merged.returncode, 1)
        self.assertEqual(merged.stdout.splitlines()[:3], lines)
        self.assertRegex(merged.stdout.splitlines()[-1],
                         rf"^pcximport: {self.path('truncated.rec')}: .* \(status 0x0402\)$")
        self.assertEqual(len(merged.stdout.splitlines()), 4)


    # ---- Standard input and output, and outputs checked first ---------------------

    def run_bytes(self, *args, data=b""):
        result = subprocess.run([PROGRAM, *args], input=data, capture_output=True,
                                env=self.env, timeout=120)
        return result.returncode, result.stdout, result.stderr.decode(errors="replace")

    def test_dash_is_standard_output_and_input(self):
        records = self.path("r.rec")
        self.ok("import", "--quiet", "-o", records, fixture(EIGHT_BIT), fixture(PLANES))
        self.ok("render", "--picture", "2", "-o", self.path("r.png"), records)
        code, out, err = self.run_bytes("render", "--picture", "2", "-o", "-", records)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, self.read("r.png"))

        self.ok("convert", "--quiet", "-o", self.path("c.png"), fixture(EIGHT_BIT))
        data = self.read_fixture(EIGHT_BIT)
        for args in (("-o", "-", fixture(EIGHT_BIT)), ("-o", "-", "-")):
            with self.subTest(args=args):
                code, out, err = self.run_bytes("convert", "--quiet", *args, data=data)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out, self.read("c.png"))
        code, out, _ = self.run_bytes("convert", "--quiet", "-o", self.path("in.png"), "-", data=data)
        self.assertEqual((code, out), (0, b""))
        self.assertEqual(self.read("in.png"), self.read("c.png"))

        # Standard input among the inputs of an import, and a refused one.
        self.ok("import", "--quiet", "-o", self.path("files.rec"), fixture(PLANES), fixture(EIGHT_BIT))
        code, _, err = self.run_bytes("import", "--quiet", "-o", self.path("piped.rec"),
                                      fixture(PLANES), "-", data=data)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.read("piped.rec"), self.read("files.rec"))
        code, out, err = self.run_bytes("convert", "--quiet", "-o", "-", "-",
                                        data=self.read_fixture(UNREAD))
        self.assertEqual((code, out), (1, b""))
        self.assertEqual(err, f"pcximport: standard input: Unsupported PCX Image Format: {UNREAD_WHY} (status 0x9D02)\n")
        self.assertFalse(os.path.exists(self.path("-")))
        self.assertFalse(os.listdir(self.env["TMPDIR"]))

        # A closed standard output is no place for the PNG, and the next
        # file opened does not take its place.
        result = subprocess.run([PROGRAM, "convert", "--quiet", "-o", "-", fixture(EIGHT_BIT)],
                                capture_output=False, stderr=subprocess.PIPE, env=self.env,
                                preexec_fn=lambda: os.close(1), timeout=120)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"standard output: it is closed", result.stderr)
        self.assertFalse(os.listdir(self.env["TMPDIR"]))

    def test_a_reader_gone_is_a_failed_write_of_that_output(self):
        # The reader went away before the PNG came: the write fails with
        # EPIPE and the error names the output; no death by SIGPIPE.
        records = self.path("r.rec")
        self.ok("import", "--quiet", "-o", records, fixture(EIGHT_BIT))
        for args in (("convert", "--quiet", "-o", "-", fixture(EIGHT_BIT)),
                     ("convert", "--quiet", "--fast", "-o", "-", fixture(EIGHT_BIT)),
                     ("render", "--quiet", "-o", "-", records)):
            with self.subTest(args=args):
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    result = subprocess.run([PROGRAM, *args], stdout=writer, stderr=subprocess.PIPE,
                                            env=self.env, timeout=120)
                finally:
                    os.close(writer)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr.decode(),
                                 r"^pcximport: standard output: cannot write to it: Broken pipe \(status 0x0206\)\n$")
                self.assertFalse(os.listdir(self.env["TMPDIR"]))

    def test_outputs_are_checked_before_any_work(self):
        folder = self.path("folder")
        os.mkdir(folder)
        missing = self.path("missing/x.png")
        cases = [
            (("convert", "-o", folder, fixture(EIGHT_BIT)), folder, "0x020D"),
            (("convert", "-o", missing, fixture(EIGHT_BIT)), missing, "0x0201"),
            (("render", "-o", missing, self.path("no.rec")), missing, "0x0201"),
            (("import", "-o", self.path("missing/x.rec"), fixture(EIGHT_BIT)),
             self.path("missing/x.rec"), "0x0201"),
        ]
        if os.geteuid() != 0:
            locked = self.path("locked")
            os.mkdir(locked, 0o555)
            cases.append((("convert", "-o", os.path.join(locked, "x.png"), fixture(EIGHT_BIT)),
                          os.path.join(locked, "x.png"), "0x0202"))
        for args, output, status in cases:
            with self.subTest(args=args):
                # The input of the render does not exist: the output is what is reported.
                line, _ = self.fails(1, *args)
                self.assertTrue(line.startswith(f"pcximport: {output}: "), line)
                self.assertTrue(line.endswith(f"(status {status})"), line)
        self.assertEqual(os.listdir(folder), [])
        for name in ("x.jpg", "x", "x.png.bak"):
            with self.subTest(name=name):
                line, _ = self.fails(2, "convert", "-o", self.path(name), fixture(EIGHT_BIT))
                self.assertIn("PNG", line)
                self.assertIn(name, line)
                self.assertFalse(os.path.exists(self.path(name)))
        self.ok("convert", "--quiet", "-o", self.path("UPPER.PNG"), fixture(EIGHT_BIT))

    # ---- info and the reasons of refusals ------------------------------------------

    def info(self, *paths, code=0):
        got, out, err = self.run_tool("info", *paths)
        self.assertEqual(got, code, err)
        blocks = []
        for block in out.split("\n\n"):
            blocks.append(dict(line.split("=", 1) for line in block.splitlines()))
        return blocks

    def test_info_shows_the_header_and_the_filters_verdict(self):
        accepted, refused = self.info(fixture(PLANES), fixture(REFUSED))
        self.assertEqual({k: accepted[k] for k in ("file", "version", "encoding", "bitsPerPixel",
                                                   "planes", "size", "bytesPerLine", "verdict",
                                                   "picture", "layout", "colors")},
                         {"file": fixture(PLANES), "version": "5", "encoding": "1",
                          "bitsPerPixel": "1", "planes": "4", "size": "16x5", "bytesPerLine": "2",
                          "verdict": "accepted", "picture": "16x5", "layout": "4 planes of 1 bit",
                          "colors": "16"})
        self.assertNotIn("reason", accepted)
        self.assertEqual({k: refused[k] for k in ("planes", "bitsPerPixel", "verdict", "status",
                                                  "text", "reason")},
                         {"planes": "3", "bitsPerPixel": "8", "verdict": "refused",
                          "status": "0x9D02", "text": "Unsupported PCX Image Format",
                          "reason": "24-bit colour: 3 planes of 8 bits; pcximport convert writes it as a PNG"})
        self.assertEqual((accepted["path"], refused["path"], refused["picture"]), ("filter", "true colour", "13x7"))
        bilevel, = self.info(fixture(BILEVEL))
        self.assertEqual((bilevel["layout"], bilevel["colors"]), ("bilevel", "2"))

        # Each refusal with the header field that explains it; the verdict
        # comes from the import, the words from the header.
        base = bytearray(pcx(8, 2))
        def variant(offset, value):
            data = bytearray(base)
            data[offset] = value
            return bytes(data)
        cases = [
            ("v4.pcx", variant(1, 4), "0x9D01", "version 4"),
            ("raw.pcx", variant(2, 0), "0x9D05", "encoding 0 (uncompressed)"),
            ("gif.pcx", variant(0, 0x47), "0x9D05", "first byte 71, not 10: not a PCX file"),
            ("bits3.pcx", variant(3, 3), "0x9D02", "3 bits per pixel (1, 2, 4 or 8 are read)"),
            ("short.pcx", bytes(base[:60]), "0x0205",
             "the file is 60 bytes, shorter than a PCX header (128)"),
        ]
        for name, data, status, reason in cases:
            with self.subTest(name=name):
                block, = self.info(self.put(name, data))
                self.assertEqual((block["status"], block["reason"]), (status, reason))
                self.assertEqual(block["verdict"], "refused" if status.startswith("0x9D") else "failed")
                line, _ = self.fails(1, "import", "-o", self.path("r.rec"), self.path(name))
                self.assertIn(f": {reason} (status ", line)
        self.assertFalse(os.path.exists(self.path("r.rec")))
        self.assertFalse(os.listdir(self.env["TMPDIR"]))

        # "-" is standard input: the same verdict as the file itself.
        code, out, err = self.run_bytes("info", fixture(REFUSED), "-", data=self.read_fixture(PLANES))
        self.assertEqual((code, err), (0, ""))
        by_file, by_stdin = out.decode().strip().split("\n\n")
        self.assertEqual(by_stdin, self.run_tool("info", fixture(PLANES))[1].strip()
                         .replace("file=" + fixture(PLANES), "file=-"))
        self.assertIn("verdict=refused", by_file)
        self.assertFalse(os.listdir(self.env["TMPDIR"]))

        blocks = self.info(fixture(BILEVEL), self.path("absent.pcx"), code=1)
        self.assertEqual(blocks[0]["verdict"], "accepted")
        line, _ = self.fails(1, "show", fixture(EIGHT_BIT))
        self.assertIn("a PCX file, not a record file (pcximport info", line)

    # ---- Batches ----------------------------------------------------------------------

    def bad_files(self):
        """Refused, truncated and hostile inputs, with what makes each bad."""
        header = bytearray(pcx(8, 2))
        header[1] = 4
        table_short = bytearray(pcx(4, 1))[:128 + 4]
        bomb = bytearray(pcx(1, 1))
        struct.pack_into("<HHHH", bomb, 4, 0, 0, 65534, 65534)
        struct.pack_into("<H", bomb, 66, 65535)
        return {
            "refused-15bit.pcx": self.read_fixture(UNREAD),
            "refused-v4.pcx": bytes(header),
            "truncated-header.pcx": pcx(8, 2)[:70],
            "empty.pcx": b"",
            "table-cut.pcx": bytes(table_short),
            "not-pcx.pcx": b"GIF89a" + bytes(200),
            "zero-width.pcx": pcx(0, 3, xmin=1),
            "bomb.pcx": bytes(bomb),
        }

    def make_tree(self):
        tree = self.path("tree")
        os.makedirs(os.path.join(tree, "sub", "deeper"))
        good = {"a.pcx": fixture(BILEVEL), "sub/B.PCX": fixture(EIGHT_BIT),
                "sub/deeper/c.pcx": fixture(PLANES), "d.pcx": fixture("netpbm-packed4-33x9.pcx")}
        for name, source in good.items():
            shutil.copy(source, os.path.join(tree, name))
        bad = self.bad_files()
        for name, data in bad.items():
            with open(os.path.join(tree, "sub", name), "wb") as f:
                f.write(data)
        with open(os.path.join(tree, "notes.txt"), "w") as f:
            f.write("not a picture\n")
        return tree, good, bad

    def assert_no_leftovers(self, out):
        for root, dirs, files in os.walk(out):
            for name in dirs + files:
                self.assertFalse(name.startswith(".") or ".tmp" in name, os.path.join(root, name))
        self.assertFalse(os.listdir(self.env["TMPDIR"]))

    def test_batch_converts_every_good_file_and_reports_every_bad_one(self):
        tree, good, bad = self.make_tree()
        out = self.path("out")
        code, _, err = self.run_tool("convert", "-r", "--keep-going", "-j", "3", "--raster-limit", "1M",
                                     "-d", out, tree)
        self.assertEqual(code, 1, err)
        lines = err.splitlines()
        refused = [name for name in bad if name.startswith(("refused", "not-pcx", "table-cut"))]
        self.assertEqual(lines[-1], f"pcximport: 4 converted, {len(refused)} refused, "
                                    f"{len(bad) - len(refused)} failed")
        for name in bad:
            mine = [line for line in lines if line.startswith(f"pcximport: {tree}/sub/{name}: ")]
            self.assertEqual(len(mine), 1, (name, err))
        self.assertIn(UNREAD_WHY, err)
        self.assertEqual(len(lines), len(bad) + 1, err)
        made = sorted(os.path.relpath(os.path.join(r, f), out)
                      for r, _, files in os.walk(out) for f in files)
        self.assertEqual(made, ["a.png", "d.png", "sub/B.png", "sub/deeper/c.png"])
        for name, source in good.items():
            self.ok("convert", "--quiet", "-o", self.path("one.png"), source)
            png = os.path.join(out, os.path.splitext(name)[0] + ".png")
            with open(png, "rb") as f:
                self.assertEqual(f.read(), self.read("one.png"), name)
        self.assert_no_leftovers(out)

        # Without --keep-going the batch stops at the first bad file; with
        # --no-clobber a second run skips what is there.
        stopped = self.path("stopped")
        code, _, err = self.run_tool("convert", "-r", "-j", "1", "-d", stopped, os.path.join(tree, "sub"))
        self.assertEqual(code, 1)
        self.assertIn("stopped at the first failure", err.splitlines()[-1])
        self.assert_no_leftovers(stopped)
        os.remove(os.path.join(out, "sub", "B.png"))
        code, _, err = self.run_tool("convert", "-r", "--keep-going", "--no-clobber", "--raster-limit", "1M",
                                     "-d", out, tree)
        self.assertEqual(code, 1)
        self.assertTrue(err.splitlines()[-1].startswith(
            f"pcximport: 1 converted, {len(refused)} refused, {len(bad) - len(refused)} failed, "
            "3 skipped"), err)
        self.assertTrue(os.path.exists(os.path.join(out, "sub", "B.png")))

        # --fast writes what a single convert --fast writes.
        self.ok("convert", "--quiet", "--fast", "-o", self.path("one-fast.png"), fixture(EIGHT_BIT))
        self.ok("convert", "--quiet", "--fast", "-d", self.path("fast"), fixture(EIGHT_BIT))
        self.assertEqual(self.read("fast/" + EIGHT_BIT[:-4] + ".png"), self.read("one-fast.png"))
        self.ok("convert", "--quiet", "-o", self.path("one-default.png"), fixture(EIGHT_BIT))
        self.assertNotEqual(self.read("one-fast.png"), self.read("one-default.png"))
        # Good files only: exit 0; a folder without -r is a problem of its own.
        code, _, err = self.run_tool("convert", "-d", self.path("good"), fixture(BILEVEL), fixture(PLANES))
        self.assertEqual((code, err), (0, "pcximport: 2 converted, 0 refused, 0 failed\n"))
        code, _, err = self.run_tool("convert", "-d", self.path("nor"), tree)
        self.assertEqual(code, 1)
        self.assertIn("-r", err)
        self.assertFalse(os.path.exists(self.path("nor/a.png")))

    def test_batch_names_and_lists(self):
        os.makedirs(self.path("in/x"))
        os.makedirs(self.path("in/y"))
        shutil.copy(fixture(BILEVEL), self.path("in/x/same.pcx"))
        shutil.copy(fixture(PLANES), self.path("in/y/same.pcx"))
        listed = self.put("list.txt", b"in/x/same.pcx\n\nin/y/same.pcx\r\n")
        for source in (["--files-from", listed], ["--files-from", "-"]):
            out = self.path("out-" + source[-1].replace("/", "_"))
            result = subprocess.run([PROGRAM, "convert", *source, "-d", out], cwd=self.dir,
                                    input=self.read("list.txt"), capture_output=True, env=self.env)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(os.path.exists(os.path.join(out, "in/x/same.png")))
            self.assertTrue(os.path.exists(os.path.join(out, "in/y/same.png")))
        # Paths that lead out of the output folder keep only their name, and
        # two inputs with one output are a problem before any work.
        out = self.path("flat")
        code, _, err = self.run_tool("convert", "-d", out, self.path("in/x/same.pcx"),
                                     self.path("in/y/same.pcx"))
        self.assertEqual(code, 1)
        self.assertIn("same output", err)
        self.assertFalse(os.path.exists(out) and os.listdir(out))
        code, _, err = self.run_tool("convert", "-d", out, self.path("in/y/../x/same.pcx"))
        self.assertEqual(code, 0, err)
        self.assertEqual(os.listdir(out), ["same.png"])

    def test_batch_usage_errors(self):
        out = self.path("out")
        for args in (("-j", "0"), ("-j", "two"), ("-j", "-1"), ("-j", ""), ("-j1x",),
                     ("-o", self.path("x.png"))):
            with self.subTest(args=args):
                self.fails(2, "convert", "-d", out, *args, fixture(BILEVEL))
        for args in (("-j", "2", "-o", self.path("x.png"), fixture(BILEVEL)),
                     ("--keep-going", "-o", self.path("x.png"), fixture(BILEVEL)),
                     ("-d", out, "-"),
                     ("-d", out)):
            with self.subTest(args=args):
                self.fails(2, "convert", *args)
        self.assertFalse(os.path.exists(out))

    def test_a_killed_worker_costs_only_its_file(self):
        # A picture that takes a worker a while, then small ones.
        width, height = 3000, 3000
        header = bytearray(128)
        header[0:4] = bytes([10, 5, 1, 8])
        struct.pack_into("<HHHH", header, 4, 0, 0, width - 1, height - 1)
        header[65] = 1
        struct.pack_into("<H", header, 66, width)
        noise = bytes(b & 0x3F for b in os.urandom(width * height))
        table = bytes(v for i in range(256) for v in (i, i, i))
        inputs = [self.put("0-slow.pcx", bytes(header) + noise + b"\x0c" + table)]
        for n in range(1, 4):
            inputs.append(self.put(f"{n}-small.pcx", self.read_fixture(EIGHT_BIT)))
        out = self.path("out")
        for attempt in range(3):
            shutil.rmtree(out, ignore_errors=True)
            batch = subprocess.Popen([PROGRAM, "convert", "--keep-going", "-j", "1", "-d", out, *inputs],
                                     env=self.env, stderr=subprocess.PIPE, text=True)
            children = f"/proc/{batch.pid}/task/{batch.pid}/children"
            killed = None
            while killed is None and batch.poll() is None:
                try:
                    with open(children) as f:
                        pids = f.read().split()
                except OSError:
                    pids = []
                if pids:
                    killed = int(pids[0])
                    os.kill(killed, signal.SIGKILL)
            _, err = batch.communicate(timeout=120)
            if killed is not None:
                break
        self.assertIsNotNone(killed, "no worker was seen to kill")
        self.assertEqual(batch.returncode, 1, err)
        lines = err.splitlines()
        self.assertEqual(lines[-1], "pcximport: 3 converted, 0 refused, 1 failed")
        dead = [line for line in lines if "killed by signal 9" in line]
        self.assertEqual(len(dead), 1, err)
        lost = dead[0].split(": ")[1]
        self.assertIn(lost, inputs)
        made = sorted(os.listdir(out))
        self.assertEqual(made, sorted(os.path.basename(i)[:-4] + ".png" for i in inputs if i != lost))
        self.assert_no_leftovers(out)

    def test_a_stopped_batch_leaves_whole_pngs_and_nothing_else(self):
        data = self.read_fixture(EIGHT_BIT)
        inputs = [self.put(f"in{n:03d}.pcx", data) for n in range(1500)]
        out = self.path("out")
        batch = subprocess.Popen([PROGRAM, "convert", "-j", "1", "-d", out, *inputs], env=self.env,
                                 stderr=subprocess.PIPE)
        while batch.poll() is None and not (os.path.isdir(out) and
                                            any(n.endswith(".png") for n in os.listdir(out))):
            pass
        batch.terminate()
        batch.communicate(timeout=120)
        self.assertEqual(batch.returncode, -signal.SIGTERM)
        made = os.listdir(out)
        self.assertLess(len(made), len(inputs))
        self.assert_no_leftovers(out)
        for name in made:
            with open(os.path.join(out, name), "rb") as f:
                png = f.read()
            self.assertTrue(png.startswith(b"\x89PNG") and png.endswith(b"IEND\xaeB`\x82"), name)

    def test_batch_live_line_only_on_a_terminal(self):
        inputs = [self.put(f"{n}.pcx", self.read_fixture(EIGHT_BIT)) for n in range(3)]
        code, text = self.on_a_terminal("convert", "-j", "1", "-d", self.path("out"), *inputs)
        self.assertEqual(code, 0)
        self.assertIn(f"/3 {inputs[0]}", text)
        self.assertIn("\r\x1b[K", text)
        # The line is cleared before the summary, which stands alone.
        self.assertTrue(text.endswith("\r\x1b[Kpcximport: 3 converted, 0 refused, 0 failed\r\n"), repr(text))

    def test_import_keep_going(self):
        records = self.path("r.rec")
        code, _, err = self.run_tool("import", "--quiet", "--keep-going", "-o", records,
                                     fixture(BILEVEL), fixture(REFUSED), self.path("absent.pcx"),
                                     fixture(PLANES))
        self.assertEqual(code, 1)
        lines = err.splitlines()
        self.assertEqual(len(lines), 3, err)
        self.assertTrue(lines[0].startswith(f"pcximport: {fixture(REFUSED)}: "))
        self.assertTrue(lines[1].startswith(f"pcximport: {self.path('absent.pcx')}: "))
        self.assertEqual(lines[2], "pcximport: 2 imported, 1 refused, 1 failed")
        widths = [i["fields"]["width"] for i in self.show(records) if i["name"] == "bitmap-header"]
        self.assertEqual(widths, ["16", "16"])
        self.ok("import", "--quiet", "-o", self.path("plain.rec"), fixture(BILEVEL), fixture(PLANES))
        self.assertEqual(self.read("r.rec"), self.read("plain.rec"))


def main():
    global PROGRAM, FIXTURES
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--fixtures", required=True)
    args, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(args.program)
    FIXTURES = os.path.abspath(args.fixtures)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=1)


if __name__ == "__main__":
    main()
