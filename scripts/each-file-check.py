#!/usr/bin/env python3
"""Compiles every C++ file of the source tree on its own, for errors only (-fsyntax-only).

    each-file-check.py COMPILE_COMMANDS SOURCE_DIR

The libraries build as one unit each (QV_UNITY_BUILD), where a file may use what only an
earlier file of its unit includes; configured with QV_UNITY_BUILD off, the compile database
names each file with its own flags, and this check compiles each of them alone, the way an
editor or a build without units does. Checking costs about half of compiling: no code is made,
nothing is linked. Generated files (in the build folder, or outside the source tree) are left out. Runs as many
compilers at once as the cores this process may use. Exits 1 if any file fails, after showing
what the compiler said of each.
"""

import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def check_command(entry):
    """The entry's compile command, made to check only: no object, no dependency file."""
    arguments = entry.get("arguments") or shlex.split(entry["command"])
    checked = []
    skip_next = False
    for argument in arguments:
        if skip_next:
            skip_next = False
            continue
        if argument in ("-o", "-MT", "-MF", "-MQ"):
            skip_next = True
            continue
        if argument in ("-MD", "-MMD"):
            continue
        checked.append("-fsyntax-only" if argument == "-c" else argument)
    return checked


def check(entry):
    result = subprocess.run(check_command(entry), cwd=entry["directory"], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return entry["file"], result.returncode, result.stdout


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    database, source_dir = sys.argv[1], os.path.realpath(sys.argv[2])
    with open(database, encoding="utf-8") as file:
        entries = json.load(file)
    build_dir = os.path.dirname(os.path.realpath(database))

    def own_file(entry):
        path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        # The build folder may lie inside the source tree (build/<preset>); its files are generated.
        return path.startswith(source_dir + os.sep) and not path.startswith(build_dir + os.sep)

    own = [entry for entry in entries if own_file(entry)]
    if not own:
        print(f"each-file check: no file of {source_dir} in {database}", file=sys.stderr)
        return 1
    workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for name, status, output in pool.map(check, own):
            if status != 0:
                failed.append(name)
                print(f"---- {os.path.relpath(name, source_dir)} does not compile on its own:\n{output}", flush=True)
    print(f"each-file check: {len(own) - len(failed)} of {len(own)} files compile on their own")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
