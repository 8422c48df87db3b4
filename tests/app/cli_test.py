#!/usr/bin/env python3
"""pcximport as a user runs it: exit codes, the one-line errors, the listing
of `show` with its offsets for new and appended files, and record files left
as they were by a failed import."""

import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None
FIXTURES = None

BILEVEL = "pillow-bilevel-16x5.pcx"
EIGHT_BIT = "netpbm-8bit-70x12.pcx"
PLANES = "netpbm-planes4-16x5.pcx"
REFUSED = "netpbm-24bit-13x7.pcx"


def fixture(name):
    return os.path.join(FIXTURES, name)


def pcx(width, height, xmin=0, ymin=0, fill=0x11):
    """An 8-bit PCX of our own: literal bytes only, a grey table at the end."""
    header = bytearray(128)
    header[0:4] = bytes([10, 5, 1, 8])
    struct.pack_into("<HHHH", header, 4, xmin, ymin, (xmin + width - 1) & 0xFFFF,
                     (ymin + height - 1) & 0xFFFF)
    header[65] = 1
    line = max(width, 1)
    struct.pack_into("<H", header, 66, line)
    data = bytearray()
    for _ in range(height):
        data += bytes([fill]) * line
    table = bytes(v for i in range(256) for v in (i, i, i))
    return bytes(header) + bytes(data) + b"\x0c" + table


class Cli(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pcximport-cli-")
        self.env = dict(os.environ)
        self.env["TMPDIR"] = os.path.join(self.dir, "tmp")
        os.mkdir(self.env["TMPDIR"])
        self.env.pop("PCX_HOST_RASTER_LIMIT", None)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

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
        with open(fixture(name), "rb") as f:
            return f.read()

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
        self.assertEqual(line, f"pcximport: {fixture(REFUSED)}: Unsupported PCX Image Format "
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
        self.assertEqual(self.read("c.png"), self.read("p1.png"))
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
        line, _ = self.fails(1, "convert", "-o", self.path("x.png"), fixture(REFUSED))
        self.assertIn("Unsupported PCX Image Format (status 0x9D02)", line)
        self.assertFalse(os.path.exists(self.path("x.png")))
        self.assertFalse(os.listdir(self.env["TMPDIR"]))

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
