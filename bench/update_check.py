#!/usr/bin/env python3
"""Cost of the update check in a scheduled run: an enrolled node with nothing due whose server
publishes the version the node already runs, beside the same run with -no-update and beside one
`curl` request for the manifest to the same loopback dev server.

usage: bench/update_check.py [path/to/sarnik-node] [runs]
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
NODE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "sarnik-node"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
SERVER = os.path.join(ROOT, "tools", "dev-server", "server.py")
MANIFEST = "/downloads/worker-node-update.json"


def summary(name, samples):
    walls = sorted(s[0] * 1000 for s in samples)
    peak = max(s[1] for s in samples) / 1024
    print(f"{name:<40} median {statistics.median(walls):7.2f} ms   p90 {walls[int(len(walls) * 0.9) - 1]:7.2f} ms"
          f"   peak RSS {peak:6.2f} MiB")


def main():
    work = tempfile.mkdtemp(prefix="sarnik-bench-")
    db, port_file, cred, releases = (os.path.join(work, n) for n in ("dev.db", "port", "node.json", "releases"))
    version = subprocess.run([NODE, "-version"], check=True, capture_output=True, text=True).stdout.strip()
    # The manifest names the running version: the check finds nothing newer and installs nothing.
    subprocess.run([sys.executable, SERVER, "publish", "--releases", releases, "--version", version, NODE],
                   check=True, stdout=subprocess.DEVNULL)
    server = subprocess.Popen([sys.executable, SERVER, "serve", "--db", db, "--port", "0", "--port-file", port_file,
                               "--releases", releases], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.exists(port_file) and open(port_file).read().strip():
                break
            time.sleep(0.05)
        url = "http://127.0.0.1:" + open(port_file).read().strip()
        env = dict(os.environ, HOME=work)
        base = [NODE, "-server", url, "-credential-file", cred, "-scheduled-run"]
        subprocess.run(base, check=True, stdout=subprocess.DEVNULL, env=env)  # enrolls
        done = subprocess.run(base, check=True, capture_output=True, text=True, env=env)
        idle_lines = ("Node is up to date", "No metadata task available")
        if done.stderr or any(line not in idle_lines for line in done.stdout.splitlines()):
            sys.exit(f"expected a run with nothing due and no update, got: {done.stdout!r} {done.stderr!r}")
        checked = [timed(base, env) for _ in range(RUNS)]
        unchecked = [timed(base + ["-no-update"], env) for _ in range(RUNS)]
        print(f"{RUNS} runs each, loopback dev server at {url}, manifest naming {version}")
        summary("sarnik-node scheduled run, no update", checked)
        summary("sarnik-node scheduled run, -no-update", unchecked)
        if shutil.which("curl"):
            curl = [timed(["curl", "-s", "-o", "/dev/null", url + MANIFEST]) for _ in range(RUNS)]
            summary("curl, one request for the manifest", curl)
        else:
            print("curl not installed: no comparison")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
