#!/usr/bin/env python3
"""Cost of the idle scheduled run of the static release executable, beside the dynamic build and
beside one `curl` request to the same server: wall time, CPU time and peak RSS, over HTTPS
against the dev server on loopback (a test CA made here), and the size of each executable.

usage: bench/release_run.py [dist/sarnik-node] [build/sarnik-node] [runs]

CPU time is what the kernel accounts to the command and to GNU time, which starts it (GNU time
reports peak RSS; see measure.py); the row "GNU time alone" shows what the wrapper itself costs.
"""
import os
import shutil
import subprocess
import sys
import tempfile

from dev_server import dev_server
from measure import GNU_TIME, measured, summary

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELEASE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "dist", "sarnik-node")
DYNAMIC = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build", "sarnik-node")
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 30


def make_certificate(work):
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def idle_run(node, url, work, env):
    """Enrolls a fresh node, then checks that a run has nothing to do; returns its command."""
    cred = os.path.join(work, os.path.basename(os.path.dirname(node)) + "-node.json")
    cmd = [node, "-server", url, "-credential-file", cred, "-no-update", "-scheduled-run"]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, env=env)  # enrolls
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    idle_lines = ("Node is up to date", "No metadata task available")
    if any(line not in idle_lines for line in out.splitlines()):
        sys.exit(f"expected a run with nothing due, got: {out!r}")
    return cmd


def main():
    for path in (RELEASE, DYNAMIC):
        if not os.access(path, os.X_OK):
            sys.exit(f"no executable at {path}")
    if not os.access(GNU_TIME, os.X_OK) or not shutil.which("curl"):
        sys.exit("GNU time (/usr/bin/time) and curl are needed")
    work = tempfile.mkdtemp(prefix="sarnik-bench-")
    try:
        cert, key = make_certificate(work)
        with dev_server(work, tls=(cert, key)) as url:
            env = dict(os.environ, HOME=work, SSL_CERT_FILE=cert, INVOCATION_ID="0" * 32)
            rows = [("release (static)", idle_run(RELEASE, url, work, env)),
                    ("dynamic build", idle_run(DYNAMIC, url, work, env)),
                    ("curl, one request", ["curl", "-s", "-o", "/dev/null", "--cacert", cert,
                                           url + "/api/backend/worker-nodes/config"]),
                    ("GNU time alone", ["true"])]
            samples = {name: [] for name, _ in rows}
            for _ in range(RUNS):  # interleaved, so that a busy moment of the machine hits every row alike
                for name, cmd in rows:
                    samples[name].append(measured(cmd, env))
            print(f"{RUNS} runs each, scheduled run of an enrolled node with nothing due (-no-update), HTTPS to {url}")
            for name, _ in rows:
                summary(name, samples[name], width=32, cpu=True)
        print(f"size: release {os.path.getsize(RELEASE)} bytes (static, stripped); dynamic build "
              f"{os.path.getsize(DYNAMIC)} bytes as built (debug information included) plus its shared libraries")
        libs = subprocess.run(["ldd", DYNAMIC], capture_output=True, text=True).stdout.splitlines()
        print(f"shared libraries the dynamic build loads: {len(libs)} lines of ldd")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
