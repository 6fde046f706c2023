#!/usr/bin/env python3
"""Cost of the update check in a scheduled run: an enrolled node with nothing due whose server
publishes the version the node already runs, beside the same run with -no-update and beside one
`curl` request for the manifest to the same loopback dev server. Then a node that pins release
keys (the test keys' build, sarnik-node-keyed beside the node) whose server offers a newer
release signed by a key it does not pin: each run refuses it without downloading. Last, the
time the start check adds to an install: one `-version` run of the release with only PATH set.

usage: bench/update_check.py [path/to/sarnik-node] [runs]
"""
import os
import shutil
import subprocess
import sys
import tempfile

from dev_server import SERVER, dev_server
from measure import curl_summary, measured, summary

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NODE = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "sarnik-node"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
MANIFEST = "/downloads/worker-node-update.json"
KEYED = os.path.join(os.path.dirname(NODE), "sarnik-node-keyed")
UNPINNED_KEY = os.path.join(ROOT, "tests", "fixtures", "release-keys", "test-other.pem")


def main():
    work = tempfile.mkdtemp(prefix="sarnik-bench-")
    cred, releases = os.path.join(work, "node.json"), os.path.join(work, "releases")
    try:
        version = subprocess.run([NODE, "-version"], check=True, capture_output=True, text=True).stdout.strip()
        # The manifest names the running version: the check finds nothing newer and installs nothing.
        subprocess.run([sys.executable, SERVER, "publish", "--releases", releases, "--version", version, NODE],
                       check=True, stdout=subprocess.DEVNULL)
        with dev_server(work, "--releases", releases) as url:
            env = dict(os.environ, HOME=work, INVOCATION_ID="0" * 32)  # as under the timer: no wait
            base = [NODE, "-server", url, "-credential-file", cred, "-scheduled-run"]
            subprocess.run(base, check=True, stdout=subprocess.DEVNULL, env=env)  # enrolls
            done = subprocess.run(base, check=True, capture_output=True, text=True, env=env)
            idle_lines = ("Node is up to date", "No metadata task available")
            if done.stderr or any(line not in idle_lines for line in done.stdout.splitlines()):
                sys.exit(f"expected a run with nothing due and no update, got: {done.stdout!r} {done.stderr!r}")
            checked = [measured(base, env) for _ in range(RUNS)]
            unchecked = [measured(base + ["-no-update"], env) for _ in range(RUNS)]
            print(f"{RUNS} runs each, loopback dev server at {url}, manifest naming {version}")
            summary("sarnik-node scheduled run, no update", checked, width=40)
            summary("sarnik-node scheduled run, -no-update", unchecked, width=40)
            curl_summary("curl, one request for the manifest", url + MANIFEST, RUNS, width=40)

        if os.access(KEYED, os.X_OK):
            newer = version + ".1"
            # A valid signature, by a key that no build pins.
            subprocess.run([sys.executable, SERVER, "publish", "--releases", releases, "--version", newer,
                            "--signing-key", UNPINNED_KEY, NODE], check=True, stdout=subprocess.DEVNULL)
            with dev_server(work, "--releases", releases) as url:
                env = dict(os.environ, HOME=work, INVOCATION_ID="0" * 32)  # as under the timer: no wait
                keyed_cred = os.path.join(work, "keyed.json")
                base = [KEYED, "-server", url, "-credential-file", keyed_cred, "-scheduled-run"]
                subprocess.run(base, check=True, capture_output=True, env=env)  # enrolls
                done = subprocess.run(base, check=True, capture_output=True, text=True, env=env)
                if done.stderr != "Update check skipped: update signature verification failed\n":
                    sys.exit(f"expected the signed release to be refused, got: {done.stderr!r}")
                refused = [measured(base, env) for _ in range(RUNS)]
                print(f"{RUNS} runs each, manifest naming {newer} signed by an unpinned key")
                summary("sarnik-node-keyed run, release refused", refused, width=40)
                curl_summary("curl, one request for the manifest", url + MANIFEST, RUNS, width=40)
        else:
            print(f"{KEYED} not built (a build with tests makes it): signed-release runs not measured")

        # The start check's share of an install: the release run once for its version.
        started = [measured([NODE, "-version"], {"PATH": os.environ.get("PATH", "")}) for _ in range(RUNS)]
        summary("start check: release -version", started, width=40)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
