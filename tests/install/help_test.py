#!/usr/bin/env python3
"""The man page and the bash completion against `pcximport --help`: every
command, option, environment variable and exit status that the help names
is described in the man page, and every command and option is completed."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import unittest

PROGRAM = None
MAN = None
COMPLETION = None

OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][\w-]*)")
VARIABLE = re.compile(r"\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b")


def help_text(*command):
    """`pcximport --help`, or `pcximport COMMAND --help`: both are made from
    the program's one option table of each command."""
    result = subprocess.run([PROGRAM, *command, "--help"], capture_output=True, text=True, check=True)
    return result.stdout


def command_options(command):
    """The options that COMMAND --help lists, short and long."""
    return set(OPTION.findall(help_text(command)))


def usage_forms(text):
    """[(command, options)], one a usage line; global options under ''."""
    forms = []
    command = None  # of the usage line a deeper-indented line continues
    for line in text.splitlines():
        words = line.split()
        if len(words) >= 2 and words[0] == "pcximport":
            command = "" if words[1].startswith("-") else words[1]
            rest = " ".join(words[1:] if command == "" else words[2:])
            indent = len(line) - len(line.lstrip())
            forms.append((command, set()))
        elif command is not None and words and len(line) - len(line.lstrip()) > indent:
            rest = line
        else:
            command = None
            continue
        forms[-1][1].update(OPTION.findall(rest))
    return forms


def usage_lines(text):
    """{command: options of all its usage lines}; global options under ''."""
    usages = {}
    for command, options in usage_forms(text):
        usages.setdefault(command, set()).update(options)
    return usages


def man_sections():
    """{SECTION: [lines]} of the man page source, escapes turned into text."""
    with open(MAN, encoding="utf-8") as f:
        source = f.read()
    source = source.replace("\\-", "-")
    source = re.sub(r"\\f[BIRP]", "", source)
    source = re.sub(r"\\\(em|\\\(en", "-", source)
    sections, current = {}, None
    for line in source.splitlines():
        if line.startswith(".SH "):
            current = line[4:].strip().strip('"')
            sections[current] = []
        elif current is not None:
            sections[current].append(line)
    return sections


def tags(lines):
    """The words of each tag of a .TP list: the line that follows .TP."""
    found = set()
    for i, line in enumerate(lines[:-1]):
        if line.startswith(".TP"):
            found.update(re.split(r"[\s,|]+", re.sub(r"^\.\w+\s*", "", lines[i + 1])))
    return {t.strip('"') for t in found if t}


def completions(words):
    """What the completion offers for the last of words (the one being typed)."""
    script = (
        f"source {COMPLETION!r}\n"
        f"COMP_WORDS=({' '.join(repr(w) for w in words)})\n"
        f"COMP_CWORD={len(words) - 1}\n"
        "_pcximport\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", script],
                            capture_output=True, text=True, check=True)
    return set(result.stdout.split())


class ManPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.help = help_text()
        cls.usages = usage_lines(cls.help)
        cls.man = man_sections()

    def test_the_help_names_something(self):
        # A help that the parsing misreads would make every other check pass.
        self.assertIn("import", self.usages)
        self.assertIn("-o", self.usages["import"])
        self.assertIn("--help", self.usages[""])

    def test_every_command_is_described(self):
        described = tags(self.man["COMMANDS"])
        for command in self.usages:
            if command:
                self.assertIn(command, described, f"COMMANDS lacks {command}")

    def test_every_option_is_described(self):
        described = tags(self.man["OPTIONS"])
        for command, options in self.usages.items():
            for option in options:
                self.assertIn(option, described, f"OPTIONS lacks {option} (of {command or 'pcximport'})")
        for option in OPTION.findall(self.help):
            self.assertIn(option, described, f"OPTIONS lacks {option}")

    def test_every_option_of_each_command_is_described(self):
        described = tags(self.man["OPTIONS"])
        for command in self.usages:
            if command:
                for option in command_options(command):
                    self.assertIn(option, described, f"OPTIONS lacks {option} (of {command})")

    def test_every_usage_line_is_in_the_synopsis(self):
        synopsis = "\n".join(self.man["SYNOPSIS"])
        # One synopsis entry a form: from ".B pcximport CMD" to the next .br.
        entries = []
        for entry in re.split(r"^\.br\s*$", synopsis, flags=re.M):
            words = re.sub(r"^\.\w+\s*", "", entry.strip(), flags=re.M).split()
            if len(words) >= 2 and words[0] == "pcximport":
                command = "" if words[1].startswith("-") else words[1]
                entries.append((command, set(OPTION.findall(" ".join(words[1:])))))
        # Each usage line has an entry of its command with all its options.
        for command, options in usage_forms(self.help):
            missing = [options - e for c, e in entries if c == command]
            self.assertTrue(missing, f"SYNOPSIS lacks pcximport {command}")
            self.assertIn(set(), missing, f"no SYNOPSIS of {command} has all of {sorted(options)}")

    def test_every_environment_variable_is_described(self):
        described = tags(self.man["ENVIRONMENT"])
        for variable in set(VARIABLE.findall(self.help)):
            self.assertIn(variable, described)

    def test_every_exit_status_is_described(self):
        match = re.search(r"Exit status:(.*)", self.help, flags=re.S)
        self.assertIsNotNone(match, "the help names no exit status")
        statuses = set(re.findall(r"\b(\d+) ", match.group(1)))
        self.assertTrue(statuses)
        self.assertEqual(statuses - tags(self.man["EXIT STATUS"]), set())

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_the_page_formats_without_warnings(self):
        result = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8", MAN],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, "")


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.usages = usage_lines(help_text())

    def test_commands_and_global_options(self):
        offered = completions(["pcximport", ""])
        for command, options in self.usages.items():
            if command:
                self.assertIn(command, offered)
            else:
                self.assertEqual(options - offered, set())

    def test_the_options_of_each_command(self):
        for command, options in self.usages.items():
            if command:
                offered = completions(["pcximport", command, "-"])
                self.assertEqual({o for o in options if o != "-"} - offered, set(), command)

    def test_every_option_each_command_lists_is_completed(self):
        for command in self.usages:
            if command:
                offered = completions(["pcximport", command, "-"])
                self.assertEqual(command_options(command) - offered, set(), command)

    def test_nothing_but_operands_after_the_end_of_options(self):
        self.assertEqual(completions(["pcximport", "import", "-o", "x.rec", "--", "--q"]), set())


def main():
    global PROGRAM, MAN, COMPLETION
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--man", required=True)
    parser.add_argument("--completion", required=True)
    args, rest = parser.parse_known_args()
    PROGRAM, MAN, COMPLETION = (os.path.abspath(p) for p in (args.program, args.man, args.completion))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
