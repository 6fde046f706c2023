#!/usr/bin/env python3
"""A fleet of nodes against one server, second by second: the load of a normal hour, of a
30-minute outage (connections refused, requests hanging, 503 with Retry-After: 300) and the
recovery after it, and the downloads of a release published once. Every decision a node makes
(its own millisecond under cron, how long it leaves the server alone after an answer, its rollout
minute) is asked of fleet_decide, one process for the whole run; this file only moves clocks.

Half the nodes start under cron, half under the timer. Each figure is printed for three fleets in
the same run:
  old          cron runs contact the server at once, the timer elapses every 120 s, no backoff
               and no Retry-After, a release is installed by the run that first sees it;
  new/120 s    the node's own decisions, timer units still with the old text (every 120 s);
  new/60 s     the node's own decisions, timer units with the new text (every 60 s).

What the model takes as given:
  - cron starts every host's run at :00 of its own clock plus a start delay of 10-60 ms; host
    clocks are off by up to +-40 ms; a new node waits from its own clock's reading;
  - a timer unit elapses at a fixed random phase of its period and its run starts at once;
  - an idle run sends 4 requests in the second it contacts the server; while the server is down a
    scheduled run sends 1: the update manifest, after which a refused or timed-out connection, or
    an answer with Retry-After, ends the run; a hanging request holds its connection for 30 s and
    then fails (timeout); a refused or answered one holds nothing;
  - whether a run is left out is asked at the moment it would contact the server; the node then
    contacts at its first run not before the time it is told to wait until;
  - a release is offered from its publication on; the run that first sees it notes the time and a
    run installs it once at least the rollout minute's whole minutes have passed since (one more
    request: the download, about 6.4 MB).

usage: bench/fleet.py [--nodes N] [--decide PATH] [--seed S]
  without --nodes: 1,000, 10,000 and 100,000 nodes. The last line of the output is the busiest
  second of the new fleet (timer every 60 s) of each phase over its normal mean, for the largest
  fleet: "peak/mean: normal R1, outage R2, recovery R3" (R2 and R3: the worst of the three
  outages).
"""
import argparse
import os
import random
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_DECIDE = os.path.join(ROOT, "build", "bench", "fleet_decide")

EPOCH = 1_800_000_000  # seconds since the epoch at model time 0, the start of a minute
MINUTE_MS = 60_000
REQUESTS_PER_RUN = 4
RELEASE_BYTES = 6.4e6
HANG_MS = 30_000
RETRY_AFTER = "300"
VERSION = "1.9.2"

HOUR_S = 3600
OUTAGE_FROM_S, OUTAGE_TO_S = 600, 2400  # 10 minutes of normal load first
AFTER_S = 600                           # the recovery phase whose busiest second is reported
OUTAGE_WINDOW_S = OUTAGE_TO_S + HOUR_S  # long enough for every node to come back
RELEASE_AT_S = 300
RELEASE_WINDOW_S = RELEASE_AT_S + 2 * HOUR_S

# How each outage looks to a node: the answer kind fleet_decide is given, whether the request
# hangs, and the Retry-After header sent.
OUTAGES = [
    ("refused", "refused", False, None),
    ("hanging", "timeout", True, None),
    ("503, Retry-After 300", "503", False, RETRY_AFTER),
]


class Decide:
    """fleet_decide behind a pipe: each call sends a batch of commands and returns the answers."""

    def __init__(self, path):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1 << 20)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()

    def ask(self, lines):
        if not lines:
            return []
        # Written from a thread: a batch larger than the pipes would otherwise block both sides.
        data = "\n".join(lines) + "\n"

        def write():
            self.proc.stdin.write(data)
            self.proc.stdin.flush()

        writer = threading.Thread(target=write)
        writer.start()
        readline = self.proc.stdout.readline
        answers = [readline() for _ in lines]
        writer.join()
        for line, answer in zip(lines, answers):
            if not answer.endswith("\n") or answer.startswith("error"):
                raise RuntimeError(f"fleet_decide: {line!r} -> {answer!r}")
        return [a[:-1] for a in answers]

    def own(self, identities):
        return [int(a) for a in self.ask([f"own {i}" for i in identities])]

    def wait(self, pairs):
        return [int(a) for a in self.ask([f"wait {now} {own}" for now, own in pairs])]

    def rollout(self, identities, version):
        return [int(a) for a in self.ask([f"rollout {i} {version}" for i in identities])]

    def retry_after(self, pairs):
        """(now, header value) pairs -> seconds or None."""
        return [None if a == "-" else int(a) for a in self.ask([f"retry-after {now} {value}" for now, value in pairs])]

    def after(self, rows):
        """(kind, failures before, next before, now, random, retry-after or None) -> (failures, next)."""
        lines = [f"after {k} {f} {n} {now} {r}" + ("" if ra is None else f" {ra}") for k, f, n, now, r, ra in rows]
        out = []
        for a in self.ask(lines):
            failures, nxt = a.split()
            out.append((int(failures), int(nxt)))
        return out

    def deferred(self, pairs):
        """(next contact, now) -> the time a run at now must wait until, or None."""
        return [None if a == "-" else int(a) for a in self.ask([f"deferred {n} {now}" for n, now in pairs])]


def first_run(residue, period, t):
    """The first run at or after t (ms) of a node whose runs fall at residue + k * period, k >= 0."""
    k = max(0, -((residue - t) // period))
    return residue + k * period


def add_runs(hist, period, runs, weight):
    """Adds `weight` to the second of every run at residue + k * period within [start, end), for each
    (residue, start, end) of `runs`: counted per residue and run index, not run by run."""
    ps = period // 1000
    kmax = len(hist) // ps + 2
    diff = [[0] * (kmax + 1) for _ in range(ps)]
    for r, a, b in runs:
        k0 = max(0, -((r - a) // period))
        k1 = min(kmax, -((r - b) // period))
        if k1 > k0:
            row = diff[r // 1000]
            row[k0] += 1
            row[k1] -= 1
    n = len(hist)
    for q in range(ps):
        c, row = 0, diff[q]
        for k in range(kmax):
            c += row[k]
            if c:
                s = q + k * ps
                if s < n:
                    hist[s] += c * weight


class Group:
    """Nodes started alike ("cron" or "timer"): identities, the residue (ms) of each node's runs
    within `period`, and whether they make the node's own decisions (new) or none (old)."""

    def __init__(self, start, identities, residues, period, new):
        self.start, self.ids, self.residues, self.period, self.new = start, identities, residues, period, new


class Result:
    def __init__(self, seconds):
        self.req = [0] * seconds     # requests arriving in each second
        self.starts = [0] * seconds  # hanging requests started in each second
        self.back = []               # ms after the outage until each node's first answered run
        self.downloads = [0] * (seconds // 60 + 1)

    def add(self, other):
        for a, b in ((self.req, other.req), (self.starts, other.starts), (self.downloads, other.downloads)):
            for i, v in enumerate(b):
                a[i] += v
        self.back += other.back


def normal_hour(g):
    res = Result(HOUR_S)
    add_runs(res.req, g.period, [(r, 0, HOUR_S * 1000) for r in g.residues], REQUESTS_PER_RUN)
    return res


def failing_requests(new):
    """Requests of a run while the server is down. The node sends the update check's manifest only:
    its refused or timed-out connection ends the run, and so does an answer with Retry-After. The
    old node went on to the policy fetch after every failed manifest."""
    return 1 if new else 2


def outage(g, decide, kind, hangs, retry_value, rng):
    end_ms, a_ms, b_ms = OUTAGE_WINDOW_S * 1000, OUTAGE_FROM_S * 1000, OUTAGE_TO_S * 1000
    res = Result(OUTAGE_WINDOW_S)
    P = g.period
    normal = [(r, 0, a_ms) for r in g.residues]
    sent = failing_requests(g.new)
    if not g.new:
        # Every run fails until the server is back, then carries on.
        add_runs(res.req, P, [(r, a_ms, b_ms) for r in g.residues], sent)
        if hangs:
            for k in range(sent):
                add_runs(res.starts, P, [((r + k * HANG_MS) % P, a_ms + k * HANG_MS, b_ms + k * HANG_MS)
                                         for r in g.residues], 1)
        for r in g.residues:
            t = first_run(r, P, b_ms)
            res.back.append(t - b_ms)
            normal.append((r, t, end_ms))
        add_runs(res.req, P, normal, REQUESTS_PER_RUN)
        return res

    n = len(g.residues)
    contact = [first_run(r, P, a_ms) for r in g.residues]
    failures, nxt = [0] * n, [0] * n
    active = range(n)
    while active:
        failing = []
        for i in active:
            t = contact[i]
            if t >= b_ms:
                res.back.append(t - b_ms)
                normal.append((g.residues[i], t, end_ms))
            else:
                failing.append(i)
                for k in range(sent):
                    s = (t + k * (HANG_MS if hangs else 0)) // 1000
                    res.req[s] += 1
                    if hangs:
                        res.starts[s] += 1
        if not failing:
            break
        # The run ends when its last request fails: at once, or once each timed out in turn.
        ends = [contact[i] + (sent * HANG_MS if hangs else 0) for i in failing]
        now = [EPOCH + e // 1000 for e in ends]
        if retry_value is None:
            retry = [None] * len(failing)
        else:
            retry = decide.retry_after([(s, retry_value) for s in now])
        plans = decide.after([(kind, failures[i], nxt[i], s, rng.getrandbits(64), ra)
                              for i, s, ra in zip(failing, now, retry)])
        runs = [first_run(g.residues[i], P, max(e, contact[i] + 1)) for i, e in zip(failing, ends)]
        until = decide.deferred([(plan[1], EPOCH + t // 1000) for plan, t in zip(plans, runs)])
        for i, plan, t, u in zip(failing, plans, runs, until):
            failures[i], nxt[i] = plan
            contact[i] = t if u is None else first_run(g.residues[i], P, (u - EPOCH) * 1000)
        active = failing
    add_runs(res.req, P, normal, REQUESTS_PER_RUN)
    return res


def release(g, minutes):
    """minutes: each node's rollout minute, or None to install on first sight."""
    end_ms, at_ms = RELEASE_WINDOW_S * 1000, RELEASE_AT_S * 1000
    res = Result(RELEASE_WINDOW_S)
    P = g.period
    add_runs(res.req, P, [(r, 0, end_ms) for r in g.residues], REQUESTS_PER_RUN)
    for i, r in enumerate(g.residues):
        seen = first_run(r, P, at_ms)
        t = seen if minutes is None else first_run(r, P, seen + minutes[i] * MINUTE_MS)
        if t < end_ms:
            res.req[t // 1000] += 1
            res.downloads[t // MINUTE_MS] += 1
    return res


def make_groups(n, decide, seed):
    """The fleet's groups: cron and timer halves, each as the old and the new node starts them."""
    rng = random.Random(f"{seed}-fleet")
    n_cron = n // 2
    ids = ["%08x-%04x-4%03x-%04x-%012x" % (rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(12),
                                           0x8000 | rng.getrandbits(14), rng.getrandbits(48)) for _ in range(n)]
    cron_ids, timer_ids = ids[:n_cron], ids[n_cron:]
    # The host clock reads `delay` when cron starts the run; true time is that plus the clock's error.
    delay = [rng.randrange(10, 61) for _ in cron_ids]
    error = [rng.randrange(-40, 41) for _ in cron_ids]
    own = decide.own(cron_ids)
    waits = decide.wait(list(zip(delay, own)))
    phase = [rng.random() for _ in timer_ids]
    groups = {
        "cron/old": Group("cron", cron_ids, [(d + e) % MINUTE_MS for d, e in zip(delay, error)], MINUTE_MS, False),
        "cron/new": Group("cron", cron_ids, [(d + e + w) % MINUTE_MS for d, e, w in zip(delay, error, waits)],
                          MINUTE_MS, True),
    }
    for period_s, new in ((120, False), (120, True), (60, True)):
        name = f"timer{period_s}/{'new' if new else 'old'}"
        groups[name] = Group("timer", timer_ids, [int(p * period_s * 1000) for p in phase], period_s * 1000, new)
    return groups


FLEETS = [("old", ("cron/old", "timer120/old")),
          ("new/120 s", ("cron/new", "timer120/new")),
          ("new/60 s", ("cron/new", "timer60/new"))]


def combine(per_group, members, seconds):
    res = Result(seconds)
    for m in members:
        res.add(per_group[m])
    return res


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, max(0, -(-len(v) * p // 100) - 1))]


def held(starts, from_s, to_s):
    """Hanging requests in flight in each second of [from_s, to_s)."""
    out, c = [], 0
    for s in range(from_s, to_s):
        c += starts[s] - (starts[s - HANG_MS // 1000] if s >= HANG_MS // 1000 else 0)
        out.append(c)
    return out


def row(label, values, fmt="{:,}"):
    print(f"  {label:<38}" + "".join(f"{fmt.format(v):>14}" for v in values))


def model(n, decide, seed):
    groups = make_groups(n, decide, seed)
    rollout = decide.rollout(groups["cron/new"].ids + groups["timer60/new"].ids, VERSION)
    minutes = {"cron": rollout[:n // 2], "timer": rollout[n // 2:]}
    print(f"\n{n:,} nodes ({n // 2:,} under cron, {n - n // 2:,} under the timer)")
    print(f"  {'':<38}" + "".join(f"{name:>14}" for name, _ in FLEETS))

    print("normal hour")
    normal = {name: normal_hour(g) for name, g in groups.items()}
    fleets = [combine(normal, members, HOUR_S) for _, members in FLEETS]
    means = [sum(f.req) / HOUR_S for f in fleets]
    peaks = [max(f.req) for f in fleets]
    row("busiest second (requests)", peaks)
    row("mean (requests/s)", means, "{:,.1f}")
    row("busiest / mean", [p / m for p, m in zip(peaks, means)], "{:.2f}")
    ratios = {"normal": peaks[2] / means[2], "outage": 0.0, "recovery": 0.0}

    for label, kind, hangs, retry_value in OUTAGES:
        print(f"outage of 30 minutes: {label}")
        per_group = {}
        for name, g in groups.items():
            per_group[name] = outage(g, decide, kind, hangs, retry_value, random.Random(f"{seed}-{name}-{label}"))
        fleets = [combine(per_group, members, OUTAGE_WINDOW_S) for _, members in FLEETS]
        during = [max(f.req[OUTAGE_FROM_S:OUTAGE_TO_S]) for f in fleets]
        after = [max(f.req[OUTAGE_TO_S:OUTAGE_TO_S + AFTER_S]) for f in fleets]
        holding = [held(f.starts, OUTAGE_FROM_S, OUTAGE_TO_S + HANG_MS // 1000) for f in fleets]
        row("busiest second in the outage", during)
        row("  / normal mean", [d / m for d, m in zip(during, means)], "{:.2f}")
        row("mean in the outage (requests/s)",
            [sum(f.req[OUTAGE_FROM_S:OUTAGE_TO_S]) / (OUTAGE_TO_S - OUTAGE_FROM_S) for f in fleets], "{:,.1f}")
        row("connections held (peak)", [max(h) for h in holding])
        row("connections held (mean)", [sum(h) / len(h) for h in holding], "{:,.0f}")
        row("busiest second, 10 minutes after", after)
        row("  / normal mean", [a / m for a, m in zip(after, means)], "{:.2f}")
        row("50 % working again after (s)", [percentile(f.back, 50) / 1000 for f in fleets], "{:,.0f}")
        row("99 % working again after (s)", [percentile(f.back, 99) / 1000 for f in fleets], "{:,.0f}")
        ratios["outage"] = max(ratios["outage"], during[2] / means[2])
        ratios["recovery"] = max(ratios["recovery"], after[2] / means[2])

    print(f"release published once ({RELEASE_BYTES / 1e6:.1f} MB), downloads by minute")
    per_group = {name: release(g, minutes[g.start] if g.new else None)
                 for name, g in groups.items()}
    fleets = [combine(per_group, members, RELEASE_WINDOW_S) for _, members in FLEETS]
    row("busiest second (requests)", [max(f.req) for f in fleets])
    row("downloads in the busiest minute", [max(f.downloads) for f in fleets])
    row("GB in the busiest minute", [max(f.downloads) * RELEASE_BYTES / 1e9 for f in fleets], "{:,.2f}")
    row("minutes with downloads", [sum(1 for d in f.downloads if d) for f in fleets])
    spans = []
    for f in fleets:
        used = [m for m, d in enumerate(f.downloads) if d]
        spans.append(f"{used[0] - RELEASE_AT_S // 60}-{used[-1] - RELEASE_AT_S // 60}")
    row("minutes after publication", spans, "{}")
    row("downloads (all)", [sum(f.downloads) for f in fleets])
    return ratios


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--nodes", type=int, action="append", help="fleet size (repeatable)")
    parser.add_argument("--decide", default=DEFAULT_DECIDE, help="path to fleet_decide")
    parser.add_argument("--seed", default="1")
    args = parser.parse_args()
    sizes = args.nodes or [1_000, 10_000, 100_000]
    if any(n < 2 for n in sizes):
        parser.error("--nodes must be at least 2")
    decide = Decide(args.decide)
    try:
        for n in sizes:
            started = time.monotonic()
            ratios = model(n, decide, args.seed)
            print(f"  (modelled in {time.monotonic() - started:.1f} s)")
    finally:
        decide.close()
    print(f"peak/mean: normal {ratios['normal']:.2f}, outage {ratios['outage']:.2f}, "
          f"recovery {ratios['recovery']:.2f}")


if __name__ == "__main__":
    sys.exit(main())
