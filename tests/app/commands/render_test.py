#!/usr/bin/env python3
"""pcximport render: PNGs written whole or not at all, the fast way and the
default, the progress line on a terminal."""

import os
import pty
import random
import resource
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from cli_case import (BILEVEL, EIGHT_BIT, PLANES, REFUSED, UNREAD, UNREAD_WHY, CliCase, fixture, main, pcx,  # noqa: E402,F401,E501
                      png_without, read_file, read_terminal, write_file)


class Render(CliCase):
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

    def test_effort_levels(self):
        records = self.path("r.rec")
        self.ok("import", "--quiet", "-o", records, fixture(EIGHT_BIT))
        self.ok("render", "--fast", "-o", self.path("fast.png"), records)
        self.ok("render", "-o", self.path("default.png"), records)
        for n in range(5):
            with self.subTest(effort=n):
                self.ok("render", "-O", str(n), "-o", self.path(f"o{n}.png"), records)
                self.ok("render", f"--effort={n}", "-o", self.path(f"e{n}.png"), records)
                self.assertEqual(self.read(f"o{n}.png"), self.read(f"e{n}.png"))
                self.assertEqual(self.read(f"o{n}.png")[:8], b"\x89PNG\r\n\x1a\n")
        # --fast names the lowest level, and the default is level 2.
        self.assertEqual(self.read("o0.png"), self.read("fast.png"))
        self.assertEqual(self.read("o2.png"), self.read("default.png"))
        self.ok("convert", "--quiet", "-O4", "-o", self.path("c.png"), fixture(EIGHT_BIT))
        for bad in ("5", "-1", "x", "", "22"):
            with self.subTest(bad=bad):
                line, _ = self.fails(2, "render", "-O", bad, "-o", self.path("bad.png"), records)
                self.assertIn(f"'{bad}' is not an effort (0 to 4)", line)
        self.assertFalse(os.path.exists(self.path("bad.png")))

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
        # A line, if the writing took long enough to show one, is cleared;
        # then what was written, on a line of its own.
        self.assertRegex(shown, r"^((\r\x1b\[K.*: writing PNG \d+%)+\r\x1b\[K)?"
                                r"pcximport: wrote .*p\.png \(\d+ bytes\)\r\n$")
        self.assertEqual(self.read("p.png"), self.read("q.png"))

    def held_back(self, *args, terminal, stdout=subprocess.DEVNULL):
        """Runs the program stopped and let go in turn, so that its work takes
        longer than the progress line's delay however fast the machine: its
        exit status and what standard error got (a terminal, or a pipe)."""
        master = slave = None
        if terminal:
            master, slave = pty.openpty()
            err = slave
        else:
            err = subprocess.PIPE
        # One deflate thread: a render long enough to span several stops. A
        # session of its own: should this process group lose its last link to
        # a parent meanwhile (a test run left in the background of a shell that
        # ends), the kernel would hang up the stopped program.
        proc = subprocess.Popen([self.program, *args], stdout=stdout, stderr=err, stdin=subprocess.DEVNULL,
                                env=dict(self.env, PCX_PNG_WORKERS="0"), start_new_session=True)
        if slave is not None:
            os.close(slave)
        while proc.poll() is None:
            time.sleep(0.01)
            try:
                os.kill(proc.pid, signal.SIGSTOP)
                time.sleep(0.45)
                os.kill(proc.pid, signal.SIGCONT)
            except ProcessLookupError:
                break
        if not terminal:
            return proc.wait(timeout=120), proc.stderr.read().decode(errors="replace")
        try:
            shown = read_terminal(master)
        finally:
            os.close(master)
        return proc.wait(timeout=120), shown.decode(errors="replace")

    def test_the_png_progress_line_names_the_real_output(self):
        rng = random.Random(2)
        width, height = 2000, 1500
        noise = bytes(b % 0xC0 for b in rng.randbytes(width * height))
        self.put("noise.pcx", pcx(width, height, pixels=noise))
        records = self.path("noise.rec")
        self.ok("import", "--quiet", "-o", records, self.path("noise.pcx"))
        png = self.path("p.png")
        code, shown = self.held_back("render", "-o", png, records, terminal=True)
        self.assertEqual(code, 0)
        self.assertRegex(shown, rf"^(\r\x1b\[K{png}: writing PNG \d+%)+\r\x1b\[K"
                                rf"pcximport: wrote {png} \(\d+ bytes\)\r\n$")
        with open(self.path("out.png"), "wb") as out:
            code, shown = self.held_back("render", "-o", "-", records, terminal=True, stdout=out)
        self.assertEqual(code, 0)
        self.assertRegex(shown, r"^(\r\x1b\[Kstandard output: writing PNG \d+%)+\r\x1b\[K"
                                r"pcximport: wrote standard output\r\n$")
        self.assertEqual(self.read("out.png"), self.read("p.png"))
        # Into a pipe, however long it takes, nothing.
        code, err = self.held_back("render", "-o", self.path("q.png"), records, terminal=False)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.read("q.png"), self.read("p.png"))

    def test_a_write_that_fails_leaves_no_png(self):
        # Noise that no filtering shrinks below the stream's buffer.
        noise = bytes(b % 0xC0 for b in random.Random(7).randbytes(300 * 200))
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
                    result = subprocess.run([self.program, "render", *fast, "-o", self.path(out), records],
                                            capture_output=True, text=True, env=self.env,
                                            stdin=subprocess.DEVNULL, timeout=120, preexec_fn=small_files)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertRegex(result.stderr.strip(),
                                     rf"^pcximport: {self.path(out)}: cannot write .*File too large.*\(status 0x")
        self.assertEqual(sorted(os.listdir(self.dir)), ["noise.pcx", "noise.rec", "old.png", "tmp"])
        self.assertEqual(self.read("old.png"), b"old")


if __name__ == "__main__":
    main()
