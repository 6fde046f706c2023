"""The development server for the run-level benchmarks: started on a free loopback port with its
database in a work folder, stopped when the block ends.

    with dev_server(work) as url:                                   # http://127.0.0.1:PORT
    with dev_server(work, "--releases", releases) as url:
    with dev_server(work, tls=(cert, key)) as url:                  # https://127.0.0.1:PORT
"""
import contextlib
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "dev-server"))
import launch  # noqa: E402

SERVER = launch.SERVER


@contextlib.contextmanager
def dev_server(work, *args, tls=None):
    """Yields the server's base URL; args are further options of `server.py serve`."""
    serve_args = ["--db", os.path.join(work, "dev.db"), "--port", "0", *args]
    if tls is not None:
        serve_args += ["--tls-cert", tls[0], "--tls-key", tls[1]]
    with launch.running(serve_args, os.path.join(work, "port")) as server:
        yield server.url("https" if tls else "http")
