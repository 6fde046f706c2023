#!/usr/bin/env python3
"""Cost of one scheduled run of an enrolled node with nothing due, against the dev server on
loopback, printed beside one `curl` request to the same server.

usage: bench/node_run.py [path/to/sarnik-node] [runs]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from measure import timed

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NODE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "sarnik-node")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
SERVER = os.path.join(ROOT, "tools", "dev-server", "server.py")


def summary(name, samples):
    walls = sorted(s[0] * 1000 for s in samples)
    peak = max(s[1] for s in samples) / 1024
    print(f"{name:<34} median {statistics.median(walls):7.2f} ms   p90 {walls[int(len(walls) * 0.9) - 1]:7.2f} ms"
          f"   peak RSS {peak:6.2f} MiB")


def main():
    work = tempfile.mkdtemp(prefix="sarnik-bench-")
    db, port_file, cred = (os.path.join(work, n) for n in ("dev.db", "port", "node.json"))
    server = subprocess.Popen([sys.executable, SERVER, "serve", "--db", db, "--port", "0", "--port-file", port_file],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.05)
        url = "http://127.0.0.1:" + open(port_file).read().strip()
        env = dict(os.environ, HOME=work)
        base = [NODE, "-server", url, "-credential-file", cred, "-no-update", "-scheduled-run"]
        subprocess.run(base, check=True, stdout=subprocess.DEVNULL, env=env)  # enrolls
        out = subprocess.run(base, check=True, capture_output=True, text=True, env=env).stdout
        idle_lines = ("Node is up to date", "No metadata task available")
        if any(line not in idle_lines for line in out.splitlines()):
            sys.exit(f"expected a run with nothing due, got: {out!r}")
        node = [timed(base, env) for _ in range(RUNS)]
        print(f"{RUNS} runs each, loopback dev server at {url}")
        summary("sarnik-node scheduled run", node)
        if shutil.which("curl"):
            curl = [timed(["curl", "-s", "-o", "/dev/null", url + "/api/backend/worker-nodes/config"])
                    for _ in range(RUNS)]
            summary("curl, one request", curl)
        else:
            print("curl not installed: no comparison")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
