#!/usr/bin/env python3
"""pcximport convert -o: one PCX file straight to PNG."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from cli_case import (BILEVEL, EIGHT_BIT, PLANES, REFUSED, CliCase, fixture, main, pcx,  # noqa: E402,F401
                      read_file, write_file)


class Convert(CliCase):
    def test_convert_without_tmpdir_uses_the_systems_folder(self):
        env = dict(self.env)
        del env["TMPDIR"]
        self.ok("convert", "--quiet", "-o", self.path("c.png"), fixture(BILEVEL), env=env)
        self.assertEqual(self.read("c.png")[:8], b"\x89PNG\r\n\x1a\n")

    def test_success_is_silent_off_a_terminal(self):
        png = self.path("c.png")
        _, err = self.ok("convert", "-o", png, fixture(EIGHT_BIT))
        self.assertEqual(err, "")
        _, err = self.ok("convert", "--verbose", "-o", png, fixture(EIGHT_BIT))
        lines = err.splitlines()
        self.assertTrue(all(line.startswith(fixture(EIGHT_BIT) + ": ") for line in lines[:-1]), err)
        self.assertGreaterEqual(len(lines), 2, err)
        self.assertEqual(lines[-1], f"pcximport: wrote {png} ({os.path.getsize(png)} bytes)")
        # The true-colour way, without the filter, says the same.
        rgb = self.path("rgb.png")
        self.assertEqual(self.ok("convert", "-o", rgb, fixture(REFUSED))[1], "")
        _, err = self.ok("convert", "-v", "-o", rgb, fixture(REFUSED))
        self.assertEqual(err, f"pcximport: wrote {rgb} ({os.path.getsize(rgb)} bytes)\n")
        code, out, err = self.run_bytes("convert", "-v", "-o", "-", fixture(EIGHT_BIT))
        self.assertEqual(code, 0)
        self.assertEqual(err.splitlines()[-1], "pcximport: wrote standard output")
        self.assertEqual(out, self.read("c.png"))
        code, shown = self.on_a_terminal("convert", "-o", png, fixture(EIGHT_BIT))
        self.assertEqual(code, 0)
        self.assertIn("pcximport: wrote ", shown)
        self.assertEqual(self.on_a_terminal("convert", "--quiet", "-o", png, fixture(EIGHT_BIT)), (0, ""))


if __name__ == "__main__":
    main()
