"""What the bench scripts measure alike: the wall time and peak resident memory of one run of a
program, in a process of its own so that the peak resident set is the run's own, with standard
input closed and standard output discarded. With pin=True the run is held to one processor.

    from measure_run import measure
    wall_seconds, peak_mib = measure([binary, "--no-wait", tree, data], run_dir)
"""
import subprocess
import sys

# Run in a fresh interpreter: RUSAGE_CHILDREN then holds only the measured run.
MEASURE = r"""
import os, resource, subprocess, sys, time
pin = sys.argv[1] == "pin"
start = time.monotonic()
done = subprocess.run(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=subprocess.PIPE,
                      preexec_fn=(lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}))
                      if pin else None)
wall = time.monotonic() - start
peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
print("%d %.3f %.1f" % (done.returncode, wall, peak))
sys.stderr.write(done.stderr.decode(errors="replace")[-400:])
"""


def measure(command, cwd, pin=False):
    """(wall seconds, peak MiB) of `command` run in `cwd`; a failed run is reported on stderr."""
    done = subprocess.run([sys.executable, "-c", MEASURE, "pin" if pin else "free"] + command,
                          cwd=cwd, capture_output=True, text=True)
    rc, wall, peak = done.stdout.split()
    if rc != "0":
        print("  exit status %s: %s" % (rc, done.stderr.strip()), file=sys.stderr)
    return float(wall), float(peak)
