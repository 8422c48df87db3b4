#!/usr/bin/env python3
"""pcximport where a user's machine meets it: outputs that are not regular
files, a full file system, imports racing for one record file, signals, a
temporary swapped for a symbolic link, inputs that would block, read-only
record files and names that would break a message. Runs the test build of
the program, which can stop at a point the test names (PCXIMPORT_TEST_PAUSE)
so that a race or a signal lands exactly there."""

import argparse
import fcntl
import os
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from pcxtest import FolderCase, pcx_header, png_without, read_file, write_file  # noqa: E402

PROGRAM = None
FILTER = None
FIXTURES = None

EIGHT_BIT = "netpbm-8bit-70x12.pcx"
BILEVEL = "pillow-bilevel-16x5.pcx"
REFUSED = "netpbm-24bit-13x7.pcx"
TIMEOUT = 60


def fixture(name):
    return os.path.join(FIXTURES, name)


def pcx(width, height, fill=0x11):
    """An 8-bit PCX of one grey: literal bytes only, a grey table at the end."""
    data = bytes([fill]) * (width * height)
    table = bytes(v for i in range(256) for v in (i, i, i))
    return pcx_header(5, 8, 1, width, height, width) + data + b"\x0c" + table


def ignore_sigxfsz_and_limit(limit):
    def setup():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return setup


class Safety(FolderCase):
    prefix = "pcximport-safety-"
    unset = ("PCX_HOST_RASTER_LIMIT", "PCXIMPORT_TEST_PAUSE", "PCXIMPORT_TEST_NAMED",
             "PCXIMPORT_TEST_PAUSE_UNDO")

    def setUp(self):
        super().setUp()
        self.env["PCX_FILTER_PATH"] = FILTER

    def read(self, path):
        return read_file(path)

    def run_tool(self, *args, env=None, preexec_fn=None):
        result = subprocess.run([PROGRAM, *args], capture_output=True, text=True, env=env or self.env,
                                stdin=subprocess.DEVNULL, timeout=TIMEOUT, preexec_fn=preexec_fn)
        return result.returncode, result.stdout, result.stderr

    def ok(self, *args, **kw):
        code, out, err = self.run_tool(*args, **kw)
        self.assertEqual(code, 0, f"{args}: {err}")
        return out

    def fails(self, *args, code=1, **kw):
        got, _, err = self.run_tool(*args, **kw)
        self.assertEqual(got, code, f"{args}: exit {got}, stderr {err!r}")
        lines = err.splitlines()
        self.assertTrue(lines, f"{args}: no message")
        self.assertTrue(lines[-1].startswith("pcximport: "), err)
        return lines[-1]

    def pictures(self, records):
        """The pictures of a record file, each rendered: every one must be
        whole."""
        out = self.ok("show", records)
        count = sum(1 for line in out.splitlines() if line.split()[3] == "graphic")
        for n in range(1, count + 1):
            self.ok("render", "--picture", str(n), "-o", self.path("check.png"), records)
        return count

    def litter(self):
        """Files left behind: in TMPDIR, and temporaries beside the outputs."""
        left = [os.path.join("tmp", f) for f in os.listdir(self.tmp)]
        left += [f for f in os.listdir(self.dir) if ".tmp-" in f or f.startswith(".pcximport-")]
        return left

    def start_paused(self, point, *args, named=False, **popen):
        """Starts the program, stopped at point; returns it and the detail
        it reported."""
        env = dict(self.env, PCXIMPORT_TEST_PAUSE=point)
        if named:
            env["PCXIMPORT_TEST_NAMED"] = "1"
        proc = subprocess.Popen([PROGRAM, *args], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, **popen)
        lines = []
        while True:
            line = proc.stderr.readline()
            if not line:
                proc.wait(TIMEOUT)
                self.fail(f"{args}: ended before {point}: {''.join(lines)}")
            if line.startswith("paused "):
                return proc, line[len("paused "):].rstrip("\n")
            lines.append(line)

    def go_on(self, proc):
        out, err = proc.communicate("x", timeout=TIMEOUT)
        return proc.returncode, err

    # ---- Outputs that are not regular files -------------------------------------

    def read_fifo_in_background(self, fifo):
        got = {}

        def reader():
            with open(fifo, "rb") as f:
                got["data"] = f.read()
        thread = threading.Thread(target=reader)
        thread.start()
        return thread, got

    def test_fifo_output_is_written_in_place(self):
        expected_records = self.path("regular.rec")
        self.ok("import", "--quiet", "-o", expected_records, fixture(EIGHT_BIT))
        self.ok("render", "-o", self.path("regular.png"), expected_records)
        cases = [
            (("import", "--quiet", "-o", "{out}", fixture(EIGHT_BIT)), expected_records),
            (("render", "-o", "{out}", expected_records), self.path("regular.png")),
            (("convert", "--quiet", "-o", "{out}", fixture(EIGHT_BIT)), self.path("regular.png")),
        ]
        for args, expected in cases:
            with self.subTest(command=args[0]):
                fifo = self.path("out.fifo")
                os.mkfifo(fifo)
                thread, got = self.read_fifo_in_background(fifo)
                self.ok(*[a.format(out=fifo) for a in args])
                thread.join(TIMEOUT)
                self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode), "the FIFO is still a FIFO")
                # A record file carries no resolution; the PCX file does.
                self.assertEqual(png_without(got["data"], b"pHYs"), self.read(expected))
                os.unlink(fifo)
                self.assertEqual(self.litter(), [])

    def test_append_to_a_fifo_is_refused(self):
        fifo = self.path("out.fifo")
        os.mkfifo(fifo)
        line = self.fails("import", "--append", "-o", fifo, fixture(EIGHT_BIT))
        self.assertIn(fifo, line)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    def test_socket_output_gets_the_file(self):
        expected = self.path("regular.rec")
        self.ok("import", "--quiet", "-o", expected, fixture(BILEVEL))
        address = self.path("out.sock")
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(address)
        server.listen(1)
        got = bytearray()

        def serve():
            connection, _ = server.accept()
            with connection:
                while chunk := connection.recv(65536):
                    got.extend(chunk)
        thread = threading.Thread(target=serve)
        thread.start()
        self.ok("import", "--quiet", "-o", address, fixture(BILEVEL))
        thread.join(TIMEOUT)
        server.close()
        self.assertEqual(bytes(got), self.read(expected))
        self.assertTrue(stat.S_ISSOCK(os.lstat(address).st_mode))

    @unittest.skipUnless(os.geteuid() == 0, "making a device node needs root")
    def test_character_device_output_is_not_replaced(self):
        null = self.path("null")
        os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        self.ok("import", "--quiet", "-o", null, fixture(EIGHT_BIT))
        self.ok("convert", "--quiet", "-o", null, fixture(EIGHT_BIT))
        self.assertTrue(stat.S_ISCHR(os.lstat(null).st_mode))
        self.assertEqual(self.litter(), [])

    def test_symbolic_link_output_is_written_through(self):
        for command in ("import", "convert"):
            with self.subTest(command=command):
                real = self.put(f"{command}-real.png", b"old")
                os.chmod(real, 0o640)
                link = self.path(f"{command}-link.png")
                os.symlink(os.path.basename(real), link)
                self.ok(command, "--quiet", "-o", link, fixture(EIGHT_BIT))
                self.assertTrue(os.path.islink(link))
                self.assertNotEqual(self.read(real), b"old")
                self.assertEqual(stat.S_IMODE(os.stat(real).st_mode), 0o640, "the old file's mode is kept")
        dangling = self.path("dangling.link")
        os.symlink("made.rec", dangling)
        self.ok("import", "--quiet", "-o", dangling, fixture(EIGHT_BIT))
        self.assertTrue(os.path.islink(dangling))
        self.assertEqual(self.pictures(self.path("made.rec")), 1)

    # ---- Inputs -----------------------------------------------------------------------

    def test_input_that_is_not_a_regular_file_is_refused_at_once(self):
        fifo = self.path("in.fifo")
        os.mkfifo(fifo)
        records = self.put("kept.rec", b"")
        self.ok("import", "--quiet", "-o", records, fixture(BILEVEL))
        before = self.read(records)
        for args in (("import", "-o", records, fifo),
                     ("import", "--append", "-o", records, fixture(BILEVEL), fifo),
                     ("convert", "-o", self.path("x.png"), fifo)):
            with self.subTest(args=args):
                line = self.fails(*args)  # a blocking open would time out here
                self.assertIn(f"{fifo}: is a FIFO, not a regular file", line)
        self.assertEqual(self.read(records), before)
        self.assertFalse(os.path.exists(self.path("x.png")))
        self.assertEqual(self.litter(), [])

    # ---- A full file system -------------------------------------------------------

    def test_file_size_limit_fails_and_leaves_the_record_file(self):
        records = self.path("r.rec")
        self.ok("import", "--quiet", "-o", records, fixture(EIGHT_BIT))
        whole = self.read(records)
        size = len(whole)
        appended = size - 2  # no leading word
        # Inside the segments, inside the colour table, short of its last byte.
        for short in (700, 10, 1):
            with self.subTest(fresh=short):
                self.put("fresh.rec", b"older")
                limit = size - short
                line = self.fails("import", "--quiet", "-o", self.path("fresh.rec"), fixture(EIGHT_BIT),
                                  preexec_fn=ignore_sigxfsz_and_limit(limit))
                self.assertTrue(line.startswith(f"pcximport: {self.path('fresh.rec')}: "), line)
                self.assertIn(f"file-size limit of {limit} bytes", line)
                self.assertEqual(self.read(self.path("fresh.rec")), b"older")
            with self.subTest(append=short):
                line = self.fails("import", "--quiet", "--append", "-o", records, fixture(EIGHT_BIT),
                                  preexec_fn=ignore_sigxfsz_and_limit(size + appended - short))
                self.assertTrue(line.startswith(f"pcximport: {records}: "), line)
                self.assertEqual(self.read(records), whole)
        # The raster (70 x 12 bytes) is written before the record file.
        line = self.fails("import", "--quiet", "-o", self.path("fresh.rec"), fixture(EIGHT_BIT),
                          preexec_fn=ignore_sigxfsz_and_limit(500))
        self.assertTrue(line.startswith(f"pcximport: {self.tmp}: cannot make the temporary raster"), line)
        self.assertIn("file-size limit of 500 bytes", line)
        self.assertEqual(self.litter(), [])
        self.ok("import", "--quiet", "--append", "-o", records, fixture(EIGHT_BIT),
                preexec_fn=ignore_sigxfsz_and_limit(size + appended))
        self.assertEqual(self.pictures(records), 2)

    # ---- Imports racing for one record file -----------------------------------------

    def test_racing_appends_lose_no_reported_picture(self):
        records = self.path("race.rec")
        first = pcx(300, 200, fill=0x21)
        second = pcx(200, 300, fill=0x42)
        self.put("a.pcx", first)
        self.put("b.pcx", second)
        for round_ in range(6):
            with self.subTest(round=round_):
                self.ok("import", "--quiet", "-o", records, fixture(BILEVEL))
                size = os.path.getsize(records)
                # The second append in every other round cannot finish: its
                # roll-back must take only what it wrote itself.
                failing = round_ % 2 == 1
                setup = ignore_sigxfsz_and_limit(size + 4000) if failing else None
                procs = [subprocess.Popen([PROGRAM, "import", "--quiet", "--append", "--wait", "60", "-o", records,
                                           self.path(name)], env=self.env, stderr=subprocess.PIPE,
                                          preexec_fn=fn)
                         for name, fn in (("a.pcx", None), ("b.pcx", setup))]
                codes = [p.wait(TIMEOUT) for p in procs]
                for p in procs:
                    p.stderr.close()
                self.assertEqual(codes[0], 0)
                self.assertEqual(codes[1], 1 if failing else 0)
                self.assertEqual(self.pictures(records), 1 + codes.count(0))

    def test_a_held_record_file_is_waited_for_then_given_up(self):
        records = self.path("held.rec")
        self.ok("import", "--quiet", "-o", records, fixture(BILEVEL))
        before = self.read(records)
        with open(records, "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            for args in (("--append",), ()):
                with self.subTest(args=args):
                    line = self.fails("import", "--quiet", *args, "--wait", "0.2", "-o", records,
                                      fixture(EIGHT_BIT))
                    self.assertTrue(line.startswith(f"pcximport: {records}: another import is writing"), line)
                    self.assertEqual(self.read(records), before)
            waiting = subprocess.Popen([PROGRAM, "import", "--quiet", "--append", "--wait", "60", "-o", records,
                                        fixture(EIGHT_BIT)], env=self.env)
            time.sleep(0.3)
            self.assertIsNone(waiting.poll(), "the second import waits while the lock is held")
        self.assertEqual(waiting.wait(TIMEOUT), 0)
        self.assertEqual(self.pictures(records), 2)
        self.assertEqual(self.litter(), [])

    def test_an_append_waits_for_a_fresh_import_and_goes_to_the_new_file(self):
        records = self.path("fresh.rec")
        self.ok("import", "--quiet", "-o", records, fixture(BILEVEL), fixture(BILEVEL))
        fresh, _ = self.start_paused("progress:2", "import", "--quiet", "-o", records, fixture(EIGHT_BIT))
        append = subprocess.Popen([PROGRAM, "import", "--quiet", "--append", "--wait", "60", "-o", records,
                                   fixture(EIGHT_BIT)], env=self.env, stderr=subprocess.PIPE, text=True)
        time.sleep(0.3)
        self.assertIsNone(append.poll(), "the append waits for the fresh import")
        code, err = self.go_on(fresh)
        self.assertEqual(code, 0, err)
        _, err = append.communicate(timeout=TIMEOUT)
        self.assertEqual(append.returncode, 0, err)
        # The file the fresh import put in place, with the append after it;
        # the two old pictures went with the file they were in.
        out = self.ok("show", records)
        widths = [line.split("width=")[1].split()[0] for line in out.splitlines() if "bitmap-header" in line]
        self.assertEqual(widths, ["70", "70"])
        self.assertEqual(self.pictures(records), 2)

    # ---- The temporary swapped for a symbolic link --------------------------------------

    def test_temporary_swapped_for_a_link_writes_nothing_through_it(self):
        victim = self.put("victim", b"precious")
        records = self.put("out.rec", b"old")
        proc, temporary = self.start_paused("record-temporary", "import", "--quiet", "-o", records,
                                            fixture(EIGHT_BIT), named=True)
        self.assertTrue(os.path.basename(temporary).startswith("out.rec.tmp-"), temporary)
        os.unlink(temporary)
        os.symlink(victim, temporary)
        code, err = self.go_on(proc)
        self.assertEqual(self.read(victim), b"precious")
        self.assertEqual(code, 1, err)
        self.assertIn("was replaced meanwhile", err)
        self.assertEqual(self.read(records), b"old")

    # ---- Signals -------------------------------------------------------------------------

    def test_signals_undo_the_import(self):
        old = self.put("old.rec", b"")
        self.ok("import", "--quiet", "-o", old, fixture(BILEVEL))
        before = self.read(old)
        png = self.path("out.png")
        # (command, where it is stopped, the signal, sent to the whole group as
        # a terminal does)
        cases = [
            ("import", "progress:1", signal.SIGINT, False),
            ("import", "progress:2", signal.SIGTERM, False),
            ("append", "progress:2", signal.SIGINT, True),
            ("append", "progress:2", signal.SIGTERM, False),
            ("append", "progress:1", signal.SIGHUP, False),
            ("convert", "progress:2", signal.SIGINT, True),
            ("convert", "progress:1", signal.SIGTERM, False),
        ]
        for command, point, sig, group in cases:
            with self.subTest(command=command, point=point, signal=sig.name, group=group):
                if command == "convert":
                    args = ("convert", "--quiet", "-o", png, fixture(EIGHT_BIT))
                elif command == "append":
                    args = ("import", "--quiet", "--append", "-o", old, fixture(EIGHT_BIT))
                else:
                    args = ("import", "--quiet", "-o", old, fixture(EIGHT_BIT))
                proc, _ = self.start_paused(point, *args, start_new_session=True)
                if group:
                    os.killpg(proc.pid, sig)
                else:
                    proc.send_signal(sig)
                proc.communicate(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, -sig, "ended by the signal itself: status 128 + signal")
                self.assertEqual(self.read(old), before)
                self.assertFalse(os.path.exists(png))
                self.assertEqual(self.litter(), [])

    def test_an_import_child_ended_by_a_signal_is_named_with_it(self):
        # The child that runs the filter dies; the parent says by what, and
        # leaves the record file as it was.
        old = self.put("old.rec", b"")
        self.ok("import", "--quiet", "-o", old, fixture(BILEVEL))
        before = self.read(old)
        for sig, name in ((signal.SIGKILL, "Killed"), (signal.SIGUSR1, "User defined signal 1")):
            for append in (False, True):
                with self.subTest(signal=sig.name, append=append):
                    args = ("import", "--quiet", *(("--append",) if append else ()), "-o", old, fixture(EIGHT_BIT))
                    proc, _ = self.start_paused("progress:1", *args)
                    with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
                        child = int(f.read().split()[0])
                    os.kill(child, sig)
                    code, err = self.go_on(proc)
                    self.assertEqual(code, 1, err)
                    self.assertEqual(err, f"pcximport: {fixture(EIGHT_BIT)}: the import was ended by signal "
                                          f"{int(sig)} ({name}); nothing was written (status 0x0206)\n")
                    self.assertEqual(self.read(old), before)
                    self.assertEqual(self.litter(), [])

    def test_a_signal_just_after_the_fork_still_ends_the_child_first(self):
        # Stopped between the fork and the child's place on the undo list: the
        # signal waits for that place, so the child never outlives the parent.
        records = self.put("old.rec", b"")
        self.ok("import", "--quiet", "-o", records, fixture(BILEVEL))
        before = self.read(records)
        proc, _ = self.start_paused("forked", "import", "--quiet", "-o", records, fixture(EIGHT_BIT))
        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            child = int(f.read().split()[0])
        proc.send_signal(signal.SIGTERM)
        try:
            code, _ = self.go_on(proc)
        finally:
            proc.kill()
        self.assertEqual(code, -signal.SIGTERM)
        self.assertFalse(os.path.exists(f"/proc/{child}"), "the child was ended with the parent")
        self.assertEqual(self.read(records), before)
        self.assertEqual(self.litter(), [])

    def test_a_second_signal_during_the_clean_up_ends_it_at_once(self):
        records = self.put("old.rec", b"")
        self.ok("import", "--quiet", "-o", records, fixture(BILEVEL))
        before = self.read(records)
        self.env["PCXIMPORT_TEST_PAUSE_UNDO"] = "1"
        proc, _ = self.start_paused("progress:2", "import", "--quiet", "-o", records, fixture(EIGHT_BIT))
        proc.send_signal(signal.SIGTERM)
        # The handler stops before it undoes anything, until told to go on.
        line = proc.stderr.readline()
        self.assertEqual(line, "paused undo\n")
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(TIMEOUT)
        finally:
            proc.kill()
            # Lets the paused child that runs the filter end too.
            proc.communicate("x")
        self.assertEqual(proc.returncode, -signal.SIGINT, "ended by the second signal, not waiting for the first")
        self.assertEqual(self.read(records), before)

    def test_sigkill_leaves_no_litter_and_a_readable_file(self):
        records = self.put("old.rec", b"")
        self.ok("import", "--quiet", "-o", records, fixture(BILEVEL))
        before = self.read(records)
        for append in (False, True):
            with self.subTest(append=append):
                args = ("import", "--quiet", *(("--append",) if append else ()), "-o", records, fixture(EIGHT_BIT))
                proc, _ = self.start_paused("progress:2", *args)
                proc.kill()
                proc.wait(TIMEOUT)
                # The child that runs the filter is left alone: let it end.
                proc.stdin.write("x")
                proc.stdin.close()
                proc.stderr.read()
                deadline = time.monotonic() + TIMEOUT
                while self.litter() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(self.litter(), [])
                if append:
                    # The append was never reported: its journal is still
                    # there, and the next command rolls it back, whole or not.
                    self.assertTrue(os.path.exists(records + "-journal"))
                    self.assertEqual(self.pictures(records), 1)
                    self.assertEqual(self.read(records), before)
                    self.assertFalse(os.path.exists(records + "-journal"))
                else:
                    self.assertEqual(self.read(records), before)

    # ---- Permissions, names, folders --------------------------------------------------------

    def as_nobody(self):
        if os.geteuid() != 0:
            return None
        os.chmod(self.dir, 0o777)
        os.chmod(self.tmp, 0o777)

        def drop():
            os.setgid(65534)
            os.setuid(65534)
        return drop

    def test_a_fresh_import_keeps_the_owner_of_the_record_file_or_refuses_first(self):
        if os.geteuid() != 0:
            self.skipTest("needs two users: run as root")
        drop = self.as_nobody()
        if self.run_tool("--version", preexec_fn=drop)[0] != 0:
            self.skipTest("the program is out of reach of an unprivileged user here")
        source = self.put("in.pcx", self.read(fixture(EIGHT_BIT)))
        os.chmod(source, 0o644)
        for sticky in (False, True):
            with self.subTest(sticky=sticky):
                shared = self.path("shared-sticky" if sticky else "shared")
                os.mkdir(shared)
                os.chmod(shared, 0o1777 if sticky else 0o777)
                records = os.path.join(shared, "r.rec")
                self.ok("import", "--quiet", "-o", records, fixture(BILEVEL))
                os.chmod(records, 0o666)  # another user's, group and others may write
                before = self.read(records)
                # Replacing it would hand it to nobody, or fail at the very end
                # in the sticky folder: refused before any work.
                line = self.fails("import", "-o", records, source, preexec_fn=drop)
                self.assertTrue(line.startswith(f"pcximport: {records}: "), line)
                self.assertIn("nothing was written", line)
                self.assertNotIn("Importing", line)
                if sticky:
                    self.assertIn("sticky", line)
                self.assertEqual(self.read(records), before)
                self.assertEqual(os.stat(records).st_uid, 0)
                self.assertEqual(os.listdir(shared), ["r.rec"])
                # Appending in place keeps it as it is, owner and all.
                self.ok("import", "--quiet", "--append", "-o", records, source, preexec_fn=drop)
                self.assertEqual(os.stat(records).st_uid, 0)
        # Who can give the new file the old one's owner, group and mode does.
        theirs = self.path("theirs.rec")
        self.ok("import", "--quiet", "-o", theirs, fixture(BILEVEL))
        os.chown(theirs, 65534, 65534)
        os.chmod(theirs, 0o640)
        self.ok("import", "--quiet", "-o", theirs, source)
        st = os.stat(theirs)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (65534, 65534, 0o640))

    def test_a_fresh_import_does_not_part_hard_links(self):
        records = self.path("r.rec")
        self.ok("import", "--quiet", "-o", records, fixture(BILEVEL))
        other = self.path("other-name.rec")
        os.link(records, other)
        before = self.read(records)
        line = self.fails("import", "-o", records, fixture(EIGHT_BIT))
        self.assertIn("hard link", line)
        self.assertIn("nothing was written", line)
        self.assertEqual(self.read(records), before)
        self.assertEqual(os.stat(records).st_ino, os.stat(other).st_ino)
        self.ok("import", "--quiet", "--append", "-o", records, fixture(EIGHT_BIT))
        self.assertEqual(self.read(other), self.read(records))

    def test_an_input_that_changes_while_it_is_read_is_not_imported(self):
        records = self.path("r.rec")
        self.ok("import", "--quiet", "-o", records, fixture(BILEVEL))
        before = self.read(records)
        original = self.read(fixture(EIGHT_BIT))
        changes = {
            "truncated": lambda path: os.truncate(path, 200),
            "grown": lambda path: open(path, "ab").write(b"more"),
            "rewritten": lambda path: open(path, "r+b").write(bytes(64)),
        }
        for how, change in changes.items():
            for append in (False, True):
                with self.subTest(how=how, append=append):
                    source = self.put("in.pcx", original)
                    args = ("import", *(("--append",) if append else ()), "-o", records, source)
                    proc, _ = self.start_paused("progress:1", *args)
                    time.sleep(0.01)  # a modification time of its own
                    change(source)
                    code, err = self.go_on(proc)
                    self.assertEqual(code, 1, err)
                    self.assertIn("changed as it was read", err)
                    self.assertEqual(self.read(records), before)
        out = self.path("x.png")
        source = self.put("in.pcx", original)
        proc, _ = self.start_paused("progress:1", "convert", "-o", out, source)
        time.sleep(0.01)
        os.truncate(source, 300)
        code, err = self.go_on(proc)
        self.assertEqual(code, 1, err)
        self.assertIn("changed as it was read", err)
        self.assertFalse(os.path.exists(out))

    def test_read_only_record_file_is_refused_before_the_import(self):
        drop = self.as_nobody()
        if drop is not None and self.run_tool("--version", preexec_fn=drop)[0] != 0:
            self.skipTest("the program is out of reach of an unprivileged user here")
        records = self.path("ro.rec")
        self.ok("import", "--quiet", "-o", records, fixture(BILEVEL))
        before = self.read(records)
        os.chmod(records, 0o444)
        source = self.put("in.pcx", self.read(fixture(EIGHT_BIT)))
        os.chmod(source, 0o644)
        for args in ((), ("--append",)):
            with self.subTest(args=args):
                line = self.fails("import", *args, "-o", records, source, preexec_fn=drop)
                self.assertTrue(line.startswith(f"pcximport: {records}: "), line)
                self.assertEqual(self.read(records), before)
                self.assertEqual(stat.S_IMODE(os.stat(records).st_mode), 0o444)
        self.assertEqual(self.litter(), [])

    def test_new_record_file_gets_the_umask_mode(self):
        records = self.path("new.rec")
        self.ok("import", "--quiet", "-o", records, fixture(BILEVEL),
                preexec_fn=lambda: os.umask(0o027))
        self.assertEqual(stat.S_IMODE(os.stat(records).st_mode), 0o640)

    def test_names_in_messages_are_quoted(self):
        # As the shell would read them back: the whole name quoted once.
        d = self.dir
        cases = {
            "new\nline.pcx": f"'{d}/new'$'\\n''line.pcx'",
            "esc\x1b[31m.pcx": f"'{d}/esc'$'\\033''[31m.pcx'",
            "c1\u009b.pcx": f"'{d}/c1'$'\\302\\233''.pcx'",
            "bad\udcff.pcx": f"'{d}/bad'$'\\377''.pcx'",
            "it's.pcx": f"'{d}/it'\\''s.pcx'",
            "space d.pcx": f"'{d}/space d.pcx'",
            "plain-name_1.pcx": f"{d}/plain-name_1.pcx",
            "grün.pcx": f"{d}/grün.pcx",
        }
        for name, shown in cases.items():
            with self.subTest(name=name):
                line = self.fails("import", "-o", self.path("r.rec"), os.path.join(self.dir, name))
                self.assertEqual(line, f"pcximport: {shown}: The file was not found (status 0x0201)")

    def test_output_folder_problems_are_blamed_on_the_output(self):
        # A temporary folder whose path leaves no room for the raster's name.
        deep = self.tmp
        while len(deep) < 300:
            deep = os.path.join(deep, "d" * 60)
        os.makedirs(deep)
        line = self.fails("import", "-o", self.path("r.rec"), fixture(BILEVEL), env=dict(self.env, TMPDIR=deep))
        self.assertTrue(line.startswith(f"pcximport: {deep}: "), line)
        self.assertNotIn(fixture(BILEVEL), line)
        line = self.fails("import", "-o", self.path("r.rec"), fixture(BILEVEL),
                          env=dict(self.env, TMPDIR=self.path("missing")))
        self.assertTrue(line.startswith(f"pcximport: {self.path('missing')}: "), line)
        # A record file whose name leaves no room for a temporary's suffix.
        long_name = self.path("r" * 250 + ".rec")
        self.ok("import", "--quiet", "-o", long_name, fixture(BILEVEL))
        self.assertEqual(self.pictures(long_name), 1)
        shutil.rmtree(os.path.join(self.tmp, "d" * 60))
        self.assertEqual(self.litter(), [])


def main():
    global PROGRAM, FILTER, FIXTURES
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--filter", required=True)
    parser.add_argument("--fixtures", required=True)
    args, rest = parser.parse_known_args()
    PROGRAM = os.path.abspath(args.program)
    FILTER = os.path.abspath(args.filter)
    FIXTURES = os.path.abspath(args.fixtures)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=1)


if __name__ == "__main__":
    main()
