#!/usr/bin/env python3
"""The command line as a whole: help, version, usage errors, standard input
and output, and outputs checked before any work."""

import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from cli_case import (BILEVEL, EIGHT_BIT, PLANES, REFUSED, UNREAD, UNREAD_WHY, CliCase, fixture, main, pcx,  # noqa: E402,F401,E501
                      read_file, write_file)


class Usage(CliCase):
    def test_help_and_version(self):
        out, _ = self.ok("--help")
        self.assertIn("pcximport import", out)
        self.assertIn("pcximport render", out)
        for spelling in ("-h", "help"):
            with self.subTest(spelling=spelling):
                self.assertEqual(self.ok(spelling), (out, ""))
        out, _ = self.ok("--version")
        self.assertRegex(out, r"^pcximport \d+\.\d+\.\d+\n$")

    def test_usage_errors_exit_2(self):
        records = self.path("r.rec")
        cases = [
            (),
            ("frobnicate",),
            ("import", fixture(BILEVEL)),
            ("import", "-o", records),
            ("import", "--bogus", "-o", records, fixture(BILEVEL)),
            ("import", "-o"),
            ("import", "--raster-limit", "lots", "-o", records, fixture(BILEVEL)),
            ("show",),
            ("show", records, records),
            ("render", "-o", self.path("x.png")),
            ("render", "--picture", "0", "-o", self.path("x.png"), records),
            ("render", "--picture", "two", "-o", self.path("x.png"), records),
            ("convert", "-o", self.path("x.png")),
            ("convert", "--append", "-o", self.path("x.png"), fixture(BILEVEL)),
        ]
        for args in cases:
            with self.subTest(args=args):
                self.fails(2, *args)
        self.assertFalse(os.path.exists(records))

    def test_output_that_is_an_input_is_refused_before_anything_is_written(self):
        original = self.read_fixture(BILEVEL)
        copy = self.put("in.pcx", original)
        link = self.path("link.pcx")
        os.symlink(copy, link)
        for args in (("import", "-o", copy, copy),
                     ("import", "--append", "-o", link, fixture(EIGHT_BIT), copy),
                     ("convert", "-o", copy, copy),
                     ("render", "-o", copy, copy)):
            with self.subTest(args=args):
                line, _ = self.fails(2, *args)
                self.assertIn("nothing was written", line)
                self.assertEqual(self.read("in.pcx"), original)

    def test_dash_is_standard_output_and_input(self):
        records = self.path("r.rec")
        self.ok("import", "--quiet", "-o", records, fixture(EIGHT_BIT), fixture(PLANES))
        self.ok("render", "--picture", "2", "-o", self.path("r.png"), records)
        code, out, err = self.run_bytes("render", "--picture", "2", "-o", "-", records)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, self.read("r.png"))

        self.ok("convert", "--quiet", "-o", self.path("c.png"), fixture(EIGHT_BIT))
        data = self.read_fixture(EIGHT_BIT)
        for args in (("-o", "-", fixture(EIGHT_BIT)), ("-o", "-", "-")):
            with self.subTest(args=args):
                code, out, err = self.run_bytes("convert", "--quiet", *args, data=data)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out, self.read("c.png"))
        code, out, _ = self.run_bytes("convert", "--quiet", "-o", self.path("in.png"), "-", data=data)
        self.assertEqual((code, out), (0, b""))
        self.assertEqual(self.read("in.png"), self.read("c.png"))

        # Standard input among the inputs of an import, and a refused one.
        self.ok("import", "--quiet", "-o", self.path("files.rec"), fixture(PLANES), fixture(EIGHT_BIT))
        code, _, err = self.run_bytes("import", "--quiet", "-o", self.path("piped.rec"),
                                      fixture(PLANES), "-", data=data)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(self.read("piped.rec"), self.read("files.rec"))
        code, out, err = self.run_bytes("convert", "--quiet", "-o", "-", "-",
                                        data=self.read_fixture(UNREAD))
        self.assertEqual((code, out), (1, b""))
        self.assertEqual(err, f"pcximport: standard input: Unsupported PCX Image Format: {UNREAD_WHY} (status 0x9D02)\n")
        self.assertFalse(os.path.exists(self.path("-")))
        self.assertFalse(os.listdir(self.env["TMPDIR"]))

        # A closed standard output is no place for the PNG, and the next
        # file opened does not take its place.
        result = subprocess.run([self.program, "convert", "--quiet", "-o", "-", fixture(EIGHT_BIT)],
                                capture_output=False, stderr=subprocess.PIPE, env=self.env,
                                preexec_fn=lambda: os.close(1), timeout=120)
        self.assertEqual(result.returncode, 1)
        self.assertIn(b"standard output: it is closed", result.stderr)
        self.assertFalse(os.listdir(self.env["TMPDIR"]))

    def test_a_reader_gone_is_a_failed_write_of_that_output(self):
        # The reader went away before the PNG came: the write fails with
        # EPIPE and the error names the output; no death by SIGPIPE.
        records = self.path("r.rec")
        self.ok("import", "--quiet", "-o", records, fixture(EIGHT_BIT))
        for args in (("convert", "--quiet", "-o", "-", fixture(EIGHT_BIT)),
                     ("convert", "--quiet", "--fast", "-o", "-", fixture(EIGHT_BIT)),
                     ("render", "--quiet", "-o", "-", records)):
            with self.subTest(args=args):
                reader, writer = os.pipe()
                os.close(reader)
                try:
                    result = subprocess.run([self.program, *args], stdout=writer, stderr=subprocess.PIPE,
                                            env=self.env, timeout=120)
                finally:
                    os.close(writer)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr.decode(),
                                 r"^pcximport: standard output: cannot write to it: Broken pipe \(status 0x0206\)\n$")
                self.assertFalse(os.listdir(self.env["TMPDIR"]))

    def test_outputs_are_checked_before_any_work(self):
        folder = self.path("folder")
        os.mkdir(folder)
        missing = self.path("missing/x.png")
        cases = [
            (("convert", "-o", folder, fixture(EIGHT_BIT)), folder, "0x020D"),
            (("convert", "-o", missing, fixture(EIGHT_BIT)), missing, "0x0201"),
            (("render", "-o", missing, self.path("no.rec")), missing, "0x0201"),
            (("import", "-o", self.path("missing/x.rec"), fixture(EIGHT_BIT)),
             self.path("missing/x.rec"), "0x0201"),
        ]
        if os.geteuid() != 0:
            locked = self.path("locked")
            os.mkdir(locked, 0o555)
            cases.append((("convert", "-o", os.path.join(locked, "x.png"), fixture(EIGHT_BIT)),
                          os.path.join(locked, "x.png"), "0x0202"))
        for args, output, status in cases:
            with self.subTest(args=args):
                # The input of the render does not exist: the output is what is reported.
                line, _ = self.fails(1, *args)
                self.assertTrue(line.startswith(f"pcximport: {output}: "), line)
                self.assertTrue(line.endswith(f"(status {status})"), line)
        self.assertEqual(os.listdir(folder), [])
        for name in ("x.jpg", "x", "x.png.bak"):
            with self.subTest(name=name):
                line, _ = self.fails(2, "convert", "-o", self.path(name), fixture(EIGHT_BIT))
                self.assertIn("PNG", line)
                self.assertIn(name, line)
                self.assertFalse(os.path.exists(self.path(name)))
        self.ok("convert", "--quiet", "-o", self.path("UPPER.PNG"), fixture(EIGHT_BIT))


    COMMANDS = ("import", "show", "info", "render", "convert")

    def long_options(self, text):
        return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", text))

    def test_each_command_has_its_own_help(self):
        program, _ = self.ok("--help")
        for command in self.COMMANDS:
            with self.subTest(command=command):
                out, err = self.ok(command, "--help")
                self.assertEqual(err, "")
                self.assertTrue(out.startswith("usage:\n  pcximport %s " % command), out)
                # Its usage lines are the program's, and no other command's.
                usage = [line for line in out.splitlines() if line.startswith("  pcximport ")]
                self.assertTrue(usage)
                for line in usage:
                    self.assertIn(line, program)
                    self.assertTrue(line.startswith("  pcximport %s " % command), line)
                self.assertIn("--help", out)
        # --help wins over what else is given, or missing.
        out, _ = self.ok("convert", "-o", self.path("x.png"), "--help")
        self.assertTrue(out.startswith("usage:\n  pcximport convert "), out)
        self.assertNotIn("pcximport import", out)
        self.assertFalse(os.path.exists(self.path("x.png")))

    def test_every_option_that_works_is_in_the_help_and_no_other(self):
        program, _ = self.ok("--help")
        everything = self.long_options(program)
        # The options of a batch, which the help once left out.
        self.assertTrue({"--output", "--output-dir", "--jobs", "--recursive"} <= everything)
        values = {"--output": "x.png", "--output-dir": "out", "--jobs": "1", "--raster-limit": "1M",
                  "--wait": "1", "--picture": "1", "--files-from": "list"}
        for command in self.COMMANDS:
            listed = self.long_options(self.ok(command, "--help")[0])
            for option in sorted(everything):
                with self.subTest(command=command, option=option):
                    args = [option + "=" + values[option]] if option in values else [option]
                    # No operands: a known option gets as far as the usage
                    # error of what is missing, an unknown one no further.
                    code, _, err = self.run_tool(command, *args)
                    if option == "--help":
                        self.assertEqual(code, 0)
                        continue
                    self.assertEqual(code, 2, err)
                    known = "unknown option" not in err
                    self.assertEqual(known, option in listed, err)

    def test_a_failure_without_a_host_status_shows_none(self):
        # Two inputs with one PNG: a fault of the batch's plan, no host call's.
        a, b = self.path("a/x.pcx"), self.path("b/x.pcx")
        for name in (a, b):
            os.makedirs(os.path.dirname(name), exist_ok=True)
            write_file(name, self.read_fixture(BILEVEL))
        code, _, err = self.run_tool("convert", "-d", self.path("out"), a, os.path.join(self.dir, "b/../b/x.pcx"))
        self.assertEqual(code, 1)
        line = err.splitlines()[0]
        self.assertIn("has the same output as", line)
        self.assertNotIn("status", line)
        # One with a status keeps it.
        line, _ = self.fails(1, "render", "-o", self.path("x.png"), self.path("missing.rec"))
        self.assertRegex(line, r"\(status 0x[0-9A-F]{4}\)$")
        self.assertNotIn("0x0000", line)

    def test_an_output_name_too_long_is_refused_before_any_work(self):
        # Inputs that would fail their own way once work began: the name's
        # length must be what is reported.
        long_png = self.path("a" * 300 + ".png")
        for args in (("convert", "-o", long_png, fixture(REFUSED)),
                     ("import", "-o", self.path("b" * 300 + ".rec"), fixture(REFUSED)),
                     ("render", "-o", long_png, self.path("missing.rec"))):
            with self.subTest(command=args[0]):
                line, _ = self.fails(1, *args)
                self.assertIn("too long", line)
                self.assertTrue(line.startswith("pcximport: " + args[2]), line)


if __name__ == "__main__":
    main()
