#!/usr/bin/env python3
"""pcximport import: the layout of new and appended record files, progress,
failed imports that leave the record file as it was, and --keep-going."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from cli_case import (BILEVEL, EIGHT_BIT, PLANES, REFUSED, CliCase, fixture, main, pcx,  # noqa: E402,F401
                      read_file, write_file)


class Import(CliCase):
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

    def test_success_is_silent_off_a_terminal(self):
        records = self.path("p.rec")
        _, err = self.ok("import", "-o", records, fixture(BILEVEL))
        self.assertEqual(err, "")
        # -v shows the filter's texts and what was written, each naming its file.
        _, err = self.ok("import", "-v", "-o", records, fixture(BILEVEL))
        lines = err.splitlines()
        self.assertGreaterEqual(len(lines), 2, err)
        self.assertTrue(all(fixture(BILEVEL) in line for line in lines[:-1]), err)
        self.assertEqual(lines[-1], f"pcximport: wrote {records} ({os.path.getsize(records)} bytes)")
        # On a terminal they show by default; --quiet leaves nothing at all.
        code, shown = self.on_a_terminal("import", "-o", records, fixture(BILEVEL))
        self.assertEqual(code, 0)
        self.assertIn(f"{fixture(BILEVEL)}: ", shown)
        self.assertIn(f"pcximport: wrote {records}", shown)
        self.assertEqual(self.on_a_terminal("import", "--quiet", "-o", records, fixture(BILEVEL)), (0, ""))
        # Errors show whatever is asked.
        line, _ = self.fails(1, "import", "--quiet", "-o", records, fixture(REFUSED))
        self.assertIn("Unsupported PCX Image Format", line)
        self.fails(2, "import", "--quiet", "-v", "-o", records, fixture(BILEVEL))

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

    def test_missing_filter(self):
        env = dict(self.env, PCX_FILTER_PATH=self.path("nowhere.so"))
        line, _ = self.fails(1, "import", "-o", self.path("r.rec"), fixture(BILEVEL), env=env)
        self.assertIn("nowhere.so", line)
        self.assertIn("(status 0x0501)", line)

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


if __name__ == "__main__":
    main()
