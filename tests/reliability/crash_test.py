#!/usr/bin/env python3
"""Appends that survive a crash: a record file cut short by a crash keeps
its earlier pictures readable and is repaired on request; a journal left by
an import killed with its whole process group is rolled back by the next
import, show or render; and kill -9 of the group at random moments leaves
RECORDS as it was or with the whole new picture. Appends go only onto
record files."""

import fcntl
import os
import random
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "app"))
import cli_case  # noqa: E402
from cli_case import BILEVEL, EIGHT_BIT, PLANES, CliCase, fixture, pcx, read_file, write_file  # noqa: E402,F401

HOOKED = None
KILLS = int(os.environ.get("PCX_CRASH_KILLS", "200"))


class Crash(CliCase):
    prefix = "pcximport-crash-"
    unset = ("PCX_HOST_RASTER_LIMIT", "PCXIMPORT_TEST_PAUSE")

    def items(self, records):
        code, out, err = self.run_tool("show", records)
        return code, [line.split() for line in out.splitlines()], err

    def two_pictures(self):
        """old.rec with one picture; full.rec, the same with a second
        appended; and the offset where the second begins."""
        old = self.path("old.rec")
        self.ok("import", "--quiet", "-o", old, fixture(BILEVEL))
        full = self.path("full.rec")
        write_file(full, read_file(old))
        self.ok("import", "--quiet", "--append", "-o", full, fixture(EIGHT_BIT))
        return read_file(old), read_file(full)

    def render_first(self, records, name="first.png"):
        self.ok("render", "-o", self.path(name), records)
        return read_file(self.path(name))

    # ---- A file cut short ------------------------------------------------------------

    def test_a_file_cut_short_keeps_its_earlier_pictures(self):
        old, full = self.two_pictures()
        reference = self.render_first(self.path("old.rec"), "reference.png")
        _, listing, _ = self.items(self.path("old.rec"))
        _, items, _ = self.items(self.path("full.rec"))
        header = next(int(f[0]) for f in items if f[3] == "bitmap-header" and int(f[0]) > len(old))
        segment = next(int(f[0]) for f in items if f[3] == "bitmap-segment" and int(f[0]) > len(old))
        placeholder = bytearray(full[:header + 38])
        placeholder[header + 16:header + 38] = bytes(22)  # the header as written before the pixels
        cases = {
            "pad": full[:len(old) + 1],
            "inside the graphic record": full[:len(old) + 9],
            "after the placeholder": bytes(placeholder),
            "inside a segment": full[:segment + 20],
            "before the colour table": full[:len(full) - 10],
        }
        for where, data in cases.items():
            with self.subTest(where=where):
                records = self.put("crashed.rec", data)
                # Every whole picture renders; the partial one does not.
                self.assertEqual(self.render_first(records), reference)
                line, _ = self.fails(1, "render", "--picture", "2", "-o", self.path("x.png"), records)
                self.assertIn("partial", line)
                self.assertIn("repair", line)
                # show lists the whole ones, then says where the partial one
                # begins; its exit status says the file is damaged.
                code, shown, err = self.items(records)
                self.assertEqual(code, 1, err)
                self.assertEqual(shown, listing)
                self.assertIn("partial picture at offset %d" % len(old), err)
                # An append refuses it, untouched, and says how to cut it back.
                line, _ = self.fails(1, "import", "--append", "-o", records, fixture(PLANES))
                self.assertIn("pcximport repair", line)
                self.assertEqual(read_file(records), data)
                # repair removes only the partial tail, and says how much.
                out, err = self.ok("repair", records)
                self.assertIn("removed %d bytes" % (len(data) - len(old)), err)
                self.assertEqual(read_file(records), old)
                out, err = self.ok("repair", records)
                self.assertIn("nothing to repair", err)
                self.ok("import", "--quiet", "--append", "-o", records, fixture(EIGHT_BIT))
                self.assertEqual(read_file(records), full)

    def test_repair_keeps_a_copy_when_asked(self):
        old, full = self.two_pictures()
        cut = full[:len(full) - 30]
        records = self.put("crashed.rec", cut)
        copy = self.path("copy.rec")
        self.ok("repair", "--backup", copy, records)
        self.assertEqual(read_file(copy), cut)
        self.assertEqual(read_file(records), old)
        # Nothing but a record file is repaired.
        text = self.put("notes.txt", b"some notes\n")
        line, _ = self.fails(1, "repair", text)
        self.assertIn("text", line)
        self.assertEqual(read_file(text), b"some notes\n")

    # ---- A journal of a dead writer ---------------------------------------------------

    def kill_group_at(self, point, *args):
        """Starts the test build in a process group of its own, stopped at
        point, and kills the whole group there."""
        env = dict(self.env, PCXIMPORT_TEST_PAUSE=point)
        proc = subprocess.Popen([HOOKED, *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
        seen = []
        while True:
            line = proc.stderr.readline()
            if not line:
                proc.wait(60)
                self.fail(f"{args}: ended before {point}: {''.join(seen)}")
            if line.startswith("paused "):
                break
            seen.append(line)
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(60)
        proc.stderr.close()

    def test_a_journal_of_a_dead_writer_is_rolled_back_by_the_next_command(self):
        old, full = self.two_pictures()
        records = self.path("r.rec")
        journal = records + "-journal"
        for command in ("show", "render", "import", "repair"):
            with self.subTest(command=command):
                write_file(records, old)
                # Killed once the picture's first records are written.
                self.kill_group_at("progress:2", "import", "--append", "-o", records, fixture(EIGHT_BIT))
                self.assertTrue(os.path.exists(journal))
                self.assertGreater(len(read_file(records)), len(old))
                if command == "show":
                    code, out, err = self.run_tool("show", records)
                    self.assertEqual(code, 0, err)
                elif command == "render":
                    self.assertEqual(self.render_first(records), self.render_first(self.path("old.rec")))
                    err = ""
                elif command == "import":
                    _, err = self.ok("import", "--quiet", "--append", "-o", records, fixture(EIGHT_BIT))
                else:
                    _, err = self.ok("repair", records)
                if command != "render":
                    self.assertIn("rolled back", err)
                self.assertEqual(len([line for line in err.splitlines() if "rolled back" in line]),
                                 1 if command != "render" else 0)
                self.assertFalse(os.path.exists(journal))
                self.assertEqual(read_file(records), full if command == "import" else old)

    def test_a_stale_journal_does_not_touch_a_file_that_replaced_it(self):
        old, full = self.two_pictures()
        records = self.path("r.rec")
        write_file(records, old)
        self.kill_group_at("progress:2", "import", "--append", "-o", records, fixture(EIGHT_BIT))
        # Another file now stands at the path: the journal is not about it.
        os.unlink(records)
        write_file(records, full)
        code, _, err = self.run_tool("show", records)
        self.assertEqual(code, 0, err)
        self.assertEqual(read_file(records), full)
        self.assertFalse(os.path.exists(records + "-journal"))

    # ---- kill -9 of the group at random moments -----------------------------------------

    @staticmethod
    def wait_for_the_group_to_let_go(records):
        """The parent is reaped, but the filter's child may still be ending,
        its descriptors (and the record file's lock) not yet closed: until
        then a reader leaves the journal to it and sees the append as
        partial."""
        deadline = time.monotonic() + 30
        with open(records, "rb") as f:
            while True:
                try:
                    fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    fcntl.flock(f, fcntl.LOCK_UN)
                    return
                except BlockingIOError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.001)

    def test_kill_9_of_the_group_at_random_moments(self):
        noise = bytes((i * 7919 + (i * i) % 251) % 0xC0 for i in range(300 * 200))
        picture = self.put("new.pcx", pcx(300, 200, pixels=noise))
        old, _ = self.two_pictures()
        records = self.path("r.rec")
        write_file(records, old)
        self.ok("import", "--quiet", "--append", "-o", records, picture)
        whole = read_file(records)
        reference = self.render_first(self.path("old.rec"), "reference.png")
        # How long an append takes here, start to end.
        started = time.monotonic()
        write_file(records, old)
        self.ok("import", "--quiet", "--append", "-o", records, picture)
        took = time.monotonic() - started
        rng = random.Random(20)
        outcomes = {"old": 0, "whole": 0, "rolled back": 0}
        for kill in range(KILLS):
            write_file(records, old)
            proc = subprocess.Popen([self.program, "import", "--quiet", "--append", "-o", records, picture],
                                    env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
            time.sleep(rng.uniform(0, took * 1.2))
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait(60)
            self.wait_for_the_group_to_let_go(records)
            code, _, err = self.run_tool("show", records)
            self.assertEqual(code, 0, f"kill {kill}: {err}")
            now = read_file(records)
            self.assertIn(now, (old, whole), f"kill {kill}: {len(now)} bytes")
            outcomes["old" if now == old else "whole"] += 1
            outcomes["rolled back"] += "rolled back" in err
            self.assertEqual(self.render_first(records), reference, f"kill {kill}")
            self.assertFalse(os.path.exists(records + "-journal"))
        # The kills landed on both sides of the end, and inside appends.
        print(outcomes, file=sys.stderr)
        self.assertGreater(outcomes["rolled back"], 0, outcomes)
        self.assertGreater(outcomes["old"], 0, outcomes)
        self.assertGreater(outcomes["whole"], 0, outcomes)

    # ---- Appends only onto record files ----------------------------------------------

    def test_appends_go_only_onto_record_files(self):
        png = self.path("a.png")
        self.ok("convert", "-o", png, fixture(BILEVEL))
        cases = {
            "notes.txt": (b"eighteen bytes ok\n", "text"),
            "picture.png": (read_file(png), "PNG"),
            "image.pcx": (read_file(fixture(BILEVEL)), "PCX"),
            "noise.bin": (bytes(range(7, 250)), "not a record file"),
        }
        for name, (data, kind) in cases.items():
            with self.subTest(name=name):
                target = self.put(name, data)
                line, _ = self.fails(1, "import", "--append", "-o", target, fixture(EIGHT_BIT))
                self.assertIn(kind, line)
                self.assertIn("nothing was written", line)
                self.assertEqual(read_file(target), data)
        # An empty file and a record file take appends.
        empty = self.put("empty.rec", b"")
        self.ok("import", "--quiet", "--append", "-o", empty, fixture(EIGHT_BIT))
        self.ok("import", "--quiet", "--append", "-o", empty, fixture(BILEVEL))


def main():
    global HOOKED
    import argparse
    parser = argparse.ArgumentParser()
    parser.add_argument("--hooked", required=True)
    args, rest = parser.parse_known_args()
    HOOKED = os.path.abspath(args.hooked)
    sys.argv = [sys.argv[0], *rest]
    cli_case.main()


if __name__ == "__main__":
    main()
