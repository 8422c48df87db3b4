#!/usr/bin/env python3
"""pcximport info: the header and the filter's verdict, the reasons of refusals."""

import json
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from cli_case import (BILEVEL, EIGHT_BIT, PLANES, REFUSED, CliCase, fixture, main, pcx,  # noqa: E402,F401
                      read_file, write_file)


class Info(CliCase):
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
                                                   "picture", "pcxLayout", "pictureLayout", "colors")},
                         {"file": fixture(PLANES), "version": "5", "encoding": "1",
                          "bitsPerPixel": "1", "planes": "4", "size": "16x5", "bytesPerLine": "2",
                          "verdict": "accepted", "picture": "16x5", "pcxLayout": "4 planes of 1 bit",
                          "pictureLayout": "4 planes of 1 bit", "colors": "16"})
        self.assertNotIn("reason", accepted)
        self.assertEqual({k: refused[k] for k in ("planes", "bitsPerPixel", "verdict", "status",
                                                  "text", "reason")},
                         {"planes": "3", "bitsPerPixel": "8", "verdict": "refused",
                          "status": "0x9D02", "text": "Unsupported PCX Image Format",
                          "reason": "24-bit colour: 3 planes of 8 bits; pcximport convert writes it as a PNG"})
        self.assertEqual((accepted["path"], refused["path"], refused["picture"]), ("filter", "true colour", "13x7"))
        bilevel, = self.info(fixture(BILEVEL))
        self.assertEqual((bilevel["pcxLayout"], bilevel["pictureLayout"], bilevel["colors"]),
                         ("bilevel", "bilevel", "2"))
        # The file's own layout and the picture the filter makes of it differ
        # where it unpacks pixels: 2 bits a pixel become 8.
        packed, = self.info(fixture("netpbm-packed2-13x7.pcx"))
        self.assertEqual((packed["bitsPerPixel"], packed["pcxLayout"], packed["pictureLayout"]),
                         ("2", "1 plane of 2 bits", "1 plane of 8 bits"))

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

    def test_json_gives_one_object_a_file_with_the_fields_of_the_text(self):
        odd = os.path.join(self.dir, "sp ace\n.pcx")
        write_file(odd, self.read_fixture(BILEVEL))
        inputs = [fixture(PLANES), fixture(REFUSED), odd, self.path("absent.pcx")]
        code, out, err = self.run_tool("info", "--json", *inputs)
        self.assertEqual(code, 1)
        self.assertEqual(err, f"pcximport: {self.path('absent.pcx')}: The file was not found (status 0x0201)\n")
        lines = out.splitlines()
        self.assertEqual(len(lines), len(inputs))
        objects = [json.loads(line) for line in lines]
        self.assertEqual([o["file"] for o in objects], inputs)
        accepted, refused, spaced, absent = objects
        self.assertEqual({k: accepted[k] for k in ("version", "encoding", "bitsPerPixel", "planes", "edges",
                                                   "size", "verdict", "picture", "pcxLayout", "pictureLayout",
                                                   "colors")},
                         {"version": 5, "encoding": 1, "bitsPerPixel": 1, "planes": 4, "edges": [0, 0, 15, 4],
                          "size": [16, 5], "verdict": "accepted", "picture": [16, 5],
                          "pcxLayout": "4 planes of 1 bit", "pictureLayout": "4 planes of 1 bit", "colors": 16})
        self.assertEqual(len(accepted["dpi"]), 2)
        self.assertEqual({k: refused[k] for k in ("verdict", "status", "text", "path", "picture", "pngResolution")},
                         {"verdict": "refused", "status": "0x9D02", "text": "Unsupported PCX Image Format",
                          "path": "true colour", "picture": [13, 7], "pngResolution": None})
        self.assertTrue(refused["reason"].startswith("24-bit colour: 3 planes of 8 bits"))
        self.assertEqual(spaced["verdict"], "accepted")
        self.assertEqual(absent, {"file": self.path("absent.pcx"), "verdict": "unreadable", "status": "0x0201",
                                  "text": "The file was not found"})
        # The same keys as the text form, each value the same.
        _, text, _ = self.run_tool("info", fixture(REFUSED))
        fields = dict(line.split("=", 1) for line in text.splitlines())
        self.assertEqual(set(fields), set(refused))
        for key, value in refused.items():
            if key == "pngResolution":
                self.assertEqual(fields[key], "none" if value is None else "x".join(map(str, value)) + " dpi")
                continue
            shown = "x".join(map(str, value)) if key in ("size", "dpi", "picture") else (
                ",".join(map(str, value)) if key == "edges" else str(value))
            self.assertEqual(fields[key], shown, key)

    def test_every_key_of_a_block(self):
        # Each field distinct from the others, so that none can stand in for
        # another.
        data = bytearray(pcx(8, 2, xmin=3, ymin=5, pixels=bytes(range(16))))
        struct.pack_into("<HH", data, 12, 150, 96)
        struct.pack_into("<H", data, 68, 2)
        path = self.put("mine.pcx", bytes(data))
        _, out, err = self.run_tool("info", path, fixture(REFUSED))
        self.assertEqual(err, "")
        self.assertEqual(out, f"""file={path}
fileSize={len(data)}
manufacturer=10
version=5
encoding=1
bitsPerPixel=8
planes=1
pcxLayout=1 plane of 8 bits
edges=3,5,10,6
size=8x2
bytesPerLine=8
dpi=150x96
paletteInfo=2
verdict=accepted
picture=8x2
pictureLayout=1 plane of 8 bits
colors=256
segments=1
path=filter
pngResolution=none

file={fixture(REFUSED)}
fileSize=408
manufacturer=10
version=5
encoding=1
bitsPerPixel=8
planes=3
pcxLayout=3 planes of 8 bits
edges=0,0,12,6
size=13x7
bytesPerLine=13
dpi=13x7
paletteInfo=1
verdict=refused
status=0x9D02
text=Unsupported PCX Image Format
reason=24-bit colour: 3 planes of 8 bits; pcximport convert writes it as a PNG
path=true colour
picture=13x7
pictureLayout=red, green and blue, 8 bits each
pngResolution=none
""")

    def test_a_file_that_cannot_be_read_keeps_its_place_among_the_blocks(self):
        absent = self.path("absent.pcx")
        merged = subprocess.run([self.program, "info", fixture(BILEVEL), absent, fixture(PLANES)],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=self.env,
                                stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual(merged.returncode, 1)
        lines = merged.stdout.splitlines()
        at = lines.index(f"file={absent}")
        self.assertEqual(lines[at - 2:at + 7], ["pngResolution=100x100 dpi", "", f"file={absent}",
                                                "verdict=unreadable", "status=0x0201",
                                                "text=The file was not found",
                                                f"pcximport: {absent}: The file was not found (status 0x0201)",
                                                "", f"file={fixture(PLANES)}"])
        self.assertEqual(lines[0], f"file={fixture(BILEVEL)}")
        self.assertTrue(lines[-1].startswith("pngResolution="), lines[-1])


if __name__ == "__main__":
    main()
