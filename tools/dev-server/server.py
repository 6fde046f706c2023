#!/usr/bin/env python3
"""Development Sarnik server: node enrollment, policy, heartbeat, inventory and harvest tasks.

    server.py serve --db dev.sqlite [--host 127.0.0.1] [--port 0] [--port-file FILE]
                    [--tls-cert cert.pem --tls-key key.pem]
                    [--proxy-port 0 --ca-file ca.pem [--proxy-port-file FILE] [--pages DIR]]
    server.py add-code --db dev.sqlite CODE
    server.py set-policy --db dev.sqlite NODE_ID --heartbeat-interval 0 --inventory-interval 0
    server.py add-task --db dev.sqlite --source openalex --filter F --per-page 25
    server.py tasks --db dev.sqlite
    server.py show --db dev.sqlite
    server.py publish --releases DIR [--version V] BINARY   (serve with --releases DIR)
    server.py revoke | delete-node --db dev.sqlite NODE_ID; list-codes; remove-code CODE (admin.py)

Standard library only. Tokens are stored as SHA-256 hashes; inventories are stored as JSON
text, which keeps 64-bit integers exact.
"""

import argparse
import contextlib
import datetime
import hashlib
import http.server
import json
import os
import secrets
import signal
import sqlite3
import ssl
import sys
import time

import admin
import harvest
import proxy
import releases
from common import ApiError, write_atomically

MAX_BODY_BYTES = 4 << 20  # inventories and heartbeats are a few KiB; anything near this is abuse
MAX_DRAIN_BYTES = 64 << 20  # oversized bodies up to this size are read and dropped before the 413

DEFAULT_POLICY = {
    "uploads_enabled": True,
    "inventory_interval_minutes": 60,
    "heartbeat_interval_minutes": 5,
    "collection_parallelism": 2,
}

SCHEMA = """
CREATE TABLE IF NOT EXISTS enrollment_codes (
  code TEXT PRIMARY KEY,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS nodes (
  node_id TEXT PRIMARY KEY,
  token_sha256 TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL DEFAULT '',
  hostname TEXT NOT NULL DEFAULT '',
  enrolled_at INTEGER NOT NULL,
  uploads_enabled INTEGER NOT NULL DEFAULT 1,
  inventory_interval_minutes INTEGER NOT NULL DEFAULT 60,
  heartbeat_interval_minutes INTEGER NOT NULL DEFAULT 5,
  collection_parallelism INTEGER NOT NULL DEFAULT 2,
  disabled INTEGER NOT NULL DEFAULT 0,
  inventory_json TEXT,
  last_inventory_at INTEGER,
  last_heartbeat_at INTEGER,
  last_free_bytes TEXT,  -- text: free space is unsigned 64-bit, beyond SQLite's INTEGER
  last_status TEXT
);
"""


@contextlib.contextmanager
def connect(path):
    """One connection per request or command: committed on success, rolled back on error, closed."""
    conn = sqlite3.connect(path, timeout=30)
    try:
        # Write-ahead log: claims and reports go on while another slot's page of several MiB
        # is being read and stored.
        conn.execute("PRAGMA journal_mode=WAL")
        conn.row_factory = sqlite3.Row
        conn.executescript(SCHEMA + harvest.SCHEMA + admin.SCHEMA)
        with conn:
            yield conn
    finally:
        conn.close()


def token_hash(token):
    return hashlib.sha256(token.encode("utf-8")).hexdigest()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, so the node's connection pool is exercised
    # Headers and body go out in separate writes; with Nagle's algorithm the body would wait for
    # the client's delayed acknowledgement (40 ms) on a kept-alive connection.
    disable_nagle_algorithm = True
    server_version = "SarnikDevServer/1"
    db_path = ""
    releases_dir = None  # the update manifest and release files, when published

    # Routes: (method, path) -> handler name. Collection task reports match by prefix below.
    ROUTES = {
        ("POST", "/api/backend/worker-nodes/enroll"): "enroll",
        ("GET", "/api/backend/worker-nodes/config"): "config",
        ("POST", "/api/backend/worker-nodes/heartbeat"): "heartbeat",
        ("POST", "/api/backend/worker-nodes/inventory"): "inventory",
        ("POST", "/api/backend/worker-nodes/collection/claim"): "claim",
    }

    def log_message(self, format, *args):  # noqa: A002 - the base class's signature
        pass  # one line per request is printed by dispatch instead

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def do_PATCH(self):
        self.dispatch("PATCH")

    def dispatch(self, method):
        path = self.path.split("?", 1)[0]
        if releases.wants(method, path, self.releases_dir):
            status, note = releases.answer(self, self.releases_dir, path)
            print("%s %s %d %s" % (method, path, status, note), flush=True)
            return
        note = ""
        try:
            report = harvest.report_route(method, path)
            body = self.read_body(MAX_BODY_BYTES if report is None else harvest.MAX_REPORT_BYTES)
            name = self.ROUTES.get((method, path))
            if report is not None:
                with connect(self.db_path) as conn:
                    status, answer, note = self.handle_task_report(conn, body, *report)
            elif name is None:
                status, answer, note = self.unrouted(method, path)
            else:
                with connect(self.db_path) as conn:
                    status, answer, note = getattr(self, "handle_" + name)(conn, body)
        except ApiError as err:
            status, answer, note = err.status, {"detail": err.detail}, err.note
        except Exception as err:  # a bug must not kill the connection silently
            status, answer, note = 500, {"detail": "Internal Server Error"}, "error: %r" % (err,)
        self.send_json(status, answer)
        print("%s %s %d %s" % (method, path, status, note), flush=True)

    def unrouted(self, method, path):
        if path == "/downloads/worker-node-update.json":
            return 404, {"detail": "Not Found"}, "no update published"
        if any(p == path for (_, p) in self.ROUTES):
            raise ApiError(405, "Method Not Allowed")
        raise ApiError(404, "Not Found")

    def read_body(self, limit):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            return self.read_chunked(limit)
        length_text = self.headers.get("Content-Length")
        if length_text is None:
            return b""
        try:
            length = int(length_text)
        except ValueError:
            self.close_connection = True
            raise ApiError(400, "Invalid Content-Length") from None
        if length < 0:
            self.close_connection = True
            raise ApiError(400, "Invalid Content-Length")
        if length > limit:
            # Read a moderately oversized body away so that the client, still sending, receives
            # the answer instead of a reset; the connection is closed after the answer anyway.
            self.close_connection = True
            if length <= MAX_DRAIN_BYTES:
                while length > 0:
                    chunk = self.rfile.read(min(length, 1 << 16))
                    if not chunk:
                        break
                    length -= len(chunk)
            raise ApiError(413, "Request body too large")
        return self.rfile.read(length)

    def read_chunked(self, limit):
        data = bytearray()
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";", 1)[0].strip(), 16)
            except ValueError:
                self.close_connection = True
                raise ApiError(400, "Invalid chunked body") from None
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass  # trailers
                return bytes(data)
            if len(data) + size > limit:
                self.close_connection = True
                raise ApiError(413, "Request body too large")
            data += self.rfile.read(size)
            self.rfile.readline(1024)

    def send_json(self, status, answer):
        payload = json.dumps(answer, separators=(",", ":")).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)

    @staticmethod
    def json_object(body):
        try:
            value = json.loads(body.decode("utf-8")) if body else None
        except (UnicodeDecodeError, ValueError):
            raise ApiError(400, "Invalid JSON body") from None
        if not isinstance(value, dict):
            raise ApiError(400, "Request body must be a JSON object")
        return value

    def authorised_node(self, conn):
        scheme, _, token = self.headers.get("Authorization", "").partition(" ")
        token = token.strip()
        if scheme.lower() != "bearer" or not token:
            raise ApiError(401, "Invalid token", "no bearer token")
        node = conn.execute("SELECT * FROM nodes WHERE token_sha256 = ?", (token_hash(token),)).fetchone()
        if node is None:
            raise ApiError(401, "Invalid token", "unknown token")
        admin.note_contact(conn, node["node_id"])
        if node["disabled"]:
            raise ApiError(403, "Node disabled", "node %s disabled" % node["node_id"])
        return node

    # Endpoint handlers: each returns (status, answer, note).

    def handle_enroll(self, conn, body):
        request = self.json_object(body)
        inventory = request.get("inventory")
        if not isinstance(inventory, dict):
            raise ApiError(400, "Missing inventory")
        code = request.get("code")
        has_codes = conn.execute("SELECT 1 FROM enrollment_codes LIMIT 1").fetchone() is not None
        if has_codes:
            known = isinstance(code, str) and conn.execute(
                "SELECT 1 FROM enrollment_codes WHERE code = ?", (code,)).fetchone() is not None
            if not known:
                raise ApiError(403, "Invalid enrollment code", "rejected enrollment code")
        node_id = "node-" + secrets.token_hex(6)
        token = secrets.token_urlsafe(32)
        label = inventory.get("node_label")
        hostname = inventory.get("hostname")
        conn.execute(
            "INSERT INTO nodes (node_id, token_sha256, label, hostname, enrolled_at, uploads_enabled,"
            " inventory_interval_minutes, heartbeat_interval_minutes, collection_parallelism,"
            " inventory_json, last_inventory_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            (node_id, token_hash(token), label if isinstance(label, str) else "",
             hostname if isinstance(hostname, str) else "", int(time.time()),
             int(DEFAULT_POLICY["uploads_enabled"]), DEFAULT_POLICY["inventory_interval_minutes"],
             DEFAULT_POLICY["heartbeat_interval_minutes"], DEFAULT_POLICY["collection_parallelism"],
             json.dumps(inventory, separators=(",", ":")), int(time.time())))
        node = conn.execute("SELECT * FROM nodes WHERE node_id = ?", (node_id,)).fetchone()
        answer = {
            "node_id": node_id,
            "token": token,
            "uploads_enabled": bool(node["uploads_enabled"]),
            "inventory_interval_minutes": node["inventory_interval_minutes"],
            "heartbeat_interval_minutes": node["heartbeat_interval_minutes"],
        }
        note = "node %s enrolled%s" % (node_id, " with code" if has_codes else "")
        return 200, answer, note

    def handle_config(self, conn, body):
        node = self.authorised_node(conn)
        answer = {
            "node_id": node["node_id"],
            "uploads_enabled": bool(node["uploads_enabled"]),
            "inventory_interval_minutes": node["inventory_interval_minutes"],
            "heartbeat_interval_minutes": node["heartbeat_interval_minutes"],
            "collection_parallelism": node["collection_parallelism"],
        }
        return 200, answer, "node %s" % node["node_id"]

    def handle_heartbeat(self, conn, body):
        node = self.authorised_node(conn)
        request = self.json_object(body)
        free = request.get("free_bytes", 0)
        status = request.get("status", "")
        if isinstance(free, bool) or not isinstance(free, int) or free < 0:
            raise ApiError(400, "free_bytes must be a non-negative integer")
        if not isinstance(status, str):
            raise ApiError(400, "status must be a string")
        conn.execute(
            "UPDATE nodes SET last_heartbeat_at = ?, last_free_bytes = ?, last_status = ? WHERE node_id = ?",
            (int(time.time()), str(free), status, node["node_id"]))
        return 200, {"ok": True}, "node %s free_bytes=%d status=%s" % (node["node_id"], free, status)

    def handle_inventory(self, conn, body):
        node = self.authorised_node(conn)
        inventory = self.json_object(body)
        conn.execute(
            "UPDATE nodes SET inventory_json = ?, last_inventory_at = ? WHERE node_id = ?",
            (json.dumps(inventory, separators=(",", ":")), int(time.time()), node["node_id"]))
        return 200, {"ok": True}, "node %s inventory stored" % node["node_id"]

    def handle_claim(self, conn, body):
        node = self.authorised_node(conn)
        answer, note = harvest.claim(conn, node)
        return 200, answer, note

    def handle_task_report(self, conn, body, task_id, kind):
        node = self.authorised_node(conn)
        if kind == "complete":
            answer, note = harvest.complete(conn, node, task_id, body)
        else:
            answer, note = harvest.fail(conn, node, task_id, self.json_object(body))
        return 200, answer, note


def write_port_file(path, port):
    # Renamed into place, so a waiting script never reads half a number.
    write_atomically(path, b"%d\n" % port, 0o600)


def cmd_serve(args):
    if bool(args.tls_cert) != bool(args.tls_key):
        sys.exit("serve: --tls-cert and --tls-key go together")
    with connect(args.db):
        pass  # create the schema before the first request
    handler = type("BoundHandler", (Handler,), {"db_path": args.db, "releases_dir": args.releases})
    server = http.server.ThreadingHTTPServer((args.host, args.port), handler, bind_and_activate=False)
    server.daemon_threads = True
    # Eight slots of several nodes may connect at once; the default backlog of 5 is too short.
    server.request_queue_size = 64
    try:
        server.server_bind()
        server.server_activate()
    except BaseException:
        server.server_close()
        raise
    port = server.server_address[1]
    scheme = "http"
    if args.tls_cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.tls_cert, args.tls_key)
        # The handshake happens on the first read in the request's own thread, so one slow
        # client never holds up the accept loop.
        server.socket = tls.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        scheme = "https"
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    sources = None
    try:
        # The proxy listens before the port file appears, so a script that waits for the
        # port file finds both servers ready.
        sources = proxy.start_from_args(args, write_port_file)
        if args.port_file:
            write_port_file(args.port_file, port)
        print("Serving on %s://%s:%d (database %s)" % (scheme, args.host, port, args.db), flush=True)
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        if sources is not None:
            sources.close()
    return 0


def parse_bool(text):
    lowered = text.lower()
    if lowered in ("true", "1", "yes"):
        return True
    if lowered in ("false", "0", "no"):
        return False
    raise argparse.ArgumentTypeError("expected true or false, got %r" % text)


def cmd_set_policy(args):
    changes = {}
    if args.uploads_enabled is not None:
        changes["uploads_enabled"] = int(args.uploads_enabled)
    if args.inventory_interval is not None:
        changes["inventory_interval_minutes"] = args.inventory_interval
    if args.heartbeat_interval is not None:
        changes["heartbeat_interval_minutes"] = args.heartbeat_interval
    if args.parallelism is not None:
        changes["collection_parallelism"] = args.parallelism
    if args.disabled is not None:
        changes["disabled"] = int(args.disabled)
    with connect(args.db) as conn:
        if conn.execute("SELECT 1 FROM nodes WHERE node_id = ?", (args.node_id,)).fetchone() is None:
            print("set-policy: no node %s" % args.node_id, file=sys.stderr)
            return 1
        if changes:
            assignments = ", ".join("%s = ?" % column for column in changes)
            conn.execute("UPDATE nodes SET %s WHERE node_id = ?" % assignments,
                         (*changes.values(), args.node_id))
    print("Policy of %s updated: %s" % (args.node_id, ", ".join(
        "%s=%s" % item for item in changes.items()) or "no changes"))
    return 0


def cmd_add_code(args):
    if not args.code.strip():
        print("add-code: the code must not be empty", file=sys.stderr)
        return 1
    with connect(args.db) as conn:
        conn.execute("INSERT OR IGNORE INTO enrollment_codes (code, created_at) VALUES (?, ?)",
                     (args.code, int(time.time())))
    print("Enrollment code added")
    return 0


def format_time(stamp):
    if stamp is None:
        return "never"
    return datetime.datetime.fromtimestamp(stamp, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


def cmd_show(args):
    with connect(args.db) as conn:
        codes = conn.execute("SELECT COUNT(*) FROM enrollment_codes").fetchone()[0]
        nodes = conn.execute("SELECT * FROM nodes ORDER BY enrolled_at, node_id").fetchall()
    print("Enrollment: %s" % ("%d code(s) required" % codes if codes else "open (no codes)"))
    print("Nodes: %d" % len(nodes))
    with connect(args.db) as conn:
        for line in admin.repeated_enrollment_lines(conn):
            print(line)
    for n in nodes:
        print("%s label=%s hostname=%s enrolled=%s" % (
            n["node_id"], json.dumps(n["label"]), json.dumps(n["hostname"]), format_time(n["enrolled_at"])))
        print("  policy: uploads_enabled=%s inventory_interval=%dm heartbeat_interval=%dm parallelism=%d disabled=%s"
              % (str(bool(n["uploads_enabled"])).lower(), n["inventory_interval_minutes"],
                 n["heartbeat_interval_minutes"], n["collection_parallelism"], str(bool(n["disabled"])).lower()))
        heartbeat = format_time(n["last_heartbeat_at"])
        if n["last_heartbeat_at"] is not None:
            heartbeat += " free_bytes=%s status=%s" % (n["last_free_bytes"], n["last_status"])
        print("  last heartbeat: %s" % heartbeat)
        inventory = format_time(n["last_inventory_at"])
        if n["inventory_json"]:
            inventory += " (%d bytes)" % len(n["inventory_json"])
        print("  last inventory: %s" % inventory)
        with connect(args.db) as conn:
            for line in admin.node_lines(conn, n, format_time):
                print(line)
    with connect(args.db) as conn:
        harvest.print_harvest(conn, sys.stdout, format_time)
    return 0


def cmd_add_task(args):
    try:
        with connect(args.db) as conn:
            task_id = harvest.add_task(conn, harvest.task_fields(args))
    except ValueError as err:
        print("add-task: %s" % err, file=sys.stderr)
        return 1
    print("Task %s added" % task_id)
    return 0


def cmd_tasks(args):
    with connect(args.db) as conn:
        harvest.print_tasks(conn, sys.stdout)
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description="Development Sarnik server")
    sub = parser.add_subparsers(dest="command", required=True)

    serve = sub.add_parser("serve", help="answer the node endpoints over HTTP")
    serve.add_argument("--db", required=True)
    serve.add_argument("--host", default="127.0.0.1")
    serve.add_argument("--port", type=int, default=0)
    serve.add_argument("--port-file")
    serve.add_argument("--tls-cert", help="serve HTTPS with this certificate (PEM, chain after the leaf)")
    serve.add_argument("--tls-key", help="the certificate's private key (PEM)")
    proxy.add_arguments(serve)
    releases.add_arguments(serve)
    serve.set_defaults(run=cmd_serve)

    policy = sub.add_parser("set-policy", help="change a node's policy")
    policy.add_argument("--db", required=True)
    policy.add_argument("node_id")
    policy.add_argument("--uploads-enabled", type=parse_bool)
    policy.add_argument("--inventory-interval", type=int)
    policy.add_argument("--heartbeat-interval", type=int)
    policy.add_argument("--parallelism", type=int)
    policy.add_argument("--disabled", type=parse_bool)
    policy.set_defaults(run=cmd_set_policy)

    code = sub.add_parser("add-code", help="add a permanent enrollment code")
    code.add_argument("--db", required=True)
    code.add_argument("code")
    code.set_defaults(run=cmd_add_code)

    show = sub.add_parser("show", help="list nodes with policy and last uploads, and the harvest state")
    show.add_argument("--db", required=True)
    show.set_defaults(run=cmd_show)

    add_task = sub.add_parser("add-task", help="add a harvest task")
    add_task.add_argument("--db", required=True)
    harvest.add_arguments(add_task)
    add_task.set_defaults(run=cmd_add_task)

    tasks = sub.add_parser("tasks", help="list the harvest tasks, one line each")
    tasks.add_argument("--db", required=True)
    tasks.set_defaults(run=cmd_tasks)

    releases.add_publish_command(sub)
    admin.add_commands(sub, connect)

    args = parser.parse_args(argv)
    return args.run(args)


if __name__ == "__main__":
    sys.exit(main())
