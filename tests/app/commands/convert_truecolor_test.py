#!/usr/bin/env python3
"""convert of true-colour PCX files (3 planes of 8 bits, or 4 with alpha),
which the filter refuses and the program reads itself; and the resolution a
PCX file gives the PNG, read back with Pillow where it is installed."""

import argparse
import os
import re
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
from pcxtest import (FolderCase, pcx_header, png_chunks, png_pixels, png_without,  # noqa: E402
                     read_file, rle_encode)

PROGRAM = None
FIXTURES = None


def true_colour(pixels, width, height, planes=3, encoding=1, version=5, bytes_per_line=None, dpi=0,
                pad=0x00, empty_runs=False):
    """A PCX of `pixels` (rows of (r, g, b) or (r, g, b, a)), its scan lines
    coded as one run-length stream, so that runs cross planes and lines."""
    line = bytes_per_line or width
    header = bytearray(pcx_header(version, 8, planes, width, height, line, dpi=dpi))
    header[2] = encoding
    data = bytearray()
    for row in pixels:
        for p in range(planes):
            data += bytes(px[p] for px in row) + bytes([pad]) * (line - width)
    coded = rle_encode(bytes(data)) if encoding == 1 else bytes(data)
    if empty_runs:
        # A run of no bytes before every byte: more than twice a row's bytes a row.
        units, at = [], 0
        while at < len(coded):
            size = 2 if coded[at] >= 0xC0 else 1
            units.append(b"\xC0\x55" + coded[at:at + size])
            at += size
        coded = b"".join(units)
    return bytes(header) + coded


def pillow_python():
    """An interpreter with Pillow, or None."""
    for python in (sys.executable, "/usr/bin/python3"):
        if os.path.exists(python) and subprocess.run([python, "-c", "import PIL"],
                                                     capture_output=True).returncode == 0:
            return python
    return None


class TrueColour(FolderCase):
    prefix = "pcximport-truecolour-"

    def run_tool(self, *args):
        r = subprocess.run([PROGRAM, *args], capture_output=True, text=True, env=self.env,
                           stdin=subprocess.DEVNULL, timeout=120)
        return r.returncode, r.stdout, r.stderr

    def convert(self, name, data, *options):
        source = self.put(name, data)
        png = self.path(name + ".png")
        code, _, err = self.run_tool("convert", "--quiet", *options, "-o", png, source)
        self.assertEqual((code, err), (0, ""), name)
        return read_file(png)

    def test_pixels_and_the_layout_the_colours_allow(self):
        many = [[((x * 37) % 256, (y * 91) % 256, (x * y) % 256) for x in range(23)] for y in range(17)]
        few = [[((x // 4) * 60, 200 - y * 20, 7) for x in range(17)] for y in range(6)]
        grey = [[(v, v, v) for v in (0, 85, 170, 255, 85)] for _ in range(4)]
        alpha = [[(255, x * 40, 0, (x * 60 + y) % 256) for x in range(5)] for y in range(3)]
        opaque = [[(x * 50, 9, 200, 255) for x in range(5)] for _ in range(3)]
        # Of one chunk and unlike their neighbours: written several ways.
        photo = [[((x * 37 + y * 11) % 256, (y * 91) % 256, (x * y) % 256) for x in range(60)] for y in range(40)]
        photo_few = [[(((x * 7 + y * 13) % 16) * 16, 40, (x % 3) * 100) for x in range(60)] for y in range(40)]
        # (name, pixels, PCX arguments, the PNG's colour type)
        cases = [
            ("rgb", many, {}, 2),
            ("palette", few, {}, 3),
            ("grey", grey, {}, 0),
            ("alpha", alpha, {"planes": 4}, 6),
            ("opaque-alpha-plane", opaque, {"planes": 4}, 3),
            ("uncompressed", many, {"encoding": 0}, 2),
            ("padded-lines", few, {"bytes_per_line": 20, "pad": 0xEE}, 3),
            ("version-0", few, {"version": 0}, 3),
            ("runs-of-nothing", many, {"empty_runs": True}, 2),
            ("photo", photo, {}, 2),
            ("photo-palette", photo_few, {}, 3),
        ]
        for name, pixels, extra, ctype in cases:
            with self.subTest(name=name):
                height, width = len(pixels), len(pixels[0])
                png = self.convert(f"{name}.pcx", true_colour(pixels, width, height, **extra))
                got_type, w, h, rows = png_pixels(png)
                self.assertEqual((got_type, w, h), (ctype, width, height))
                want = [[tuple(px) + (255,) * (4 - len(px)) for px in row] for row in pixels]
                self.assertEqual(rows, want)
                # --fast writes the same pixels in one pass, every effort the
                # same; the best effort no larger than the default.
                for effort in ("--fast", "-O1", "-O3", "-O4"):
                    made = self.convert(f"{name}{effort}.pcx", true_colour(pixels, width, height, **extra), effort)
                    _, _, _, other = png_pixels(made)
                    self.assertEqual(other, want, effort)
                    if effort == "-O4":
                        self.assertLessEqual(len(made), len(png))
        self.assertEqual(self.litter(), [])

    def test_a_netpbm_file_as_netpbm_reads_it(self):
        png = self.convert("24.pcx", read_file(os.path.join(FIXTURES, "netpbm-24bit-13x7.pcx")))
        ppm = read_file(os.path.join(FIXTURES, "netpbm-24bit-13x7.pcxtoppm.ppm"))
        magic, size, _, body = ppm.split(b"\n", 3)
        width, height = map(int, size.split())
        want = [[tuple(body[3 * (y * width + x):3 * (y * width + x) + 3]) + (255,) for x in range(width)]
                for y in range(height)]
        self.assertEqual(png_pixels(png)[3], want)

    def test_batches_info_and_import(self):
        pixels = [[(x, 2 * x, 3 * x) for x in range(9)] for _ in range(2)]
        folder = self.path("in")
        os.mkdir(folder)
        for name in ("a.pcx", "b.pcx"):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(true_colour(pixels, 9, 2))
        code, _, err = self.run_tool("convert", "-d", self.path("out"), "-r", folder)
        self.assertEqual(code, 0, err)
        for name in ("a", "b"):
            self.assertEqual(png_pixels(read_file(self.path(f"out/{name}.png")))[3],
                             [[px + (255,) for px in row] for row in pixels])
        code, out, _ = self.run_tool("info", os.path.join(folder, "a.pcx"))
        fields = dict(line.split("=", 1) for line in out.splitlines())
        self.assertEqual((fields["verdict"], fields["path"], fields["picture"], fields["pngResolution"]),
                         ("refused", "true colour", "9x2", "none"))
        code, _, err = self.run_tool("import", "-o", self.path("r.rec"), os.path.join(folder, "a.pcx"))
        self.assertEqual(code, 1)
        self.assertIn("24-bit colour: 3 planes of 8 bits; pcximport convert writes it as a PNG (status 0x9D02)",
                      err)

    def test_what_convert_does_not_read_either(self):
        pixels = [[(1, 2, 3, 4)] * 4] * 3
        truncated = true_colour([[(x, 0, 0) for x in range(40)]] * 30, 40, 30)
        cases = [
            ("short-lines.pcx", true_colour(pixels, 4, 3, planes=4, bytes_per_line=2)[:128] + bytes(200),
             r"32-bit colour: 4 planes of 8 bits; nor does convert read it: bytesPerLine 2 is less than the width 4 "
             r"\(status 0x9D02\)"),
            ("v4.pcx", true_colour(pixels, 4, 3, version=4), r"version 4; nor does convert read it: version 4 "
             r"\(true colour is read from versions 0, 2, 3 and 5\) \(status 0x9D01\)"),
            ("one-plane-24.pcx", pcx_header(5, 24, 1, 4, 3, 12) + bytes(36),
             r"24 bits per pixel \(1, 2, 4 or 8 are read\) \(status 0x9D02\)"),
            ("truncated.pcx", truncated[:len(truncated) - 40],
             r"the image data ends in line (29|30) of 30 \(status 0x0205\)"),
        ]
        for name, data, why in cases:
            with self.subTest(name=name):
                png = self.path(name + ".png")
                code, _, err = self.run_tool("convert", "--quiet", "-o", png, self.put(name, data))
                self.assertEqual(code, 1, err)
                self.assertRegex(err, f": {why}\n$")
                self.assertFalse(os.path.exists(png))
        self.assertEqual(self.litter(), [])

    def litter(self):
        return sorted(os.listdir(self.env["TMPDIR"]))

    def test_resolution_becomes_phys(self):
        pixels = [[(x * 30, 0, 255 - x * 30) for x in range(8)]] * 2
        eight = read_file(os.path.join(FIXTURES, "netpbm-8bit-70x12.pcx"))

        def with_dpi(data, h, v):
            data = bytearray(data)
            struct.pack_into("<HH", data, 12, h, v)
            return bytes(data)
        square = true_colour([[(x * 4, y * 4, 0) for x in range(60)] for y in range(60)], 60, 60)
        # (name, PCX, the pHYs expected: pixels per metre, or None). Only a
        # square resolution of 50 to 600 dpi that is not the picture's own
        # size is one: the rest are screen modes and sizes painters left there.
        cases = [
            ("true-colour-300", with_dpi(true_colour(pixels, 8, 2), 300, 300), (11811, 11811)),
            ("true-colour-screen-mode", with_dpi(true_colour(pixels, 8, 2), 640, 200), None),
            ("true-colour-none", with_dpi(true_colour(pixels, 8, 2), 0, 0), None),
            ("true-colour-half-set", with_dpi(true_colour(pixels, 8, 2), 0, 300), None),
            ("true-colour-own-size", with_dpi(square, 60, 60), None),
            ("true-colour-square-72", with_dpi(square, 72, 72), (2835, 2835)),
            ("filter-72", with_dpi(eight, 72, 72), (2835, 2835)),
            ("filter-none", with_dpi(eight, 0, 96), None),
            ("filter-screen-mode", with_dpi(eight, 640, 480), None),
            ("filter-another-size", with_dpi(eight, 872, 436), None),
            ("filter-not-square", with_dpi(eight, 96, 72), None),
            ("filter-least", with_dpi(eight, 50, 50), (1969, 1969)),
            ("filter-below-least", with_dpi(eight, 49, 49), None),
            ("filter-most", with_dpi(eight, 600, 600), (23622, 23622)),
            ("filter-past-most", with_dpi(eight, 601, 601), None),
        ]
        python = pillow_python()
        for name, data, want in cases:
            with self.subTest(name=name):
                png = self.convert(f"{name}.pcx", data)
                phys = [body for kind, body in png_chunks(png) if kind == b"pHYs"]
                self.assertEqual(phys, [] if want is None else [struct.pack(">IIB", *want, 1)])
                fast = self.convert(f"{name}-fast.pcx", data, "--fast")
                self.assertEqual([b for k, b in png_chunks(fast) if k == b"pHYs"], phys)
                if python and want is not None:
                    read = subprocess.run([python, "-c", "import sys; from PIL import Image; "
                                           "print(*(round(v) for v in Image.open(sys.argv[1]).info['dpi']))",
                                           self.path(f"{name}.pcx.png")], capture_output=True, text=True)
                    self.assertEqual(read.stdout.split(), [str(v) for v in struct.unpack("<HH", data[12:16])])
        # render has no resolution to write: the record file carries none.
        records = self.path("r.rec")
        self.assertEqual(self.run_tool("import", "--quiet", "-o", records,
                                       self.put("dpi.pcx", with_dpi(eight, 300, 300)))[0], 0)
        self.assertEqual(self.run_tool("render", "-o", self.path("r.png"), records)[0], 0)
        self.assertNotIn(b"pHYs", [k for k, _ in png_chunks(read_file(self.path("r.png")))])
        self.assertEqual(png_without(self.convert("converted.pcx", with_dpi(eight, 300, 300)), b"pHYs"),
                         read_file(self.path("r.png")))
        if python is None:
            self.skipTest("no Python with Pillow to read pHYs back (apt-get install python3-pil)")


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
