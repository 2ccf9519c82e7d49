#!/usr/bin/env python3
"""Runs sylvara in prompt mode with standard input from a file, as a shell redirection gives it.

    prompt_mode.py SYLVARA TREE DATA WORKDIR

The report must be the two-argument run's report with the prompts where the run flow writes
them, and a prompt at the end of input, or a missing file (without a terminal nothing is waited
for), must end the run at once with status 1. Standard library only: CI machines have plain python3.
"""
import os
import subprocess
import sys

BLOCK_1 = (b"DATA FILES. Input two sources: (1) phylogeny and (2) effect size data.\n" +
           b"\xcd" * 80 + b"\n\n"
           b"  (1) Please enter the filename containing the phylogeny.\n"
           b"      (e.g., phylo.txt): ")
BLOCK_2 = (b"\n  (2) Now the filename containing the effect size data.\n"
           b"      (e.g., meta.txt): ")

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def run(sylvara, workdir, arguments, typed):
    path = os.path.join(workdir, "typed.txt")
    with open(path, "wb") as f:
        f.write(typed)
    with open(path, "rb") as stdin:
        return subprocess.run([sylvara, "--no-report", "--no-wait"] + arguments, stdin=stdin,
                              capture_output=True, cwd=workdir, timeout=60)


def main(argv):
    sylvara, tree, data, workdir = argv[1:5]
    os.makedirs(workdir, exist_ok=True)
    direct = run(sylvara, workdir, [tree, data], b"")
    check(direct.returncode == 0, f"two-argument run exited {direct.returncode}")

    typed = run(sylvara, workdir, [], tree.encode() + b"\n" + data.encode() + b"\n")
    check(typed.returncode == 0, f"prompt run exited {typed.returncode}: {typed.stderr!r}")
    report = direct.stdout
    first = report.find(b"\n\nPHYLOGENY\n")
    second = report.find(b"\n\nRESULTS SECTION A.")
    check(0 < first < second, "two-argument report lacks its headings")
    expected = report[:first] + BLOCK_1 + report[first:second] + BLOCK_2 + report[second:]
    check(typed.stdout == expected, "prompt-mode report differs from the two-argument one "
          "with the prompts added")

    end_of_input = (
        (b"", b"ERROR: no phylogeny file name was given (end of input) ACTION: Exiting system\n"),
        (tree.encode() + b"\n",
         b"ERROR: no effect-size file name was given (end of input) ACTION: Exiting system\n"))
    for given, message in end_of_input:
        o = run(sylvara, workdir, [], given)
        check(o.returncode == 1 and o.stderr == message,
              f"end of input after {given!r}: status {o.returncode}, {o.stderr!r}")

    missing = run(sylvara, workdir, [], b"no-such-tree.txt\n")
    check(missing.returncode == 1 and missing.stdout.endswith(
        b"\nERROR: no-such-tree.txt does not exist in directory... press enter to exit\n"),
        f"missing file at the end of input: status {missing.returncode}")

    for f in failures:
        print("FAIL:", f)
    print(f"prompt_mode: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
