"""Wall time and peak RSS of child processes, for the run-level benchmarks.

    wall, peak_kib = timed(["sarnik-node", "-scheduled-run"], env)

Peak RSS comes from GNU time, which forks the command itself: a child forked straight from this
Python process would report the interpreter's own resident size as its peak, since Linux keeps
the highest RSS of a process across exec.
"""
import os
import subprocess
import sys
import tempfile
import time

GNU_TIME = "/usr/bin/time"


def _spawn(cmd, env, rss_file):
    return subprocess.Popen([GNU_TIME, "-f", "%M", "-o", rss_file, *cmd], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)


def _finish(proc, rss_file):
    if proc.wait() != 0:
        sys.exit(f"{proc.args[5]} failed with status {proc.returncode}")
    with open(rss_file) as f:
        return int(f.read().split()[-1])


def timed_together(cmds, env=None):
    """Wall seconds of commands started together, and the peak RSS (KiB) of each."""
    if not os.access(GNU_TIME, os.X_OK):
        sys.exit("GNU time (/usr/bin/time, Debian package time) is needed for peak RSS")
    with tempfile.TemporaryDirectory() as tmp:
        files = [os.path.join(tmp, str(n)) for n in range(len(cmds))]
        start = time.perf_counter()
        procs = [_spawn(c, env, f) for c, f in zip(cmds, files)]
        rss = [_finish(p, f) for p, f in zip(procs, files)]
        return time.perf_counter() - start, rss


def timed(cmd, env=None):
    """Wall seconds and peak RSS (KiB) of one command; for a shell pipeline, of its largest process."""
    wall, rss = timed_together([cmd], env)
    return wall, rss[0]
