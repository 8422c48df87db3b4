#!/usr/bin/env python3
"""pcximport convert -d: batches on worker processes, their reports, and what
a killed worker or a stopped batch leaves."""

import json
import os
import pty
import random
import resource
import shutil
import signal
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from cli_case import (BILEVEL, EIGHT_BIT, PLANES, REFUSED, UNREAD, UNREAD_WHY, CliCase, fixture, main, pcx,  # noqa: E402,F401,E501
                      first_child, read_file, read_terminal, write_file)


class Batch(CliCase):
    def bad_files(self):
        """Refused, truncated and hostile inputs, with what makes each bad."""
        header = bytearray(pcx(8, 2))
        header[1] = 4
        table_short = bytearray(pcx(4, 1))[:128 + 4]
        bomb = bytearray(pcx(1, 1))
        struct.pack_into("<HHHH", bomb, 4, 0, 0, 65534, 65534)
        struct.pack_into("<H", bomb, 66, 65535)
        return {
            "refused-15bit.pcx": self.read_fixture(UNREAD),
            "refused-v4.pcx": bytes(header),
            "truncated-header.pcx": pcx(8, 2)[:70],
            "empty.pcx": b"",
            "table-cut.pcx": bytes(table_short),
            "not-pcx.pcx": b"GIF89a" + bytes(200),
            "zero-width.pcx": pcx(0, 3, xmin=1),
            "bomb.pcx": bytes(bomb),
        }

    def make_tree(self):
        tree = self.path("tree")
        os.makedirs(os.path.join(tree, "sub", "deeper"))
        good = {"a.pcx": fixture(BILEVEL), "sub/B.PCX": fixture(EIGHT_BIT),
                "sub/deeper/c.pcx": fixture(PLANES), "d.pcx": fixture("netpbm-packed4-33x9.pcx")}
        for name, source in good.items():
            shutil.copy(source, os.path.join(tree, name))
        bad = self.bad_files()
        for name, data in bad.items():
            with open(os.path.join(tree, "sub", name), "wb") as f:
                f.write(data)
        with open(os.path.join(tree, "notes.txt"), "w") as f:
            f.write("not a picture\n")
        return tree, good, bad

    def assert_no_leftovers(self, out):
        for root, dirs, files in os.walk(out):
            for name in dirs + files:
                self.assertFalse(name.startswith(".") or ".tmp" in name, os.path.join(root, name))
        self.assertFalse(os.listdir(self.env["TMPDIR"]))

    def test_batch_converts_every_good_file_and_reports_every_bad_one(self):
        tree, good, bad = self.make_tree()
        out = self.path("out")
        code, _, err = self.run_tool("convert", "-r", "--keep-going", "-j", "3", "--raster-limit", "1M",
                                     "-d", out, tree)
        self.assertEqual(code, 1, err)
        lines = err.splitlines()
        refused = [name for name in bad if name.startswith(("refused", "not-pcx", "table-cut"))]
        self.assertEqual(lines[-1], f"pcximport: 4 converted, {len(refused)} refused, "
                                    f"{len(bad) - len(refused)} failed")
        for name in bad:
            mine = [line for line in lines if line.startswith(f"pcximport: {tree}/sub/{name}: ")]
            self.assertEqual(len(mine), 1, (name, err))
        self.assertIn(UNREAD_WHY, err)
        self.assertEqual(len(lines), len(bad) + 1, err)
        made = sorted(os.path.relpath(os.path.join(r, f), out)
                      for r, _, files in os.walk(out) for f in files)
        self.assertEqual(made, ["a.png", "d.png", "sub/B.png", "sub/deeper/c.png"])
        for name, source in good.items():
            self.ok("convert", "--quiet", "-o", self.path("one.png"), source)
            png = os.path.join(out, os.path.splitext(name)[0] + ".png")
            with open(png, "rb") as f:
                self.assertEqual(f.read(), self.read("one.png"), name)
        self.assert_no_leftovers(out)

        # Without --keep-going the batch stops at the first bad file; with
        # --no-clobber a second run skips what is there.
        stopped = self.path("stopped")
        code, _, err = self.run_tool("convert", "-r", "-j", "1", "-d", stopped, os.path.join(tree, "sub"))
        self.assertEqual(code, 1)
        self.assertIn("stopped at the first failure", err.splitlines()[-1])
        self.assert_no_leftovers(stopped)
        os.remove(os.path.join(out, "sub", "B.png"))
        code, _, err = self.run_tool("convert", "-r", "--keep-going", "--no-clobber", "--raster-limit", "1M",
                                     "-d", out, tree)
        self.assertEqual(code, 1)
        self.assertTrue(err.splitlines()[-1].startswith(
            f"pcximport: 1 converted, {len(refused)} refused, {len(bad) - len(refused)} failed, "
            "3 skipped"), err)
        self.assertTrue(os.path.exists(os.path.join(out, "sub", "B.png")))

        # --fast writes what a single convert --fast writes.
        self.ok("convert", "--quiet", "--fast", "-o", self.path("one-fast.png"), fixture(EIGHT_BIT))
        self.ok("convert", "--quiet", "--fast", "-d", self.path("fast"), fixture(EIGHT_BIT))
        self.assertEqual(self.read("fast/" + EIGHT_BIT[:-4] + ".png"), self.read("one-fast.png"))
        self.ok("convert", "--quiet", "-o", self.path("one-default.png"), fixture(EIGHT_BIT))
        self.assertNotEqual(self.read("one-fast.png"), self.read("one-default.png"))
        # Good files only: exit 0, silent off a terminal unless -v; a folder
        # without -r is a problem of its own.
        code, _, err = self.run_tool("convert", "-d", self.path("good"), fixture(BILEVEL), fixture(PLANES))
        self.assertEqual((code, err), (0, ""))
        code, _, err = self.run_tool("convert", "-v", "-d", self.path("good2"), fixture(BILEVEL), fixture(PLANES))
        self.assertEqual(code, 0)
        good = self.path("good2")
        self.assertEqual(sorted(err.splitlines()), sorted([
            f"pcximport: wrote {good}/{BILEVEL[:-4]}.png",
            f"pcximport: wrote {good}/{PLANES[:-4]}.png",
            "pcximport: 2 converted, 0 refused, 0 failed"]))
        self.assertEqual(err.splitlines()[-1], "pcximport: 2 converted, 0 refused, 0 failed")
        code, _, err = self.run_tool("convert", "-d", self.path("nor"), tree)
        self.assertEqual(code, 1)
        self.assertIn("-r", err)
        self.assertFalse(os.path.exists(self.path("nor/a.png")))

    def test_batch_names_and_lists(self):
        os.makedirs(self.path("in/x"))
        os.makedirs(self.path("in/y"))
        shutil.copy(fixture(BILEVEL), self.path("in/x/same.pcx"))
        shutil.copy(fixture(PLANES), self.path("in/y/same.pcx"))
        listed = self.put("list.txt", b"in/x/same.pcx\n\nin/y/same.pcx\r\n")
        for source in (["--files-from", listed], ["--files-from", "-"]):
            out = self.path("out-" + source[-1].replace("/", "_"))
            result = subprocess.run([self.program, "convert", *source, "-d", out], cwd=self.dir,
                                    input=self.read("list.txt"), capture_output=True, env=self.env)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(os.path.exists(os.path.join(out, "in/x/same.png")))
            self.assertTrue(os.path.exists(os.path.join(out, "in/y/same.png")))
        # Paths that lead out of the output folder keep only their name, and
        # two inputs with one output are a problem before any work.
        out = self.path("flat")
        code, _, err = self.run_tool("convert", "-d", out, self.path("in/x/same.pcx"),
                                     self.path("in/y/same.pcx"))
        self.assertEqual(code, 1)
        self.assertIn("same output", err)
        self.assertFalse(os.path.exists(out) and os.listdir(out))
        code, _, err = self.run_tool("convert", "-d", out, self.path("in/y/../x/same.pcx"))
        self.assertEqual(code, 0, err)
        self.assertEqual(os.listdir(out), ["same.png"])

    def test_nul_separated_lists(self):
        # Names with spaces, a newline and a leading dash, as find -print0 gives them.
        names = ["sp ace.pcx", "new\nline.pcx", "-dash.pcx", "sub/in.pcx"]
        os.makedirs(self.path("sub"))
        for name in names:
            write_file(self.path(name), self.read_fixture(BILEVEL))
        data = b"".join(os.fsencode(n) + b"\0" for n in names)
        for source in ("file", "-"):
            with self.subTest(source=source):
                out = "out-" + source.replace("-", "stdin")
                listed = self.put("list0", data) if source == "file" else "-"
                result = subprocess.run([self.program, "convert", "--files-from", listed, "-0", "-d", out],
                                        cwd=self.dir, input=data, capture_output=True, env=self.env)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                made = sorted(os.path.relpath(os.path.join(r, f), self.path(out))
                              for r, _, files in os.walk(self.path(out)) for f in files)
                self.assertEqual(made, sorted(n[:-4] + ".png" for n in names))
        # The same list read as lines is refused before any work; -0 alone
        # is a usage error, as is "-" given as an entry of the list.
        for source in ("file", "-"):
            result = subprocess.run([self.program, "convert", "--files-from", self.put("l", data)
                                     if source == "file" else "-", "-d", "refused"],
                                    cwd=self.dir, input=data, capture_output=True, env=self.env)
            self.assertEqual(result.returncode, 1)
            self.assertIn(b"holds a NUL byte", result.stderr)
            self.assertIn(b"-0", result.stderr)
            self.assertFalse(os.path.exists(self.path("refused")) and os.listdir(self.path("refused")))
        self.fails(2, "convert", "-0", "-d", self.path("o"), fixture(BILEVEL))
        listed = self.put("dash", b"-\n" + os.fsencode(self.path("sp ace.pcx")) + b"\n")
        code, _, err = self.run_tool("convert", "--keep-going", "--files-from", listed, "-d", self.path("o"))
        self.assertEqual(code, 1)
        self.assertIn("pcximport: -: standard input (-) converts with -o, not -d", err)
        self.assertTrue(os.path.exists(self.path("o/sp ace.png")))

    def test_report_is_json_lines_one_for_each_input(self):
        tree, good, bad = self.make_tree()
        out = self.path("out")
        os.makedirs(os.path.join(out, "sub"))
        shutil.copy(fixture(EIGHT_BIT), os.path.join(out, "sub", "B.png"))  # skipped with --no-clobber
        report = self.path("report.json")
        code, _, err = self.run_tool("convert", "-r", "--keep-going", "--no-clobber", "--raster-limit", "1M",
                                     "--report", report, "-d", out, tree, self.path("absent.pcx"))
        self.assertEqual(code, 1, err)
        with open(report, encoding="utf-8") as f:
            lines = f.read().splitlines()
        entries = [json.loads(line) for line in lines]
        by_input = {os.path.relpath(e["input"], tree) if e["input"].startswith(tree) else e["input"]: e
                    for e in entries}
        self.assertEqual(len(entries), len(by_input))
        self.assertEqual(set(by_input), set(good) | {"sub/" + n for n in bad} | {self.path("absent.pcx")})
        for e in entries:
            self.assertEqual(list(e), ["input", "output", "outcome", "status", "reason", "bytes", "time"])
        for name in ("a.pcx", "d.pcx", "sub/deeper/c.pcx"):
            e = by_input[name]
            self.assertEqual((e["outcome"], e["status"], e["reason"]), ("converted", None, None), e)
            self.assertEqual(e["bytes"], os.path.getsize(e["output"]))
            self.assertGreaterEqual(e["time"], 0)
        skipped = by_input["sub/B.PCX"]
        self.assertEqual((skipped["outcome"], skipped["output"], skipped["time"]),
                         ("skipped", os.path.join(out, "sub", "B.png"), None))
        refused = by_input["sub/refused-15bit.pcx"]
        self.assertEqual((refused["outcome"], refused["status"], refused["bytes"]), ("refused", "0x9D02", None))
        self.assertIn("15 planes of 1 bit", refused["reason"])
        absent = by_input[self.path("absent.pcx")]
        self.assertEqual((absent["outcome"], absent["status"], absent["reason"]),
                         ("failed", "0x0201", "The file was not found"))
        # The report agrees with the summary line.
        outcomes = [e["outcome"] for e in entries]
        self.assertEqual(err.splitlines()[-1],
                         f"pcximport: {outcomes.count('converted')} converted, {outcomes.count('refused')} refused, "
                         f"{outcomes.count('failed')} failed, 1 skipped (the PNG exists)")
        self.assert_no_leftovers(out)

        # A batch that stops at the first failure reports what it never started.
        v4 = self.put("v4.pcx", b"\x0a\x04" + bytes(200))
        code, _, _ = self.run_tool("convert", "-j", "1", "--report", report, "-d", self.path("stop"), v4,
                                   fixture(BILEVEL))
        self.assertEqual(code, 1)
        with open(report, encoding="utf-8") as f:
            entries = [json.loads(line) for line in f]
        self.assertEqual([e["outcome"] for e in entries], ["refused", "skipped"])
        self.assertIn("not started", entries[1]["reason"])
        # A name that is not UTF-8 comes back to its bytes.
        odd = os.path.join(os.fsencode(self.dir), b"odd\xff.pcx")
        with open(odd, "wb") as f:
            f.write(self.read_fixture(BILEVEL))
        result = subprocess.run([os.fsencode(self.program), b"convert", b"--report", os.fsencode(report), b"-d",
                                 os.fsencode(self.path("odd")), odd], capture_output=True, env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(report, encoding="utf-8") as f:
            entry = json.loads(f.read())
        self.assertEqual(os.fsencode(entry["input"]), odd)
        self.assertTrue(os.path.exists(os.fsencode(entry["output"])))

    def test_report_is_whole_or_absent(self):
        # A report that cannot be written is found before any work; a batch
        # stopped by a signal leaves none, and the old one stays.
        line, _ = self.fails(1, "convert", "--report", self.path("missing/r.json"), "-d", self.path("o"),
                             fixture(BILEVEL))
        self.assertIn("missing/r.json", line)
        self.assertFalse(os.path.exists(self.path("o")))
        self.fails(2, "convert", "--report", self.path("r.json"), "-o", self.path("x.png"), fixture(BILEVEL))
        report = self.put("r.json", b"old\n")
        inputs = [self.put(f"in{n:03d}.pcx", self.read_fixture(EIGHT_BIT)) for n in range(1500)]
        out = self.path("out")
        batch = subprocess.Popen([self.program, "convert", "-j", "1", "--report", report, "-d", out, *inputs],
                                 env=self.env, stderr=subprocess.PIPE)
        while batch.poll() is None and not (os.path.isdir(out) and
                                            any(n.endswith(".png") for n in os.listdir(out))):
            pass
        batch.terminate()
        batch.communicate(timeout=120)
        self.assertEqual(batch.returncode, -signal.SIGTERM)
        self.assertEqual(self.read("r.json"), b"old\n")
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("r.json")), ["r.json"])

    def test_batch_usage_errors(self):
        out = self.path("out")
        for args in (("-j", "0"), ("-j", "two"), ("-j", "-1"), ("-j", ""), ("-j1x",),
                     ("-o", self.path("x.png"))):
            with self.subTest(args=args):
                self.fails(2, "convert", "-d", out, *args, fixture(BILEVEL))
        for args in (("-j", "2", "-o", self.path("x.png"), fixture(BILEVEL)),
                     ("--keep-going", "-o", self.path("x.png"), fixture(BILEVEL)),
                     ("-d", out, "-"),
                     ("-d", out)):
            with self.subTest(args=args):
                self.fails(2, "convert", *args)
        self.assertFalse(os.path.exists(out))

    def test_a_killed_worker_costs_only_its_file(self):
        # A picture that takes a worker a while, then small ones.
        width, height = 3000, 3000
        header = bytearray(128)
        header[0:4] = bytes([10, 5, 1, 8])
        struct.pack_into("<HHHH", header, 4, 0, 0, width - 1, height - 1)
        header[65] = 1
        struct.pack_into("<H", header, 66, width)
        noise = bytes(b & 0x3F for b in os.urandom(width * height))
        table = bytes(v for i in range(256) for v in (i, i, i))
        inputs = [self.put("0-slow.pcx", bytes(header) + noise + b"\x0c" + table)]
        for n in range(1, 4):
            inputs.append(self.put(f"{n}-small.pcx", self.read_fixture(EIGHT_BIT)))
        out = self.path("out")
        for attempt in range(3):
            shutil.rmtree(out, ignore_errors=True)
            batch = subprocess.Popen([self.program, "convert", "--keep-going", "-j", "1", "-d", out, *inputs],
                                     env=self.env, stderr=subprocess.PIPE, text=True)
            killed = first_child(batch)
            if killed is not None:
                os.kill(killed, signal.SIGKILL)
            _, err = batch.communicate(timeout=120)
            if killed is not None:
                break
        self.assertIsNotNone(killed, "no worker was seen to kill")
        self.assertEqual(batch.returncode, 1, err)
        lines = err.splitlines()
        self.assertEqual(lines[-1], "pcximport: 3 converted, 0 refused, 1 failed")
        dead = [line for line in lines if "killed by signal 9" in line]
        self.assertEqual(len(dead), 1, err)
        lost = dead[0].split(": ")[1]
        self.assertIn(lost, inputs)
        made = sorted(os.listdir(out))
        self.assertEqual(made, sorted(os.path.basename(i)[:-4] + ".png" for i in inputs if i != lost))
        self.assert_no_leftovers(out)

    def test_a_stopped_batch_leaves_whole_pngs_and_nothing_else(self):
        data = self.read_fixture(EIGHT_BIT)
        inputs = [self.put(f"in{n:03d}.pcx", data) for n in range(1500)]
        out = self.path("out")
        batch = subprocess.Popen([self.program, "convert", "-j", "1", "-d", out, *inputs], env=self.env,
                                 stderr=subprocess.PIPE)
        while batch.poll() is None and not (os.path.isdir(out) and
                                            any(n.endswith(".png") for n in os.listdir(out))):
            pass
        batch.terminate()
        batch.communicate(timeout=120)
        self.assertEqual(batch.returncode, -signal.SIGTERM)
        made = os.listdir(out)
        self.assertLess(len(made), len(inputs))
        self.assert_no_leftovers(out)
        for name in made:
            with open(os.path.join(out, name), "rb") as f:
                png = f.read()
            self.assertTrue(png.startswith(b"\x89PNG") and png.endswith(b"IEND\xaeB`\x82"), name)

    def test_batch_live_line_only_on_a_terminal(self):
        inputs = [self.put(f"{n}.pcx", self.read_fixture(EIGHT_BIT)) for n in range(3)]
        code, text = self.on_a_terminal("convert", "-j", "1", "-d", self.path("out"), *inputs)
        self.assertEqual(code, 0)
        self.assertIn(f"/3 {inputs[0]}", text)
        self.assertIn("\r\x1b[K", text)
        # The line is cleared before the summary, which stands alone.
        self.assertTrue(text.endswith("\r\x1b[Kpcximport: 3 converted, 0 refused, 0 failed\r\n"), repr(text))
        # --quiet: not even the live line, nor the summary of a batch that went well.
        self.assertEqual(self.on_a_terminal("convert", "--quiet", "-d", self.path("quiet"), *inputs), (0, ""))

    def test_a_file_whose_folder_cannot_be_made_is_counted_and_the_batch_goes_on(self):
        tree = self.path("tree")
        os.makedirs(os.path.join(tree, "a"))
        for name in ("a/x.pcx", "y.pcx", "z.pcx"):
            shutil.copy(fixture(EIGHT_BIT), os.path.join(tree, name))
        # Where a/x.png would go, a regular file stands in for the folder a.
        for args, summary, made in (
                (["--keep-going", "-j", "1"], "1 failed", ["y.png", "z.png"]),
                (["--keep-going", "-j", "2"], "1 failed", ["y.png", "z.png"]),
                (["-j", "1"], "1 failed; stopped at the first failure, 2 not started (--keep-going goes on)", [])):
            with self.subTest(args=args):
                out = self.path("out")
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                self.put("out/a", b"in the way")
                code, _, err = self.run_tool("convert", "-r", *args, "-d", out, tree)
                self.assertEqual(code, 1, err)
                lines = err.splitlines()
                self.assertEqual(lines[0], f"pcximport: {tree}/a/x.pcx: cannot create the folder {out}/a for its "
                                           "PNG: a file of that name is in the way")
                converted = len(made)
                self.assertEqual(lines[1:], [f"pcximport: {converted} converted, 0 refused, {summary}"
])
                self.assertEqual(sorted(os.listdir(out)), ["a"] + made)
                self.assertEqual(self.read("out/a"), b"in the way")

    def test_a_file_handed_ahead_is_put_in_place_counted_or_never_started(self):
        # One worker: each small file is handed to it while it converts the
        # one before. The second file's folder cannot be made.
        tree = self.path("tree")
        os.makedirs(os.path.join(tree, "a"))
        for name in ("y.pcx", "a/x.pcx", "z.pcx", "w.pcx"):
            shutil.copy(fixture(EIGHT_BIT), os.path.join(tree, name))
        for args, summary, made in (
                (["--keep-going"], "3 converted, 0 refused, 1 failed", ["a", "w.png", "y.png", "z.png"]),
                ([], "1 converted, 0 refused, 1 failed; stopped at the first failure, 2 not started "
                     "(--keep-going goes on)", ["a", "y.png"])):
            with self.subTest(args=args):
                out = self.path("out")
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                self.put("out/a", b"in the way")
                code, _, err = self.run_tool("convert", "-j", "1", *args, "-d", out, "y.pcx", "a/x.pcx", "z.pcx",
                                             "w.pcx", cwd=tree)
                self.assertEqual(code, 1, err)
                self.assertEqual(err.splitlines(), [
                    f"pcximport: a/x.pcx: cannot create the folder {out}/a for its PNG: a file of that name is in the way",
                    f"pcximport: {summary}"])
                self.assertEqual(sorted(os.listdir(out)), made)
                self.assert_no_leftovers(out)

    def test_every_png_gets_the_mode_a_new_file_gets(self):
        # Through the filter and the true-colour way, under a umask of 027.
        out = self.path("out")
        inputs = [fixture(BILEVEL), fixture(EIGHT_BIT), fixture("netpbm-24bit-13x7.pcx")]
        result = subprocess.run([self.program, "convert", "-j", "2", "-d", out, *inputs], capture_output=True,
                                text=True, env=self.env, stdin=subprocess.DEVNULL, timeout=120,
                                preexec_fn=lambda: os.umask(0o027))
        self.assertEqual(result.returncode, 0, result.stderr)
        names = sorted(os.listdir(out))
        self.assertEqual(len(names), len(inputs), names)
        for name in names:
            self.assertEqual(os.stat(os.path.join(out, name)).st_mode & 0o7777, 0o640, name)
        self.assert_no_leftovers(out)

    def test_a_batch_whose_last_file_fails_counts_every_file(self):
        refused = self.put("v4.pcx", self.bad_files()["refused-v4.pcx"])
        inputs = [fixture(BILEVEL), fixture(EIGHT_BIT), refused]
        code, _, err = self.run_tool("convert", "-j", "1", "-d", self.path("out"), *inputs)
        self.assertEqual(code, 1, err)
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err)
        self.assertTrue(lines[0].startswith(f"pcximport: {refused}: Unsupported PCX Version"), err)
        # Nothing was left unstarted, so the summary has nothing to add.
        self.assertEqual(lines[1], "pcximport: 2 converted, 1 refused, 0 failed")

    def test_a_failed_record_file_write_costs_its_worker_only_that_file(self):
        # The record file of the noise is a little larger than its raster:
        # under a file-size limit between the two, only the record file's
        # write fails. The same worker then converts the small files.
        rng = random.Random(1)
        noise = bytes(rng.randrange(0xC0) for _ in range(300 * 200))
        big = self.put("big.pcx", pcx(300, 200, pixels=noise))
        inputs = [big, fixture(EIGHT_BIT), fixture(BILEVEL)]
        out = self.path("out")

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (60500, 60500))

        result = subprocess.run([self.program, "convert", "-j", "1", "--keep-going", "-d", out, *inputs],
                                capture_output=True, text=True, env=self.env, stdin=subprocess.DEVNULL,
                                timeout=120, preexec_fn=limited)
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), 2, result.stderr)
        self.assertRegex(lines[0], rf"^pcximport: {big}: .*file-size limit of 60500 bytes")
        self.assertEqual(lines[1], "pcximport: 2 converted, 0 refused, 1 failed")
        self.assertEqual(sorted(os.listdir(out)), sorted([EIGHT_BIT[:-4] + ".png", BILEVEL[:-4] + ".png"]))
        self.assert_no_leftovers(out)

    def test_the_live_line_is_redrawn_while_a_file_takes_long(self):
        # The worker is stopped for a while: the parent's timer redraws the
        # line meanwhile, a few times a second.
        source = self.put("slow.pcx", self.read_fixture(EIGHT_BIT))
        master, slave = pty.openpty()
        try:
            # A session of its own, so that a stopped worker is never hung up
            # with an orphaned process group.
            batch = subprocess.Popen([self.program, "convert", "-j", "1", "-d", self.path("out"), source],
                                     stderr=slave, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     env=self.env, start_new_session=True)
            os.close(slave)
            slave = None
            worker = first_child(batch)
            if worker is not None:
                os.kill(worker, signal.SIGSTOP)
            self.assertIsNotNone(worker, "no worker was seen")
            time.sleep(1.5)
            os.kill(worker, signal.SIGCONT)
            self.assertEqual(batch.wait(timeout=120), 0)
            shown = read_terminal(master)
        finally:
            if slave is not None:
                os.close(slave)
            os.close(master)
        text = shown.decode(errors="replace")
        self.assertGreaterEqual(text.count(f"\r\x1b[Kpcximport: 0/1 {source}"), 4, repr(text))
        self.assertTrue(text.endswith("\r\x1b[Kpcximport: 1 converted, 0 refused, 0 failed\r\n"), repr(text))

    def test_the_root_folder_as_the_output_folder(self):
        # Named as given, not as what is left once its slash is taken off.
        drop = None
        if os.geteuid() == 0:
            def drop():
                os.setgid(65534)
                os.setuid(65534)
        def run(*args):
            return subprocess.run([self.program, *args], capture_output=True, text=True, env=self.env,
                                  stdin=subprocess.DEVNULL, timeout=120, preexec_fn=drop)
        if run("info", fixture(BILEVEL)).returncode != 0 or os.access("/", os.W_OK) and drop is None:
            self.skipTest("/ is writable here, or the program is out of an unprivileged user's reach")
        result = run("convert", "-d", "/", fixture(BILEVEL))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr, "pcximport: /: cannot write in the output folder: Permission denied "
                                        "(status 0x0202)\n")
        self.assertFalse(os.path.exists("/" + BILEVEL[:-4] + ".png"))


    def test_a_link_inside_outdir_is_never_followed(self):
        outside = self.path("outside")
        os.mkdir(outside)
        os.makedirs(self.path("src/sub"))
        shutil.copy(fixture(BILEVEL), self.path("src/sub/y.pcx"))
        out = self.path("out")
        os.mkdir(out)
        os.symlink("../outside", os.path.join(out, "sub"))
        for args in (["sub/y.pcx"], ["-r", "."]):
            with self.subTest(args=args):
                code, _, err = self.run_tool("convert", "--keep-going", "-d", out, *args, cwd=self.path("src"))
                self.assertEqual(code, 1, err)
                self.assertEqual(os.listdir(outside), [])
                self.assertIn(os.path.join(out, "sub"), err)
                self.assertIn("symbolic link", err)
                self.assertIn("0 converted, 0 refused, 1 failed", err)
        # A link at the PNG's own name is replaced, and what it named kept.
        victim = self.put("outside/victim.png", b"keep me")
        os.unlink(os.path.join(out, "sub"))
        os.mkdir(os.path.join(out, "sub"))
        os.symlink(victim, os.path.join(out, "sub", "y.png"))
        self.ok("convert", "-d", out, "sub/y.pcx", cwd=self.path("src"))
        self.assertFalse(os.path.islink(os.path.join(out, "sub", "y.png")))
        self.assertEqual(read_file(victim), b"keep me")


    def in_small_tmpfs(self, size, *args):
        """Runs the program with TMPDIR on a tmpfs of its own of size bytes,
        in a mount namespace of its own; skips where the system has none."""
        tmp = self.path("small-tmp")
        os.makedirs(tmp, exist_ok=True)
        wrap = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-rm"]
        script = 'mount -t tmpfs -o size=%d tmpfs "$1" || exit 99; shift; exec "$@"' % size
        if not shutil.which("unshare"):
            self.skipTest("no unshare")
        result = subprocess.run([*wrap, "sh", "-c", script, "sh", tmp, self.program, *args],
                                capture_output=True, text=True, env=dict(self.env, TMPDIR=tmp),
                                stdin=subprocess.DEVNULL, timeout=300)
        if result.returncode == 99 or "unshare:" in result.stderr:
            self.skipTest("no tmpfs of our own: " + result.stderr.strip())
        return result.returncode, result.stderr, tmp

    def test_a_batch_of_bombs_shares_one_budget_of_temporary_space(self):
        bomb = bytearray(pcx(1, 1))
        struct.pack_into("<HHHH", bomb, 4, 0, 0, 7999, 7999)
        struct.pack_into("<H", bomb, 66, 8000)
        names = ["bomb%d.pcx" % i for i in range(8)]
        for name in names:
            self.put(name, bytes(bomb))
        out = self.path("out")
        # Eight workers, each raster bounded at 16 MiB, on 40 MiB of TMPDIR:
        # one budget of 16 MiB for all, so the disk never fills.
        code, err, tmp = self.in_small_tmpfs(40 << 20, "convert", "--keep-going", "-j", "8", "--raster-limit", "16M",
                                             "-d", out, *[self.path(n) for n in names])
        self.assertEqual(code, 1, err)
        lines = [line for line in err.splitlines() if not line.startswith("pcximport: 0 converted")]
        self.assertEqual(len(lines), len(names), err)
        for name, line in zip(sorted(names), sorted(lines)):
            self.assertTrue(line.startswith("pcximport: %s: " % self.path(name)), line)
            self.assertIn("raster", line)
            self.assertNotIn("disk may be full", line)
            self.assertNotIn(".pcximport-batch", line)
        self.assertEqual(err.splitlines()[-1], "pcximport: 0 converted, 0 refused, 8 failed")

    def test_a_full_tmpdir_is_named_as_the_user_set_it(self):
        noise = bytes((i * 7919 + (i * i) % 251) % 0xC0 for i in range(1200 * 1000))
        big = self.put("big.pcx", pcx(1200, 1000, pixels=noise))
        out = self.path("out")
        code, err, tmp = self.in_small_tmpfs(512 << 10, "convert", "--raster-limit", "0", "-d", out, big)
        self.assertEqual(code, 1, err)
        line = err.splitlines()[0]
        self.assertTrue(line.startswith("pcximport: %s: " % big), line)
        self.assertIn(tmp, line)
        self.assertIn("TMPDIR", line)
        self.assertNotIn(".pcximport-batch", line)


    def hidden(self, folder):
        return sorted(n for n in os.listdir(folder) if n.startswith(".pcximport-batch-"))

    def test_folders_of_a_killed_batch_are_reclaimed_by_the_next(self):
        noise = bytes((i * 7919 + (i * i) % 251) % 0xC0 for i in range(1000 * 800))
        picture = pcx(1000, 800, pixels=noise)
        inputs = [self.put("n%02d.pcx" % i, picture) for i in range(30)]
        out = self.path("out")
        for attempt in range(20):
            proc = subprocess.Popen([self.program, "convert", "-j", "2", "-d", out, *inputs], env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    start_new_session=True)
            time.sleep(0.05 + 0.01 * attempt)
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(60)
            if self.hidden(out) and self.hidden(self.tmp):
                break
        self.assertTrue(self.hidden(out) and self.hidden(self.tmp), "no kill landed inside the batch")
        # A batch that is still running keeps its folders.
        alive = os.path.join(out, ".pcximport-batch-%d-keepme" % os.getpid())
        os.mkdir(alive)
        code, _, err = self.run_tool("convert", "--no-clobber", "-j", "2", "-d", out, *inputs)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.hidden(out), [os.path.basename(alive)])
        self.assertEqual(self.hidden(self.tmp), [])
        self.assertIn("left by a batch that did not finish", err)
        self.assertIn(out, err)
        self.assertIn(self.tmp, err)


    def test_a_png_name_too_long_fails_before_its_work(self):
        name = self.put("c" * 254, self.read_fixture(REFUSED))  # a name of 254 takes no .png
        good = self.put("good.pcx", self.read_fixture(BILEVEL))
        out = self.path("out")
        code, _, err = self.run_tool("convert", "--keep-going", "-d", out, name, good)
        self.assertEqual(code, 1, err)
        self.assertIn("%s: cannot write its PNG" % name, err)
        self.assertIn("too long", err)
        self.assertNotIn("Unsupported", err)  # the file was never imported
        self.assertTrue(err.splitlines()[-1].startswith("pcximport: 1 converted, 0 refused, 1 failed"), err)


if __name__ == "__main__":
    main()
