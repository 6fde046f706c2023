#!/usr/bin/env python3
"""Cost of one scheduled run of an enrolled node with nothing due, against the dev server on
loopback, printed beside one `curl` request to the same server.

usage: bench/node_run.py [path/to/sarnik-node] [runs]
"""
import os
import shutil
import subprocess
import sys
import tempfile

from dev_server import dev_server
from measure import curl_summary, measured, summary

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NODE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "sarnik-node")
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 50


def main():
    work = tempfile.mkdtemp(prefix="sarnik-bench-")
    try:
        with dev_server(work) as url:
            env = dict(os.environ, HOME=work, INVOCATION_ID="0" * 32)  # as under the timer: no wait
            base = [NODE, "-server", url, "-credential-file", os.path.join(work, "node.json"), "-no-update",
                    "-scheduled-run"]
            subprocess.run(base, check=True, stdout=subprocess.DEVNULL, env=env)  # enrolls
            out = subprocess.run(base, check=True, capture_output=True, text=True, env=env).stdout
            idle_lines = ("Node is up to date", "No metadata task available")
            if any(line not in idle_lines for line in out.splitlines()):
                sys.exit(f"expected a run with nothing due, got: {out!r}")
            node = [measured(base, env) for _ in range(RUNS)]
            print(f"{RUNS} runs each, loopback dev server at {url}")
            summary("sarnik-node scheduled run", node)
            curl_summary("curl, one request", url + "/api/backend/worker-nodes/config", RUNS)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
