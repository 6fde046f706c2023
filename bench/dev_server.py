"""The development server for the run-level benchmarks: started on a free loopback port with its
database in a work folder, stopped when the block ends.

    with dev_server(work) as url:                                   # http://127.0.0.1:PORT
    with dev_server(work, "--releases", releases) as url:
    with dev_server(work, tls=(cert, key)) as url:                  # https://127.0.0.1:PORT
"""
import contextlib
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, "tools", "dev-server", "server.py")


@contextlib.contextmanager
def dev_server(work, *args, tls=None):
    """Yields the server's base URL; args are further options of `server.py serve`."""
    port_file = os.path.join(work, "port")
    # A port file left by an earlier server in the same folder would name a port nobody serves.
    if os.path.exists(port_file):
        os.unlink(port_file)
    cmd = [sys.executable, SERVER, "serve", "--db", os.path.join(work, "dev.db"), "--port", "0",
           "--port-file", port_file, *args]
    if tls is not None:
        cmd += ["--tls-cert", tls[0], "--tls-key", tls[1]]
    server = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 15
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if server.poll() is not None or time.monotonic() > deadline:
                sys.exit("the development server did not start")
            time.sleep(0.05)
        yield "%s://127.0.0.1:%s" % ("https" if tls else "http", open(port_file).read().strip())
    finally:
        server.terminate()
        server.wait()
