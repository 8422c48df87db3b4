#!/usr/bin/env python3
"""pcximport show (and render) of corrupt and truncated record files."""

import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from cli_case import (BILEVEL, EIGHT_BIT, PLANES, REFUSED, CliCase, fixture, main, pcx,  # noqa: E402,F401
                      read_file, write_file)


class Show(CliCase):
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
        # show lists what is whole before the fault: a file cut short in its
        # only picture has its leading word, then the partial picture.
        code, out, err = self.run_tool("show", self.path("truncated.rec"))
        lines = out.splitlines()
        self.assertEqual(lines, ["0 - 2 leading-word value=1"])
        self.assertIn("partial picture at offset 2", err)
        self.assertFalse(os.path.exists(self.path("x.png")))
        # Read as one stream, the listing comes first and the error line last.
        merged = subprocess.run([self.program, "show", self.path("truncated.rec")], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True, env=self.env,
                                stdin=subprocess.DEVNULL, timeout=120)
        self.assertEqual(merged.returncode, 1)
        self.assertEqual(merged.stdout.splitlines()[:1], lines)
        self.assertRegex(merged.stdout.splitlines()[-1],
                         rf"^pcximport: {self.path('truncated.rec')}: .* \(status 0x0402\)$")
        self.assertEqual(len(merged.stdout.splitlines()), 2)

    def test_reserved_fields_are_shown_as_they_stand(self):
        records = self.path("r.rec")
        self.ok("import", "--quiet", "-o", records, fixture(EIGHT_BIT))
        data = bytearray(self.read("r.rec"))
        struct.pack_into("<HH", data, 30 + 6, 0x1234, 0xBEEF)
        data[30 + 10:30 + 22] = bytes(range(0xA0, 0xAC))
        out, _ = self.ok("show", self.put("reserved.rec", bytes(data)))
        self.assertEqual(out.splitlines()[2],
                         "30 149 38 bitmap-header reserved1=4660 reserved2=48879 "
                         "reserved3=a0a1a2a3a4a5a6a7a8a9aaab width=70 height=12 pixelBits=8 samplesPerPixel=1 "
                         "sampleBits=8 segmentCount=1 colorCount=256 patternCount=0")


if __name__ == "__main__":
    main()
