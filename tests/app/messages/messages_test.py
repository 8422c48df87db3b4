#!/usr/bin/env python3
"""Each condition a command reports, in one table: every command that meets
it words it the same way, names the file alike, shows a status only where
there is one, and joins texts without doubled punctuation."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from cli_case import (BILEVEL, EIGHT_BIT, PLANES, REFUSED, CliCase, fixture, main, pcx,  # noqa: E402,F401
                      read_file, write_file)

NOT_FOUND = "The file was not found (status 0x0201)"
FOLDER = "The path names a folder, not a file"
SHORT = ("The file ended before all the bytes asked for were read: "
         "the file is 60 bytes, shorter than a PCX header (128) (status 0x0205)")
NOT_RECORDS = "a PCX file, not a record file (pcximport info describes it) (status 0x0403)"
VERSION_4 = "Unsupported PCX Version: version 4 (status 0x9D01)"


class Messages(CliCase):
    def inputs(self):
        """The file of each condition, by name."""
        os.mkdir(self.path("folder"))
        os.mkfifo(self.path("fifo"))
        v4 = bytearray(pcx(8, 2))
        v4[1] = 4
        return {
            "missing": self.path("missing.pcx"),
            "folder": self.path("folder"),
            "fifo": self.path("fifo"),
            "short": self.put("short.pcx", pcx(8, 2)[:60]),
            "pcx": self.put("good.pcx", self.read_fixture(EIGHT_BIT)),
            "v4": self.put("v4.pcx", bytes(v4)),
        }

    def test_each_condition_is_worded_alike_by_every_command(self):
        files = self.inputs()
        out = self.path("out")
        # (condition, command line with {f} for the file, the text after "FILE: ")
        table = [
            ("missing", ("import", "-o", self.path("r.rec"), "{f}"), NOT_FOUND),
            ("missing", ("convert", "-o", self.path("x.png"), "{f}"), NOT_FOUND),
            ("missing", ("convert", "-d", out, "{f}"), NOT_FOUND),
            ("missing", ("convert", "-d", out, "--files-from", "{f}"), NOT_FOUND),
            ("missing", ("info", "{f}"), NOT_FOUND),
            ("missing", ("render", "-o", self.path("x.png"), "{f}"), NOT_FOUND),
            ("missing", ("show", "{f}"), NOT_FOUND),
            ("folder", ("import", "-o", self.path("r.rec"), "{f}"), FOLDER + " (status 0x020D)"),
            ("folder", ("convert", "-o", self.path("x.png"), "{f}"), FOLDER + " (status 0x020D)"),
            ("folder", ("info", "{f}"), FOLDER + " (status 0x020D)"),
            ("folder", ("render", "-o", self.path("x.png"), "{f}"), FOLDER + " (status 0x020D)"),
            ("folder", ("show", "{f}"), FOLDER + " (status 0x020D)"),
            ("folder", ("convert", "-d", out, "{f}"),
             FOLDER + ": -r converts the PCX files below it (status 0x020D)"),
            ("fifo", ("import", "-o", self.path("r.rec"), "{f}"), "is a FIFO, not a regular file (status 0x0202)"),
            ("fifo", ("convert", "-o", self.path("x.png"), "{f}"), "is a FIFO, not a regular file (status 0x0202)"),
            ("fifo", ("convert", "-d", out, "{f}"), "is a FIFO, not a regular file (status 0x0202)"),
            ("fifo", ("info", "{f}"), "is a FIFO, not a regular file (status 0x0202)"),
            ("short", ("import", "-o", self.path("r.rec"), "{f}"), SHORT),
            ("short", ("convert", "-o", self.path("x.png"), "{f}"), SHORT),
            ("short", ("convert", "-d", out, "{f}"), SHORT),
            ("short", ("render", "-o", self.path("x.png"), "{f}"), NOT_RECORDS),
            ("short", ("show", "{f}"), NOT_RECORDS),
            ("pcx", ("render", "-o", self.path("x.png"), "{f}"), NOT_RECORDS),
            ("pcx", ("show", "{f}"), NOT_RECORDS),
            ("v4", ("import", "-o", self.path("r.rec"), "{f}"), VERSION_4),
            ("v4", ("convert", "-o", self.path("x.png"), "{f}"), VERSION_4),
            ("v4", ("convert", "-d", out, "{f}"), VERSION_4),
        ]
        for condition, command, text in table:
            name = files[condition]
            args = [name if a == "{f}" else a for a in command]
            with self.subTest(condition=condition, command=command[0], args=args[1:-1]):
                code, _, err = self.run_tool(*args)
                self.assertEqual(code, 1, err)
                lines = [line for line in err.splitlines() if line.startswith(f"pcximport: {name}: ")]
                self.assertEqual(lines, [f"pcximport: {name}: {text}"], err)
                self.assertNotIn(".:", err)
                self.assertNotIn("0x0000", err)
        self.assertFalse(os.path.exists(self.path("r.rec")) or os.path.exists(self.path("x.png")))
        self.assertFalse(os.listdir(self.env["TMPDIR"]))

        # info words a refusal as the import does, in its fields.
        code, text, _ = self.run_tool("info", files["v4"])
        fields = dict(line.split("=", 1) for line in text.splitlines())
        self.assertEqual((code, fields["status"], fields["text"], fields["reason"]),
                         (0, "0x9D01", "Unsupported PCX Version", "version 4"))
        code, text, _ = self.run_tool("info", files["short"])
        fields = dict(line.split("=", 1) for line in text.splitlines())
        self.assertEqual(f"{fields['text']}: {fields['reason']} (status {fields['status']})", SHORT)

    def test_names_are_shown_alike_in_progress_and_error_lines(self):
        # A name that needs quoting, and standard input, which is named in words.
        spaced = self.put("sp ace.pcx", pcx(8, 2)[:60])
        code, _, err = self.run_tool("convert", "-v", "-o", self.path("x.png"), spaced)
        self.assertEqual(code, 1)
        names = {line.split(": ")[1] if line.startswith("pcximport: ") else line.split(": ")[0]
                 for line in err.splitlines()}
        self.assertEqual(names, {f"'{spaced}'"}, err)
        self.assertGreaterEqual(len(err.splitlines()), 2, err)  # a progress text, then the error
        code, _, err = self.run_bytes("convert", "-v", "-o", self.path("x.png"), "-", data=pcx(8, 2)[:60])
        self.assertEqual(code, 1)
        lines = err.splitlines()
        self.assertTrue(lines[0].startswith("standard input: "), err)
        self.assertEqual(lines[-1], f"pcximport: standard input: {SHORT}")

    def test_faults_without_a_host_status_show_none(self):
        # A list that is not one, and two inputs with one PNG: the batch's own
        # findings, no host call's.
        listed = self.put("list", b"a.pcx\0b.pcx\0")
        line, _ = self.fails(1, "convert", "-d", self.path("out"), "--files-from", listed)
        self.assertEqual(line, f"pcximport: {listed}: the list holds a NUL byte; a list of names that end "
                               "with NUL bytes (find -print0) needs -0")
        os.makedirs(self.path("x"))
        os.makedirs(self.path("y"))
        write_file(self.path("x/same.pcx"), self.read_fixture(BILEVEL))
        write_file(self.path("y/same.pcx"), self.read_fixture(BILEVEL))
        code, _, err = self.run_tool("convert", "-d", self.path("out"), self.path("x/same.pcx"),
                                     self.path("y/same.pcx"))
        self.assertEqual(code, 1)
        self.assertRegex(err.splitlines()[0], r"^pcximport: .*/y/same\.pcx: has the same output as .*same\.png$")


if __name__ == "__main__":
    main()
