#!/usr/bin/env python3
"""Starts the development server, waits until it listens, and stops it.

    server = launch.start(["--db", db, "--port", "0"], port_file, output=log)
    ... talk to 127.0.0.1:server.port ...
    server.stop()

    with launch.running(["--db", db, "--port", "0"], port_file) as server: ...

From a shell, the server keeps running in the background and its process id is printed:

    pid=$(python3 tools/dev-server/launch.py --port-file F --log L [--deadline 15] -- --db D ...)

The arguments after "--" are those of `server.py serve`; "--port-file F" is added to them. The
server writes its port file once it listens (and once its proxy listens), renamed into place, so
the port is read whole. When the deadline passes or the server exits first, the server is stopped
and LaunchError says which.
"""
import argparse
import contextlib
import os
import subprocess
import sys
import time

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")
DEFAULT_DEADLINE = 15.0


class LaunchError(RuntimeError):
    pass


class Server:
    """A running development server: its process and the port it listens on."""

    def __init__(self, proc, port):
        self.proc = proc
        self.port = port

    def url(self, scheme="http"):
        return "%s://127.0.0.1:%d" % (scheme, self.port)

    def stop(self, timeout=10):
        if self.proc.poll() is None:
            self.proc.terminate()
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def wait_for_port(port_file, proc, deadline=DEFAULT_DEADLINE):
    """The port that proc writes into port_file, once it has; LaunchError when proc exits first or
    the deadline (seconds) passes."""
    end = time.monotonic() + deadline
    while True:
        try:
            with open(port_file) as f:
                text = f.read().strip()
            if text:
                return int(text)
        except FileNotFoundError:
            pass
        if proc.poll() is not None:
            raise LaunchError("the development server exited with status %d before it listened" % proc.returncode)
        if time.monotonic() > end:
            raise LaunchError("the development server wrote no port file within %g seconds" % deadline)
        time.sleep(0.05)


def start(serve_args, port_file, deadline=DEFAULT_DEADLINE, output=subprocess.DEVNULL):
    """Starts `server.py serve --port-file port_file *serve_args` and returns it once it listens.
    output is where the server's stdout and stderr go (a file, or DEVNULL)."""
    # A port file left by an earlier server would name a port nobody serves.
    with contextlib.suppress(FileNotFoundError):
        os.unlink(port_file)
    proc = subprocess.Popen([sys.executable, SERVER, "serve", "--port-file", port_file, *serve_args],
                            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
    try:
        return Server(proc, wait_for_port(port_file, proc, deadline))
    except BaseException:
        Server(proc, 0).stop()
        raise


@contextlib.contextmanager
def running(serve_args, port_file, deadline=DEFAULT_DEADLINE, output=subprocess.DEVNULL):
    """start(), then stop() when the block ends."""
    server = start(serve_args, port_file, deadline, output)
    try:
        yield server
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser(description="Start the development server in the background and print its pid.")
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True, help="the server's output goes here")
    parser.add_argument("--deadline", type=float, default=DEFAULT_DEADLINE, help="seconds to wait for the port file")
    parser.add_argument("serve_args", nargs=argparse.REMAINDER, help="-- then the options of `server.py serve`")
    args = parser.parse_args()
    serve_args = args.serve_args[1:] if args.serve_args[:1] == ["--"] else args.serve_args
    with open(args.log, "ab") as log:
        try:
            server = start(serve_args, args.port_file, args.deadline, log)
        except LaunchError as e:
            log.flush()
            with open(args.log, errors="replace") as f:
                sys.stderr.write(f.read()[-4000:])
            sys.exit(str(e))
    print(server.proc.pid)


if __name__ == "__main__":
    main()
