#!/usr/bin/env python3
"""The launcher's waiting: a port read whole, and a clear failure when the server exits first or
the deadline passes, from Python and from the shell entry."""

import os
import subprocess
import sys
import tempfile
import time
import unittest

import launch

LAUNCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "launch.py")


class WaitForPort(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.port_file = os.path.join(self.tmp.name, "port")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.kill()
            p.wait()
        self.tmp.cleanup()

    def proc(self, *cmd):
        p = subprocess.Popen(list(cmd))
        self.procs.append(p)
        return p

    def test_outcomes(self):
        cases = [
            # name, port file text (None: never written), command, expected port or error text
            ("port written", "4711\n", ["sleep", "30"], 4711),
            ("empty file is not yet a port", "", ["sleep", "30"], "wrote no port file within 0.3 seconds"),
            ("no port file", None, ["sleep", "30"], "wrote no port file within 0.3 seconds"),
            ("server exits first", None, ["sh", "-c", "exit 3"], "exited with status 3 before it listened"),
        ]
        for name, text, cmd, want in cases:
            with self.subTest(name):
                if os.path.exists(self.port_file):
                    os.unlink(self.port_file)
                if text is not None:
                    with open(self.port_file, "w") as f:
                        f.write(text)
                p = self.proc(*cmd)
                start = time.monotonic()
                if isinstance(want, int):
                    self.assertEqual(launch.wait_for_port(self.port_file, p, deadline=0.3), want)
                else:
                    with self.assertRaises(launch.LaunchError) as caught:
                        launch.wait_for_port(self.port_file, p, deadline=0.3)
                    self.assertIn(want, str(caught.exception))
                self.assertLess(time.monotonic() - start, 5)


class ShellEntry(unittest.TestCase):
    def test_server_that_cannot_start_fails_with_its_output(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "log")
            run = subprocess.run([sys.executable, LAUNCH, "--port-file", os.path.join(tmp, "port"), "--log", log,
                                  "--", "--db", os.path.join(tmp, "db"), "--tls-cert", os.path.join(tmp, "missing.pem"),
                                  "--tls-key", os.path.join(tmp, "missing.pem")],
                                 capture_output=True, text=True, timeout=60)
            self.assertNotEqual(run.returncode, 0)
            self.assertEqual(run.stdout, "")
            self.assertIn("FileNotFoundError", run.stderr)  # the server's own output
            self.assertIn("exited with status 1 before it listened", run.stderr)

    def test_running_server_is_left_running_and_its_pid_printed(self):
        with tempfile.TemporaryDirectory() as tmp:
            port_file = os.path.join(tmp, "port")
            run = subprocess.run([sys.executable, LAUNCH, "--port-file", port_file, "--log", os.path.join(tmp, "log"),
                                  "--", "--db", os.path.join(tmp, "db"), "--port", "0"],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            pid = int(run.stdout)
            try:
                os.kill(pid, 0)  # still running after the launcher has gone
                with open(port_file) as f:
                    self.assertGreater(int(f.read()), 0)
            finally:
                os.kill(pid, 15)
                for _ in range(200):
                    try:
                        os.kill(pid, 0)
                    except ProcessLookupError:
                        break
                    time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
