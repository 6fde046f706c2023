#!/usr/bin/env python3
"""The fleet model's interface to fleet_decide, held against values worked out here: own
millisecond and rollout minute from hashlib, the cron wait, Retry-After and the deferral after each
kind of answer. Then the model's clock: runs counted per residue match runs counted one by one,
and a node in an outage contacts the server at its first run after each wait it was given.

The tool: FLEET_DECIDE, or build/bench/fleet_decide under the source root.
"""
import email.utils
import hashlib
import os
import random
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

NOW = fleet.EPOCH + 7 * 60 + 13


def digest_number(text):
    return int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "big")


class DecideTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.decide = fleet.Decide(os.environ.get("FLEET_DECIDE", fleet.DEFAULT_DECIDE))

    @classmethod
    def tearDownClass(cls):
        cls.decide.close()

    def test_own_millisecond_and_rollout_minute(self):
        ids = ["node-1", "5f0c2a9e-3b1d-4c8e-9a77-0d2e4f6a8b10", "x", "host with blanks"]
        self.assertEqual(self.decide.own(ids), [digest_number(i) % 60_000 for i in ids])
        self.assertEqual(self.decide.rollout(ids[:3], "1.9.2"), [digest_number(i + "\n1.9.2") % 60 for i in ids[:3]])

    def test_cron_wait(self):
        cases = [((50, 45_000), 44_950), ((50_000, 10_000), 20_000), ((45_000, 45_000), 0),
                 ((45_001, 45_000), 59_999), ((0, 59_999), 59_999)]
        self.assertEqual(self.decide.wait([c for c, _ in cases]), [w for _, w in cases])

    def test_retry_after(self):
        cases = [("120", 120), (email.utils.formatdate(NOW + 120, usegmt=True), 120),
                 (email.utils.formatdate(NOW - 120, usegmt=True), 0), ("garbage", None), ("", None),
                 ("1000000000000", 3600), ("-5", None)]
        self.assertEqual(self.decide.retry_after([(NOW, v) for v, _ in cases]), [s for _, s in cases])

    def test_deferral_after_each_answer(self):
        # (answer kind, failures before, retry-after): failures after, least and most wait (s).
        cases = [("200", 3, None, 0, None, None), ("401", 3, None, 0, None, None),
                 ("403", 1, None, 0, None, None), ("404", 2, None, 0, None, None),
                 ("429", 0, None, 1, 30, 60), ("500", 1, None, 2, 60, 120), ("503", 0, 300, 1, 300, 300),
                 ("503", 5, None, 6, 300, 600), ("refused", 3, None, 4, 240, 480),
                 ("timeout", 0, None, 1, 30, 60), ("reset", 9, None, 10, 300, 600), ("tls", 0, None, 1, 30, 60)]
        rng = random.Random(7)
        for _ in range(20):  # each case with several random draws
            rows = [(k, f, NOW + 999 if f else 0, NOW, rng.getrandbits(64), ra) for k, f, ra, *_ in cases]
            plans = self.decide.after(rows)
            nexts = [nxt for _, nxt in plans]
            untils = self.decide.deferred([(nxt, NOW) for nxt in nexts])
            for case, (failures, nxt), until in zip(cases, plans, untils):
                kind, _, _, want_failures, least, most = case
                with self.subTest(kind=kind, failures_before=case[1]):
                    self.assertEqual(failures, want_failures)
                    if least is None:
                        self.assertEqual((nxt, until), (0, None))
                    else:
                        self.assertTrue(least <= nxt - NOW <= most, nxt - NOW)
                        self.assertEqual(until, nxt)
        # Reached, or more than an hour ahead: not deferred.
        self.assertEqual(self.decide.deferred([(NOW, NOW), (NOW + 3601, NOW), (NOW + 3600, NOW)]),
                         [None, None, NOW + 3600])

    def test_error_answer_raises(self):
        with self.assertRaises(RuntimeError):
            self.decide.ask(["after 99 0 0 0 0"])
        self.assertEqual(self.decide.wait([(1, 2)]), [1])  # the tool reads on after a bad line

    def test_outage_contacts_at_first_run_after_each_wait(self):
        # One node under cron and one under a 120 s timer; the tool's plans are recorded.
        plans = []
        decide = self.decide

        class Recording:
            retry_after = decide.retry_after
            deferred = decide.deferred

            def after(self, rows):
                out = decide.after(rows)
                plans.extend(out)
                return out

        for period, residue in ((60_000, 44_950), (120_000, 100_500)):
            for label, kind, hangs, retry in fleet.OUTAGES:
                plans.clear()
                g = fleet.Group("cron" if period == 60_000 else "timer", ["n"], [residue], period, True)
                res = fleet.outage(g, Recording(), kind, hangs, retry, random.Random(3))
                sent = fleet.failing_requests(g.new)
                contacts = [s for s in range(fleet.OUTAGE_FROM_S, fleet.OUTAGE_TO_S) if res.req[s]]
                if hangs:
                    # A hanging run's second request leaves when its first has timed out.
                    self.assertEqual([b - a for a, b in zip(contacts[::sent], contacts[sent - 1::sent])],
                                     [(sent - 1) * fleet.HANG_MS // 1000] * len(contacts[::sent]))
                    contacts = contacts[::sent]
                with self.subTest(period=period, outage=label):
                    first = fleet.first_run(residue, period, fleet.OUTAGE_FROM_S * 1000)
                    self.assertEqual(contacts[0], first // 1000)
                    self.assertEqual(sum(res.req[fleet.OUTAGE_FROM_S:fleet.OUTAGE_TO_S]), len(plans) * sent)
                    # Every later contact is the node's first run at or after the time it was given.
                    later = contacts[1:] + [fleet.OUTAGE_TO_S + res.back[0] // 1000]
                    for (_, nxt), contact in zip(plans, later):
                        want = fleet.first_run(residue, period, (nxt - fleet.EPOCH) * 1000)
                        self.assertEqual(contact, want // 1000)


class RunsTest(unittest.TestCase):
    def test_runs_counted_per_residue_match_runs_one_by_one(self):
        rng = random.Random(5)
        for period in (60_000, 120_000):
            runs = [(0, 0, 300_000), (59_999, 59_999, 60_000), (30_500, 31_000, 400_000), (1_000, 0, 0)]
            runs += [(rng.randrange(period), rng.randrange(500_000), rng.randrange(500_000)) for _ in range(50)]
            hist = [0] * 450
            fleet.add_runs(hist, period, runs, 3)
            want = [0] * 450
            for r, a, b in runs:
                for t in range(r, 450_000, period):
                    if a <= t < b:
                        want[t // 1000] += 3
            self.assertEqual(hist, want, period)


if __name__ == "__main__":
    unittest.main()
