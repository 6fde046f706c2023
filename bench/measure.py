"""Wall time, CPU time and peak RSS of child processes, for the run-level benchmarks, and the
summary row printed for a series of them.

    wall, peak_kib = timed(["sarnik-node", "-scheduled-run"], env)
    samples = [measured(["sarnik-node", "-scheduled-run"], env) for _ in range(50)]
    summary("sarnik-node scheduled run", samples, cpu=True)

Peak RSS comes from GNU time, which forks the command itself: a child forked straight from this
Python process would report the interpreter's own resident size as its peak, since Linux keeps
the highest RSS of a process across exec.
"""
import collections
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GNU_TIME = "/usr/bin/time"

# One command's wall seconds, CPU seconds (user and system, of the command and of GNU time,
# which starts it) and peak RSS in KiB.
sample = collections.namedtuple("sample", "wall cpu rss")


def _spawn(cmd, env, rss_file):
    return subprocess.Popen([GNU_TIME, "-f", "%M", "-o", rss_file, *cmd], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, env=env)


def _finish(proc, rss_file):
    """CPU seconds and peak RSS (KiB) of a command started by _spawn, once it has ended."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{proc.args[5]} failed with status {proc.returncode}")
    with open(rss_file) as f:
        return usage.ru_utime + usage.ru_stime, int(f.read().split()[-1])


def _together(cmds, env):
    if not os.access(GNU_TIME, os.X_OK):
        sys.exit("GNU time (/usr/bin/time, Debian package time) is needed for peak RSS")
    with tempfile.TemporaryDirectory() as tmp:
        files = [os.path.join(tmp, str(n)) for n in range(len(cmds))]
        start = time.perf_counter()
        procs = [_spawn(c, env, f) for c, f in zip(cmds, files)]
        ends = [_finish(p, f) for p, f in zip(procs, files)]
        return time.perf_counter() - start, ends


def timed_together(cmds, env=None):
    """Wall seconds of commands started together, and the peak RSS (KiB) of each."""
    wall, ends = _together(cmds, env)
    return wall, [rss for _, rss in ends]


def timed(cmd, env=None):
    """Wall seconds and peak RSS (KiB) of one command; for a shell pipeline, of its largest process."""
    wall, rss = timed_together([cmd], env)
    return wall, rss[0]


def measured(cmd, env=None):
    """The sample of one command: wall time, CPU time and peak RSS."""
    wall, ends = _together([cmd], env)
    return sample(wall, *ends[0])


def measured_together(cmds, env=None):
    """Wall seconds of commands started together, and the sample of each (with that wall time)."""
    wall, ends = _together(cmds, env)
    return [sample(wall, cpu, rss) for cpu, rss in ends]


def summary(name, samples, width=34, cpu=False):
    """Prints one row for samples of one command: median and 90th percentile of the wall time,
    the median CPU time when asked for, and the highest peak RSS."""
    walls = sorted(s.wall * 1000 for s in samples)
    median, p90 = statistics.median(walls), walls[int(len(walls) * 0.9) - 1]
    peak = max(s.rss for s in samples) / 1024
    if cpu:
        cpus = statistics.median(s.cpu * 1000 for s in samples)
        print(f"{name:<{width}} wall median {median:7.2f} ms  p90 {p90:7.2f} ms   CPU median {cpus:6.2f} ms"
              f"   peak RSS {peak:6.2f} MiB")
    else:
        print(f"{name:<{width}} median {median:7.2f} ms   p90 {p90:7.2f} ms   peak RSS {peak:6.2f} MiB")


def curl_summary(name, url, runs, width=34):
    """The summary row of `runs` curl requests for url, beside the node's; a note without curl."""
    if not shutil.which("curl"):
        print("curl not installed: no comparison")
        return
    summary(name, [measured(["curl", "-s", "-o", "/dev/null", url]) for _ in range(runs)], width)
