"""What the command-line tests share: the program under test, the fixtures,
small PCX files of our own, and CliCase, a FolderCase that runs the program
and reads its answers."""

import argparse
import os
import pty
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from pcxtest import FolderCase, pcx_header, png_without, read_file, write_file  # noqa: E402,F401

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




def read_terminal(master):
    """All a pseudo-terminal's program side wrote, until it was closed."""
    shown = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO once the other side is closed
            break
        if not chunk:
            break
        shown += chunk
    return shown


def first_child(proc):
    """The first child process of proc once it has one; None if proc ended first."""
    children = f"/proc/{proc.pid}/task/{proc.pid}/children"
    while proc.poll() is None:
        try:
            with open(children) as f:
                pids = f.read().split()
        except OSError:
            pids = []
        if pids:
            return int(pids[0])
    return None


class CliCase(FolderCase):
    prefix = "pcximport-cli-"

    @property
    def program(self):
        return PROGRAM

    def read(self, name):
        return read_file(self.path(name))

    def run_tool(self, *args, env=None, cwd=None):
        result = subprocess.run([self.program, *args], capture_output=True, text=True,
                                env=env or self.env, stdin=subprocess.DEVNULL, timeout=120, cwd=cwd)
        return result.returncode, result.stdout, result.stderr

    def ok(self, *args, env=None, cwd=None):
        code, out, err = self.run_tool(*args, env=env, cwd=cwd)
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

    def read_fixture(self, name):
        return read_file(fixture(name))

    def on_a_terminal(self, *args):
        """Runs the program with standard error on a terminal: its exit status
        and what the terminal got."""
        master, slave = pty.openpty()
        try:
            result = subprocess.run([self.program, *args], stderr=slave, stdout=subprocess.DEVNULL,
                                    env=self.env, timeout=120)
            os.close(slave)
            slave = None
            shown = read_terminal(master)
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)
        return result.returncode, shown.decode(errors="replace")

    def run_bytes(self, *args, data=b""):
        result = subprocess.run([self.program, *args], input=data, capture_output=True,
                                env=self.env, timeout=120)
        return result.returncode, result.stdout, result.stderr.decode(errors="replace")


def main():
    """Runs the tests of the calling module: --program PCXIMPORT --fixtures DIR."""
    global PROGRAM, FIXTURES
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--fixtures", required=True)
    args, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(args.program)
    FIXTURES = os.path.abspath(args.fixtures)
    unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=1)
