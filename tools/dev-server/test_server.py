#!/usr/bin/env python3
"""Runs the development server on a free loopback port and talks to it over HTTP."""

import concurrent.futures
import hashlib
import http.client
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "server.py")

INVENTORY = {
    "schema_version": 1,
    "node_label": " lab 1 ",
    "hostname": "host-a",
    "storage": [{"free_bytes": 18446744073709550592, "mount": "/", "total_bytes": 18446744073709551615}],
}


def admin(db, *args):
    return subprocess.run([sys.executable, SERVER, args[0], "--db", db, *args[1:]],
                          capture_output=True, text=True, timeout=30)


class DevServerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.db = os.path.join(self.tmp.name, "dev.sqlite")
        port_file = os.path.join(self.tmp.name, "port")
        self.log = open(os.path.join(self.tmp.name, "log"), "w+")
        self.proc = subprocess.Popen([sys.executable, SERVER, "serve", "--db", self.db, "--port", "0",
                                      "--port-file", port_file], stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 15
        while not os.path.exists(port_file):
            self.assertIsNone(self.proc.poll(), "server exited early")
            self.assertLess(time.monotonic(), deadline, "no port file")
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())

    def tearDown(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.log.close()
        self.tmp.cleanup()

    def request(self, method, path, body=None, token=None, raw=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        headers = {}
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
        if data is not None:
            headers["Content-Type"] = "application/json"
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        conn.request(method, path, body=data, headers=headers)
        answer = conn.getresponse()
        payload = answer.read()
        conn.close()
        return answer.status, json.loads(payload)

    def enroll(self, **extra):
        status, answer = self.request("POST", "/api/backend/worker-nodes/enroll", {"inventory": INVENTORY, **extra})
        self.assertEqual(status, 200, answer)
        return answer

    def node_row(self, node_id):
        with sqlite3.connect(self.db) as conn:
            conn.row_factory = sqlite3.Row
            return conn.execute("SELECT * FROM nodes WHERE node_id = ?", (node_id,)).fetchone()

    def test_open_enrollment_then_authorised_endpoints(self):
        answer = self.enroll()
        self.assertRegex(answer["node_id"], r"^node-[0-9a-f]{12}$")
        self.assertEqual({k: v for k, v in answer.items() if k not in ("node_id", "token")},
                         {"uploads_enabled": True, "inventory_interval_minutes": 60, "heartbeat_interval_minutes": 5})
        token = answer["token"]
        self.assertNotEqual(self.enroll()["token"], token)

        row = self.node_row(answer["node_id"])
        self.assertEqual((row["label"], row["hostname"]), (" lab 1 ", "host-a"))
        self.assertEqual(row["token_sha256"], hashlib.sha256(token.encode()).hexdigest())
        with open(self.db, "rb") as f:
            self.assertNotIn(token.encode(), f.read())

        status, policy = self.request("GET", "/api/backend/worker-nodes/config", token=token)
        self.assertEqual((status, policy), (200, {
            "node_id": answer["node_id"], "uploads_enabled": True, "inventory_interval_minutes": 60,
            "heartbeat_interval_minutes": 5, "collection_parallelism": 2}))

        big = 2**64 - 1
        self.assertEqual(self.request("POST", "/api/backend/worker-nodes/heartbeat",
                                      {"free_bytes": big, "status": "idle"}, token=token), (200, {"ok": True}))
        new_inventory = dict(INVENTORY, hostname="host-b")
        self.assertEqual(self.request("POST", "/api/backend/worker-nodes/inventory", new_inventory, token=token),
                         (200, {"ok": True}))
        row = self.node_row(answer["node_id"])
        self.assertEqual((row["last_free_bytes"], row["last_status"]), (str(big), "idle"))
        self.assertIsNotNone(row["last_heartbeat_at"])
        self.assertEqual(json.loads(row["inventory_json"]), new_inventory)  # big integers exact

        self.assertEqual(self.request("POST", "/api/backend/worker-nodes/collection/claim", token=token),
                         (200, {"available": False}))

        with open(self.log.name) as f:
            log = f.read()
        self.assertIn("POST /api/backend/worker-nodes/heartbeat 200 node %s" % answer["node_id"], log)

    def test_enrollment_codes(self):
        self.assertEqual(admin(self.db, "add-code", "perm-1").returncode, 0)
        for body in ({"inventory": INVENTORY}, {"code": "wrong", "inventory": INVENTORY},
                     {"code": 7, "inventory": INVENTORY}):
            self.assertEqual(self.request("POST", "/api/backend/worker-nodes/enroll", body),
                             (403, {"detail": "Invalid enrollment code"}), body)
        first = self.enroll(code="perm-1")
        second = self.enroll(code="perm-1")  # permanent codes are reusable
        self.assertNotEqual(first["node_id"], second["node_id"])

    def test_authorisation_failures(self):
        answer = self.enroll()
        token = answer["token"]
        for path, method in (("/api/backend/worker-nodes/config", "GET"),
                             ("/api/backend/worker-nodes/heartbeat", "POST"),
                             ("/api/backend/worker-nodes/inventory", "POST"),
                             ("/api/backend/worker-nodes/collection/claim", "POST")):
            with self.subTest(path=path):
                self.assertEqual(self.request(method, path, {}), (401, {"detail": "Invalid token"}))
                self.assertEqual(self.request(method, path, {}, token="nope"), (401, {"detail": "Invalid token"}))

        result = admin(self.db, "set-policy", answer["node_id"], "--disabled", "true")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.request("GET", "/api/backend/worker-nodes/config", token=token),
                         (403, {"detail": "Node disabled"}))
        self.assertEqual(admin(self.db, "set-policy", "node-missing", "--disabled", "true").returncode, 1)

    def test_policy_changes_and_show(self):
        answer = self.enroll()
        result = admin(self.db, "set-policy", answer["node_id"], "--uploads-enabled", "false",
                       "--inventory-interval", "0", "--heartbeat-interval", "0", "--parallelism", "20")
        self.assertEqual(result.returncode, 0, result.stderr)
        status, policy = self.request("GET", "/api/backend/worker-nodes/config", token=answer["token"])
        self.assertEqual(policy, {"node_id": answer["node_id"], "uploads_enabled": False,
                                  "inventory_interval_minutes": 0, "heartbeat_interval_minutes": 0,
                                  "collection_parallelism": 20})
        self.request("POST", "/api/backend/worker-nodes/heartbeat", {"free_bytes": 4096, "status": "idle"},
                     token=answer["token"])
        shown = admin(self.db, "show").stdout
        self.assertIn(answer["node_id"] + ' label=" lab 1 " hostname="host-a"', shown)
        self.assertIn("uploads_enabled=false inventory_interval=0m heartbeat_interval=0m parallelism=20", shown)
        self.assertRegex(shown, r"last heartbeat: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC free_bytes=4096 status=idle")

    def test_concurrent_requests(self):
        # Up to eight collection slots of one node claim at the same time, next to heartbeats.
        token = self.enroll()["token"]
        calls = [("POST", "/api/backend/worker-nodes/collection/claim", None)] * 8 + \
                [("POST", "/api/backend/worker-nodes/heartbeat", {"free_bytes": 1, "status": "idle"})] * 8
        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            results = list(pool.map(lambda c: self.request(c[0], c[1], c[2], token=token), calls))
        self.assertEqual([status for status, _ in results], [200] * 16)

    def test_rejected_requests(self):
        token = self.enroll()["token"]
        cases = [
            ("GET", "/downloads/worker-node-update.json", None, None, 404, "Not Found"),
            ("GET", "/nowhere", None, None, 404, "Not Found"),
            ("GET", "/api/backend/worker-nodes/enroll", None, None, 405, "Method Not Allowed"),
            ("POST", "/api/backend/worker-nodes/enroll", None, b"{not json", 400, "Invalid JSON body"),
            ("POST", "/api/backend/worker-nodes/enroll", None, b"[]", 400, "Request body must be a JSON object"),
            ("POST", "/api/backend/worker-nodes/enroll", None, b"{}", 400, "Missing inventory"),
            ("POST", "/api/backend/worker-nodes/heartbeat", token, b'{"free_bytes":-1}', 400,
             "free_bytes must be a non-negative integer"),
            ("POST", "/api/backend/worker-nodes/collection/t1/complete", token, b"{}", 404, "Task not found"),
            ("POST", "/api/backend/worker-nodes/enroll", None, b" " * ((4 << 20) + 1), 413, "Request body too large"),
        ]
        for method, path, tok, raw, status, detail in cases:
            with self.subTest(path=path, status=status):
                self.assertEqual(self.request(method, path, token=tok, raw=raw), (status, {"detail": detail}))


if __name__ == "__main__":
    unittest.main()
