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


if __name__ == "__main__":
    main()
