#!/usr/bin/env python3
"""Runs sylvara as real processes in the ways people and scripts do, where in-process tests cannot
reach: runs started together, closed standard streams, signals, a file size limit, a terminal.

    process_runs.py SYLVARA WORKDIR CASE

CASE is one of: concurrent, closed_streams, signals, full_disk, terminal. Each case runs in a
fresh folder under WORKDIR. Standard library only: CI machines have plain python3.
"""
import errno
import fcntl
import os
import pty
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import termios
import time

TREE = b"((a:1,b:1):1,(c:1,d:1):1);\n"
DATA = b"a 0.1 0.01 1\nb 0.2 0.02 1\nc 0.3 0.01 2\nd 0.5 0.03 2\n"
REPORT = "Vedidar_ezuroz.txt"
TIMEOUT = 60

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def default_signals():
    # The runner may have been started with some signals ignored, which the program keeps.
    for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1,
                   signal.SIGALRM):
        signal.signal(number, signal.SIG_DFL)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def temporaries(folder):
    return sorted(name for name in os.listdir(folder) if name.startswith("."))


def fresh_folder(workdir, case):
    folder = os.path.join(workdir, case)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    with open(os.path.join(folder, "t4.nwk"), "wb") as f:
        f.write(TREE)
    with open(os.path.join(folder, "d4.txt"), "wb") as f:
        f.write(DATA)
    return folder


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def reference_report(sylvara, folder):
    """The report of a plain run, as saved, then removed again."""
    plain = subprocess.run([sylvara, "--no-wait", "t4.nwk", "d4.txt"], cwd=folder,
                           capture_output=True, timeout=TIMEOUT)
    check(plain.returncode == 0 and plain.stderr == b"", f"plain run: {plain!r}")
    report = read_file(os.path.join(folder, REPORT))
    os.remove(os.path.join(folder, REPORT))
    return report


# Pins lost reports: the free name was chosen with stat() and a link that then failed because
# another run had taken the name was reported as a failure, so 4 to 9 of 20 reports were lost.
def concurrent(sylvara, folder):
    report = reference_report(sylvara, folder)
    runs = [subprocess.Popen([sylvara, "--no-wait", "t4.nwk", "d4.txt"], cwd=folder,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for _ in range(20)]
    claimed = []
    for run in runs:
        _, err = run.communicate(timeout=TIMEOUT)
        check(run.returncode == 0, f"a concurrent run exited {run.returncode}: {err!r}")
        notice = re.fullmatch(rb"(?:ERROR: Vedidar_ezuroz\.txt already exists "
                              rb"ACTION: Saved file to (.*)\n)?", err)
        if check(notice is not None, f"unexpected notice {err!r}"):
            claimed.append(notice.group(1).decode() if notice.group(1) else REPORT)
    names = [REPORT] + [f"{REPORT}({i})" for i in range(1, 20)]
    check(sorted(claimed) == sorted(names), f"runs claimed {sorted(claimed)}")
    for name in names:
        path = os.path.join(folder, name)
        check(os.path.exists(path) and read_file(path) == report, f"{name} is not the report")
    check(temporaries(folder) == [], f"left behind: {temporaries(folder)}")


# Pins the report written twice: with standard output closed the report's temporary file got
# descriptor 1, and with standard error closed the notices landed in the report.
def closed_streams(sylvara, folder):
    report = reference_report(sylvara, folder)
    for stream in (1, 2):
        for name in os.listdir(folder):
            if name.startswith(REPORT):
                os.remove(os.path.join(folder, name))
        with open(os.path.join(folder, REPORT), "wb") as f:
            f.write(b"taken\n")  # so that the run writes a notice
        closed = subprocess.run([sylvara, "--no-wait", "t4.nwk", "d4.txt"], cwd=folder,
                                stdout=None if stream == 2 else subprocess.DEVNULL,
                                stderr=None if stream == 1 else subprocess.DEVNULL,
                                preexec_fn=lambda s=stream: os.close(s), timeout=TIMEOUT)
        check(closed.returncode == 0, f"descriptor {stream} closed: exit {closed.returncode}")
        saved = os.path.join(folder, REPORT + "(1)")
        check(os.path.exists(saved) and read_file(saved) == report,
              f"descriptor {stream} closed: the saved report differs from a plain run's")
    no_input = subprocess.run([sylvara, "--no-wait", "--no-report"], cwd=folder,
                              capture_output=True, preexec_fn=lambda: os.close(0),
                              timeout=TIMEOUT)
    check(no_input.returncode == 1 and no_input.stderr ==
          b"ERROR: no phylogeny file name was given (end of input) ACTION: Exiting system\n",
          f"standard input closed: {no_input.returncode}, {no_input.stderr!r}")


def read_until(stream, marker, limit=10 ** 7):
    seen = b""
    while marker not in seen and len(seen) < limit:
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    return marker in seen


# Pins the hidden temporaries that an interrupted run left behind, at the prompt and while the
# tree was being drawn.
def signals(sylvara, folder):
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
        run = subprocess.Popen([sylvara, "--json", "r.json"], cwd=folder, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               preexec_fn=default_signals)
        check(read_until(run.stdout, b"(e.g., phylo.txt): "), "no prompt")
        check(len(temporaries(folder)) == 2, f"temporaries at the prompt: {temporaries(folder)}")
        run.send_signal(number)
        run.wait(timeout=TIMEOUT)
        run.stdin.close()
        run.stdout.close()
        check(run.returncode == -number, f"{number!r} at the prompt: status {run.returncode}")
        check(temporaries(folder) == [], f"{number!r} at the prompt left {temporaries(folder)}")

    # A caterpillar of 2000 tips draws a few megabytes: once the pipe is full, the run is
    # held in the middle of the drawing.
    tips = 2000
    newick = "(" * (tips - 1) + "t0:1" + "".join(f",t{i}:1):1" for i in range(1, tips)) + ";\n"
    with open(os.path.join(folder, "deep.nwk"), "w") as f:
        f.write(newick)
    run = subprocess.Popen([sylvara, "--json", "r.json", "deep.nwk", "d4.txt"], cwd=folder,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           preexec_fn=default_signals)
    check(read_until(run.stdout, b"\n\nPHYLOGENY\n"), "no drawing")
    time.sleep(0.2)
    check(run.poll() is None, "the run did not wait on the full pipe")
    run.send_signal(signal.SIGTERM)
    run.wait(timeout=TIMEOUT)
    run.stdout.close()
    check(run.returncode == -signal.SIGTERM, f"SIGTERM while drawing: status {run.returncode}")
    check(temporaries(folder) == [], f"SIGTERM while drawing left {temporaries(folder)}")
    check(not os.path.exists(os.path.join(folder, "r.json")), "SIGTERM wrote r.json")


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))


# Pins a cut-off r.json: a run that hit a full disk replaced the old file by a part of the new.
# A file size limit fails the writes as a full disk does, without a disk to fill.
def full_disk(sylvara, folder):
    old = b'{"old": true}\n'
    for option, name in (("--json", "r.json"), ("--csv", "r.csv"), ("--plot", "r.svg")):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(old)
        # A tree of 300 tips makes every output larger than the limit.
        tips = 300
        leaves = ",".join(f"s{i}:1" for i in range(tips))
        with open(os.path.join(folder, "wide.nwk"), "w") as f:
            f.write(f"({leaves});\n")
        with open(os.path.join(folder, "wide.txt"), "w") as f:
            f.write("".join(f"s{i} 0.{i % 10} 0.0{i % 9 + 1} {i % 3}\n" for i in range(tips)))
        run = subprocess.run([sylvara, "--no-wait", "--no-report", option, name, "wide.nwk",
                              "wide.txt"], cwd=folder, capture_output=True, timeout=TIMEOUT,
                             preexec_fn=limit_file_size)
        check(run.returncode == 1 and run.stderr ==
              f"ERROR: could not write {name} (disk full or removed?) ACTION: Exiting system\n"
              .encode(), f"{option} beyond the size limit: {run.returncode}, {run.stderr!r}")
        check(read_file(os.path.join(folder, name)) == old, f"{name} was changed")
        check(temporaries(folder) == [], f"{option} left {temporaries(folder)}")
    report = subprocess.run([sylvara, "--no-wait", "wide.nwk", "wide.txt"], cwd=folder,
                            capture_output=True, timeout=TIMEOUT, preexec_fn=limit_file_size)
    check(report.returncode == 1 and report.stderr ==
          b"ERROR: could not write Vedidar_ezuroz.txt ACTION: Report not saved\n",
          f"report beyond the size limit: {report.returncode}, {report.stderr!r}")
    check(temporaries(folder) == [] and not os.path.exists(os.path.join(folder, REPORT)),
          f"a report that could not be saved left {os.listdir(folder)}")


class Terminal:
    """sylvara in a session of its own whose controlling terminal is a pseudo-terminal."""

    def __init__(self, sylvara, folder, arguments):
        self.master, self.slave = pty.openpty()
        self.output = b""

        def become_foreground():
            default_signals()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.run = subprocess.Popen([sylvara] + arguments, cwd=folder, stdin=self.slave,
                                    stdout=self.slave, stderr=subprocess.DEVNULL,
                                    start_new_session=True, preexec_fn=become_foreground)

    def read_until(self, marker):
        deadline = time.monotonic() + TIMEOUT
        while marker not in self.output and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    self.output += os.read(self.master, 4096)
                except OSError as e:  # EIO: the terminal was closed
                    if e.errno != errno.EIO:
                        raise
                    break
        return marker in self.output

    def canonical(self):
        return termios.tcgetattr(self.slave)[3] & termios.ICANON != 0

    def still_running_after(self, seconds):
        time.sleep(seconds)
        return self.run.poll() is None

    def finish(self):
        try:
            self.run.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.run.kill()
            self.run.wait()
        status = self.run.returncode
        lflag = termios.tcgetattr(self.slave)[3]
        os.close(self.master)
        os.close(self.slave)
        return status, lflag


# Pins a terminal left raw: only SIGTERM and SIGHUP restored it after the key-press wait; and the
# missing-file wait, which read a word, also without a terminal.
def terminal(sylvara, folder):
    for number in (signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1,
                   signal.SIGALRM):
        term = Terminal(sylvara, folder, ["--no-report", "t4.nwk", "d4.txt"])
        check(term.read_until(b"Press any key to continue . . . "), "no key-press line")
        deadline = time.monotonic() + TIMEOUT
        while term.canonical() and time.monotonic() < deadline:
            time.sleep(0.01)
        check(not term.canonical(), "the key-press wait did not change the terminal's mode")
        term.run.send_signal(number)
        status, lflag = term.finish()
        check(status == -number, f"{number!r} at the key-press wait: status {status}")
        check(lflag & termios.ICANON and lflag & termios.ECHO and lflag & termios.ISIG,
              f"{number!r} at the key-press wait left the terminal raw")

    term = Terminal(sylvara, folder, ["--no-report", "missing.nwk", "d4.txt"])
    check(term.read_until(b"does not exist in directory... press enter to exit"), "no message")
    check(term.still_running_after(0.3), "the missing-file wait did not wait on a terminal")
    os.write(term.master, b"word ")
    check(term.still_running_after(0.3), "the missing-file wait ended before Enter")
    os.write(term.master, b"\n")
    status, _ = term.finish()
    check(status == 1, f"missing file on a terminal: status {status}")

    term = Terminal(sylvara, folder, ["--no-report", "--no-wait", "missing.nwk", "d4.txt"])
    status, _ = term.finish()
    check(status == 1, f"missing file with --no-wait on a terminal: status {status}")

    # Without a terminal nothing is waited for, and no input is taken.
    piped = subprocess.Popen([sylvara, "--no-report", "missing.nwk", "d4.txt"], cwd=folder,
                             stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    try:
        piped.wait(timeout=10)
    except subprocess.TimeoutExpired:
        piped.kill()
        piped.wait()
    piped.stdin.close()
    check(piped.returncode == 1, f"missing file, input from a pipe: status {piped.returncode}")


CASES = {"concurrent": concurrent, "closed_streams": closed_streams, "signals": signals,
         "full_disk": full_disk, "terminal": terminal}


def main(argv):
    sylvara, workdir, case = os.path.abspath(argv[1]), argv[2], argv[3]
    CASES[case](sylvara, fresh_folder(workdir, case))
    for f in failures:
        print("FAIL:", f)
    print(f"{case}: {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
