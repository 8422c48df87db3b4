#!/usr/bin/env python3
"""The walls between the parts, as the build has them.

Data flows one way: PCX file -> filter -> raster file -> host encoder ->
record file -> reader -> PNG. The arrows that must never be are kept out by
the include paths: for each part, one of its sources is compiled again, with
the very command the build uses for it (compile_commands.json), on a probe
that includes a header the part must not reach; the compiler must not find
it. A probe of a header the part may include must compile, so that a broken
probe cannot pass for a wall. Arrows inside one include path (pcx -> records,
the filter's folders -> entry/entry.h, the application's wings) are checked
in the sources, and so is the pure part of PCX reading (pcx/format.h,
pcx/runlength.h): the standard library's headers without I/O, and the
contract. --self-test proves the check of the application's wings against a
copy of app/ with a forbidden include planted in each wing, and the check of
the pure part against a copy with a forbidden include planted in each
header.

  check_walls.py --build BUILD_DIR --source SOURCE_DIR [--self-test]
"""

import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

HOST_HEADERS = ["hostcore/hostcore.h", "hostcore/status.h", "hostcore/records.h"]
CONTROLS = ["hostcore/testing.h"]
HOST_INTERNALS = ["state.h", "internal.h", "file_table.h"]
FILTER_HEADERS = ["pcx/pcx.h", "entry/entry.h", "entry/status.h", "records/records.h"]
APP_HEADERS = ["pipeline/import.h", "pipeline/render.h", "os/output.h", "messages/failure.h",
               "cli/options.h", "commands/commands.h", "batch/batch.h"]
CONTRACT_HEADERS = ["host/host.h", "host/layout.h"]
PCX_FORMAT_HEADERS = ["pcx/format.h", "pcx/runlength.h"]

# (part, a source of it, headers it may include, headers it must not reach)
WALLS = [
    ("filter", "filter/pcx/rle.cpp", ["host/host.h", "host/layout.h", "pcx/pcx.h"],
     HOST_HEADERS + CONTROLS + HOST_INTERNALS + APP_HEADERS),
    ("filter module", "filter/entry/module.cpp", ["host/host.h", "entry/entry.h"],
     HOST_HEADERS + CONTROLS + HOST_INTERNALS + APP_HEADERS),
    ("host services", "hostcore/services/file_table.cpp",
     ["host/host.h", "host/layout.h", "hostcore/status.h", "state.h"],
     FILTER_HEADERS + APP_HEADERS),
    ("host encoder", "hostcore/encoder/encoder.cpp", ["host/layout.h", "hostcore/records.h"],
     FILTER_HEADERS + APP_HEADERS),
    ("record file", "hostcore/recordfile/reader.cpp", ["host/layout.h", "hostcore/status.h"],
     FILTER_HEADERS + APP_HEADERS + CONTROLS + HOST_INTERNALS + ["hostcore/hostcore.h"]),
    ("application", "app/main.cpp",
     ["host/host.h", "hostcore/hostcore.h", "hostcore/records.h", "png/writer.h"] + PCX_FORMAT_HEADERS,
     FILTER_HEADERS + CONTROLS + HOST_INTERNALS),
    ("application os", "app/os/paths.cpp", ["host/host.h", "hostcore/status.h", "os/paths.h"],
     FILTER_HEADERS + CONTROLS + HOST_INTERNALS),
    ("application batch", "app/batch/pool.cpp", ["hostcore/hostcore.h", "batch/plan.h"],
     FILTER_HEADERS + CONTROLS + HOST_INTERNALS),
    ("png writer", "app/png/writer.cpp", ["png/writer.h", "png/effort.h", "zlib.h"],
     CONTRACT_HEADERS + HOST_HEADERS + CONTROLS + HOST_INTERNALS + FILTER_HEADERS + APP_HEADERS
     + PCX_FORMAT_HEADERS),
    ("pcx format", "tests/walls/pcx_format_probe.cpp",
     PCX_FORMAT_HEADERS + CONTRACT_HEADERS,
     FILTER_HEADERS + HOST_HEADERS + CONTROLS + HOST_INTERNALS + APP_HEADERS + ["png/writer.h"]),
]

# The application's wings share one include path, so what each may include
# of the others is read from its sources: the folder, and the app/ headers
# (by their first folder, "" for those at the top) that its files may
# include. Each wing sees only the wings below it:
#   messages < os < pipeline < batch < commands < main, and cli beside them.
APP_WINGS = {
    "app/messages": {"messages"},
    "app/os": {"messages", "os"},
    "app/cli": {"cli"},
    "app/pipeline": {"messages", "os", "pipeline", ""},
    "app/batch": {"messages", "os", "pipeline", "batch"},
    "app/commands": {"messages", "os", "pipeline", "batch", "cli", "commands"},
    "app/main.cpp": {"cli", "commands"},
}
# Headers of others that an app/ include may name; anything else with a
# folder is taken for one of the application's.
FOREIGN = re.compile(r"^(host|hostcore)/")

# The pure part of PCX reading (target pcx_format): no I/O, no host call. Its
# headers may include each other, the contract and the standard library's
# headers that do no input or output and reach no operating system.
PURE_PARTS = ["filter/pcx/format.h", "filter/pcx/runlength.h"]
PURE_LOCAL = set(PCX_FORMAT_HEADERS + CONTRACT_HEADERS)
PURE_STANDARD = {
    "algorithm", "array", "bit", "bitset", "cassert", "cctype", "cinttypes", "climits",
    "cmath", "compare", "concepts", "cstddef", "cstdint", "cstring", "charconv",
    "functional", "initializer_list", "iterator", "limits", "memory", "new", "numeric",
    "optional", "ranges", "span", "string", "string_view", "tuple", "type_traits",
    "utility", "variant", "vector",
}
SYSTEM_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.M)

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)

# (folder, pattern of an include its files must not have, why)
SOURCE_RULES = [
    ("filter/pcx", r"^records/", "pcx -> records"),
    ("filter/pcx", r"^entry/entry\.h$", "a loop through entry/ (the statuses are entry/status.h)"),
    ("filter/records", r"^entry/entry\.h$", "a loop through entry/ (the statuses are entry/status.h)"),
    ("filter/host", r"^(?!host/|layout\.h$|host\.h$)", "the contract including the filter"),
    ("app/png", r"/", "the PNG writer reaching past its own folder (it needs nothing of the host, "
     "the filter or the contract)"),
]


def app_faults(source):
    """The includes of each application wing that reach a wing it may not."""
    faults = []
    app = os.path.join(source, "app")
    wings = {os.path.relpath(os.path.join(source, w), app) for w in APP_WINGS}
    for wing, allowed in APP_WINGS.items():
        root = os.path.join(source, wing)
        if os.path.isfile(root):
            files = [root]
        elif os.path.isdir(root):
            files = [os.path.join(d, n) for d, _, names in os.walk(root) for n in sorted(names)
                     if n.endswith((".h", ".cpp"))]
        else:
            faults.append("%s: no such wing" % wing)
            continue
        for path in files:
            with open(path) as f:
                for header in INCLUDE.findall(f.read()):
                    if FOREIGN.match(header):
                        continue
                    first = header.split("/")[0] if "/" in header else ""
                    if first not in allowed and (first in wings or first == ""):
                        faults.append("%s includes %s: %s may include only %s"
                                      % (os.path.relpath(path, source), header, wing,
                                         ", ".join(sorted(w or "the top of app/" for w in allowed))))
    return faults


def pure_faults(source):
    """The includes of the pure part of PCX reading beyond the contract and
    the standard library's headers without I/O."""
    faults = []
    for name in PURE_PARTS:
        with open(os.path.join(source, name)) as f:
            text = f.read()
        for header in INCLUDE.findall(text):
            if header not in PURE_LOCAL:
                faults.append("%s includes %s: the pure part reaches beyond the contract" % (name, header))
        for header in SYSTEM_INCLUDE.findall(text):
            if header not in PURE_STANDARD:
                faults.append("%s includes <%s>: the pure part does no I/O and makes no "
                              "system call" % (name, header))
    return faults


def pure_self_test(source):
    """Plants a forbidden include into each header of a copy of the pure part
    and checks that pure_faults finds each, and nothing in the copy as it is."""
    faults = []
    with tempfile.TemporaryDirectory() as scratch:
        for name in PURE_PARTS:
            os.makedirs(os.path.dirname(os.path.join(scratch, name)), exist_ok=True)
            shutil.copy(os.path.join(source, name), os.path.join(scratch, name))
        if pure_faults(scratch):
            return ["self-test: the copy of the pure part has faults already: %s" % pure_faults(scratch)]
        plants = ['#include "entry/status.h"', '#include "hostcore/status.h"', "#include <unistd.h>",
                  "#include <cstdio>", "#include <fstream>"]
        for name in PURE_PARTS:
            path = os.path.join(scratch, name)
            with open(path) as f:
                original = f.read()
            for plant in plants:
                with open(path, "w") as f:
                    f.write(original.replace("#include <cstdint>", "#include <cstdint>\n" + plant, 1))
                header = plant.split()[1].strip('"<>')
                if not any(name in fault and header in fault for fault in pure_faults(scratch)):
                    faults.append("self-test: %s in %s goes unnoticed" % (plant, name))
            with open(path, "w") as f:
                f.write(original)
    return faults


def self_test(source):
    """Plants an include of a wing above into each wing of a copy of app/ and
    checks that app_faults finds each, and nothing in the copy as it is."""
    faults = []
    with tempfile.TemporaryDirectory() as scratch:
        shutil.copytree(os.path.join(source, "app"), os.path.join(scratch, "app"))
        before = app_faults(scratch)
        if before:
            return ["self-test: the copy of app/ has faults already: %s" % before]
        plants = {"app/messages": "os/paths.h", "app/os": "pipeline/import.h", "app/cli": "messages/failure.h",
                  "app/pipeline": "batch/batch.h", "app/batch": "commands/commands.h",
                  "app/commands": "main.cpp", "app/main.cpp": "os/output.h"}
        missing = set(APP_WINGS) - set(plants)
        if missing:
            faults.append("self-test: no planted include for %s" % sorted(missing))
        for wing, header in plants.items():
            root = os.path.join(scratch, wing)
            target = root if os.path.isfile(root) else os.path.join(
                root, sorted(n for n in os.listdir(root) if n.endswith(".cpp"))[0])
            with open(target) as f:
                original = f.read()
            with open(target, "w") as f:
                f.write('#include "%s"\n' % header + original)
            found = app_faults(scratch)
            if not any(header in fault for fault in found):
                faults.append("self-test: an include of %s into %s goes unnoticed" % (header, wing))
            with open(target, "w") as f:
                f.write(original)
    return faults


def compile_commands(build):
    with open(os.path.join(build, "compile_commands.json")) as f:
        return {os.path.realpath(e["file"]): e for e in json.load(f)}


def probe_command(entry, probe):
    """The entry's command, checking the probe's syntax only."""
    args = shlex.split(entry["command"])
    out = [args[0]]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-MF", "-MT", "-MQ", "-c"):
            skip = True
            continue
        if a in ("-MD", "-MMD"):
            continue
        out.append(a)
    return out + ["-fsyntax-only", probe], entry["directory"]


def compiles(entry, header, scratch):
    probe = os.path.join(scratch, "probe.cpp")
    with open(probe, "w") as f:
        f.write('#include "%s"\n' % header)
    command, cwd = probe_command(entry, probe)
    result = subprocess.run(command, cwd=cwd, capture_output=True, text=True)
    missing = ("%s: No such file" % header in result.stderr
               or "'%s' file not found" % header in result.stderr)
    return result.returncode == 0, missing, result.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        faults = self_test(args.source) + pure_self_test(args.source)
        for fault in faults:
            print("wall: " + fault, file=sys.stderr)
        return 1 if faults else 0
    commands = compile_commands(args.build)
    faults = []
    with tempfile.TemporaryDirectory() as scratch:
        for part, source, allowed, forbidden in WALLS:
            entry = commands.get(os.path.realpath(os.path.join(args.source, source)))
            if entry is None:
                faults.append("%s: %s is not compiled by this build" % (part, source))
                continue
            for header in allowed:
                ok, _, err = compiles(entry, header, scratch)
                if not ok:
                    faults.append("%s: the probe of %s does not compile:\n%s" % (part, header, err))
            for header in forbidden:
                ok, missing, err = compiles(entry, header, scratch)
                if ok or not missing:
                    faults.append("%s reaches %s" % (part, header)
                                  + ("" if ok else " (or the probe fails otherwise:\n%s)" % err))
    for folder, pattern, why in SOURCE_RULES:
        root = os.path.join(args.source, folder)
        for name in sorted(os.listdir(root)):
            path = os.path.join(root, name)
            with open(path) as f:
                for header in INCLUDE.findall(f.read()):
                    if re.search(pattern, header):
                        faults.append("%s/%s includes %s: %s" % (folder, name, header, why))
    faults += app_faults(args.source)
    faults += pure_faults(args.source)
    for fault in faults:
        print("wall: " + fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
