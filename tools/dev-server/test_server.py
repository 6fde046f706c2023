#!/usr/bin/env python3
"""Runs the development server on a free loopback port and talks to it over HTTP."""

import base64
import concurrent.futures
import hashlib
import http.client
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import ssl
import time
import unittest
import urllib.parse
from xml.etree import ElementTree

import launch

SERVER = launch.SERVER
RELEASE_KEYS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                            "tests", "fixtures", "release-keys")  # test-only

INVENTORY = {
    "schema_version": 1,
    "node_label": " lab 1 ",
    "hostname": "host-a",
    "storage": [{"free_bytes": 18446744073709550592, "mount": "/", "total_bytes": 18446744073709551615}],
}


def admin(db, *args):
    return subprocess.run([sys.executable, SERVER, args[0], "--db", db, *args[1:]],
                          capture_output=True, text=True, timeout=30)


class ServerCase(unittest.TestCase):
    """Starts a fresh server with its own database for every test."""

    def serve_args(self):
        return []

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.db = os.path.join(self.tmp.name, "dev.sqlite")
        self.log = open(os.path.join(self.tmp.name, "log"), "w+")
        self.server = launch.start(["--db", self.db, "--port", "0", *self.serve_args()],
                                   os.path.join(self.tmp.name, "port"), output=self.log)
        self.port = self.server.port

    def tearDown(self):
        self.server.stop()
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


class DevServerTest(ServerCase):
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


CLAIM = "/api/backend/worker-nodes/collection/claim"


def report_path(task_id, kind):
    # The node's encoding: one path segment, every byte but ASCII letters, digits and -._~ as %XX.
    return "/api/backend/worker-nodes/collection/%s/%s" % (urllib.parse.quote(task_id, safe="-._~"), kind)


class HarvestTest(ServerCase):
    def add_task(self, *args):
        result = admin(self.db, "add-task", *args)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.split()[1]  # "Task <id> added"

    def enrolled(self, parallelism=8):
        node = self.enroll()
        result = admin(self.db, "set-policy", node["node_id"], "--parallelism", str(parallelism))
        self.assertEqual(result.returncode, 0, result.stderr)
        return node["node_id"], node["token"]

    def claim(self, token):
        status, answer = self.request("POST", CLAIM, token=token)
        self.assertEqual(status, 200, answer)
        return answer

    def test_tasks_from_the_command_line_advance_to_the_end(self):
        first = self.add_task("--source", "openalex", "--label", "Graphene", "--query", "graphene",
                              "--filter", "from_publication_date:2020-01-01", "--per-page", "2",
                              "--mailto", "dev@example.org", "--api-key", "k-123")
        second = self.add_task("--source", "arxiv", "--filter", "cat:cs.AI", "--per-page", "2")
        self.assertEqual((first, second), ("openalex-1", "arxiv-1"))
        self.assertEqual(admin(self.db, "add-task", "--source", "OpenAlex").returncode, 2)  # not one of the five
        self.assertEqual(admin(self.db, "add-task", "--source", "arxiv", "--id", "arxiv-1").returncode, 1)
        node_id, token = self.enrolled()

        self.assertEqual(self.claim(token), {
            "available": True, "task_id": "openalex-1", "source": "openalex", "task_label": "Graphene",
            "query": "graphene", "filter": "from_publication_date:2020-01-01", "cursor": "*", "per_page": 2,
            "openalex_mailto": "dev@example.org", "openalex_api_key": "k-123", "openalex_account_slot": 0})
        arxiv = self.claim(token)
        self.assertEqual((arxiv["task_id"], arxiv["source"], arxiv["cursor"], arxiv["query"]), ("arxiv-1", "arxiv", "0", ""))
        self.assertEqual(self.claim(token), {"available": False})  # both are leased

        # The node's own bytes are kept: records with escapes, no re-encoding.
        report = b'{"next_cursor":"c2","results":[{"id":"W1","title":"a \\u003c b"},{"id":"W2"}]}'
        self.assertEqual(self.request("POST", report_path("openalex-1", "complete"), token=token, raw=report),
                         (200, {"works_processed": 2}))
        self.assertEqual(self.request("POST", report_path("arxiv-1", "complete"), token=token,
                                      body={"next_cursor": "", "results": [{"id": "x"}]}), (200, {"works_processed": 1}))
        again = self.claim(token)
        self.assertEqual((again["task_id"], again["cursor"]), ("openalex-1", "c2"))  # arXiv is finished
        self.assertEqual(self.request("POST", report_path("openalex-1", "complete"), token=token,
                                      body={"next_cursor": "", "results": []}), (200, {"works_processed": 0}))
        self.assertEqual(self.claim(token), {"available": False})

        with sqlite3.connect(self.db) as conn:
            pages = conn.execute("SELECT task_id, cursor, next_cursor, works, report FROM pages ORDER BY id").fetchall()
        self.assertEqual(pages, [("openalex-1", "*", "c2", 2, report),
                                 ("arxiv-1", "0", "", 1, b'{"next_cursor": "", "results": [{"id": "x"}]}'),
                                 ("openalex-1", "c2", "", 0, b'{"next_cursor": "", "results": []}')])
        shown = admin(self.db, "show").stdout
        self.assertIn("Harvest: 2 task(s), 2 finished", shown)
        self.assertIn('"openalex-1" source=openalex label="Graphene" finished', shown)
        self.assertIn("  pages=2 works=2 failures=0", shown)
        self.assertIn('"openalex-1" cursor="*" next="c2" works=2 by ' + node_id, shown)
        listed = admin(self.db, "tasks").stdout.splitlines()
        self.assertEqual([line.split("\t")[0] for line in listed], ["openalex-1", "arxiv-1"])

    def test_claims_honour_the_policy_and_the_lease(self):
        for source in ("openalex", "crossref", "datacite"):
            self.add_task("--source", source)
        node_id, token = self.enrolled(parallelism=2)
        held = [self.claim(token)["task_id"], self.claim(token)["task_id"]]
        self.assertEqual(held, ["openalex-1", "crossref-1"])
        self.assertEqual(self.claim(token), {"available": False})  # parallelism 2 reached
        self.request("POST", report_path("openalex-1", "fail"), token=token, body={"error": "boom"})
        with sqlite3.connect(self.db) as conn:
            conn.execute("UPDATE tasks SET not_before = NULL")
        self.assertEqual(self.claim(token)["task_id"], "datacite-1")  # least recently claimed first

        other_id, other = self.enrolled(parallelism=0)  # below one means one slot
        self.assertEqual(self.claim(other)["task_id"], "openalex-1")
        self.assertEqual(self.claim(other), {"available": False})
        # An expired lease passes to the next claim; the late report of the first holder is refused.
        with sqlite3.connect(self.db) as conn:
            conn.execute("UPDATE tasks SET lease_until = 0 WHERE task_id = 'crossref-1'")
        self.assertEqual(admin(self.db, "set-policy", other_id, "--parallelism", "3").returncode, 0)
        self.assertEqual(self.claim(other)["task_id"], "crossref-1")
        self.assertEqual(self.request("POST", report_path("crossref-1", "complete"), token=token,
                                      body={"next_cursor": "n", "results": []}),
                         (409, {"detail": "Task not claimed by this node"}))

        self.assertEqual(admin(self.db, "set-policy", other_id, "--uploads-enabled", "false").returncode, 0)
        self.add_task("--source", "europepmc")
        self.assertEqual(self.claim(other), {"available": False})

    def test_concurrent_claims_lease_each_task_once(self):
        for _ in range(8):
            self.add_task("--source", "crossref")
        _, token = self.enrolled(parallelism=8)
        other = self.enrolled(parallelism=8)[1]
        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            answers = list(pool.map(self.claim, [token] * 8 + [other] * 8))
        ids = [a["task_id"] for a in answers if a["available"]]
        self.assertEqual(sorted(ids), sorted("crossref-%d" % n for n in range(1, 9)))

    def test_reports_reach_their_task_whatever_its_id(self):
        node_id, token = self.enrolled()
        ids = ["a/b", "x?y=1", "../../config", "", "r\u00e9sum\u00e9 1", "100%", "abc-123"]
        for task_id in ids:
            self.add_task("--source", "datacite", "--id", task_id)
        claimed = [self.claim(token)["task_id"] for _ in ids]
        self.assertEqual(claimed, ids)
        for n, task_id in enumerate(ids):
            with self.subTest(task_id=task_id):
                kind = "fail" if n % 2 else "complete"
                body = {"error": "e%d" % n} if kind == "fail" else {"next_cursor": "", "results": [n]}
                self.assertEqual(self.request("POST", report_path(task_id, kind), token=token, body=body)[0], 200)
        self.assertEqual(report_path("", "fail"), "/api/backend/worker-nodes/collection//fail")
        with sqlite3.connect(self.db) as conn:
            stored = dict(conn.execute("SELECT task_id, works FROM pages").fetchall())
            failed = dict(conn.execute("SELECT task_id, error FROM failures").fetchall())
        self.assertEqual(stored, {"a/b": 1, "../../config": 1, "r\u00e9sum\u00e9 1": 1, "abc-123": 1})
        self.assertEqual(failed, {"x?y=1": "e1", "": "e3", "100%": "e5"})
        # A raw "/" splits the segment: that is no report path at all.
        self.assertEqual(self.request("POST", "/api/backend/worker-nodes/collection/a/b/fail", token=token,
                                      body={"error": "e"}), (404, {"detail": "Not Found"}))

    def test_failures_and_refused_reports(self):
        self.add_task("--source", "europepmc", "--per-page", "3")
        self.add_task("--source", "crossref", "--cursor", "abc")
        node_id, token = self.enrolled()
        self.claim(token)
        self.assertEqual(self.request("POST", report_path("europepmc-1", "fail"), token=token,
                                      body={"error": "europepmc returned 503 Service Unavailable"}), (200, {"ok": True}))
        self.assertEqual(self.claim(token)["task_id"], "crossref-1")
        self.assertEqual(self.claim(token), {"available": False})  # the failed task waits a minute
        self.assertIn("open, retried in", admin(self.db, "tasks").stdout)
        with sqlite3.connect(self.db) as conn:
            conn.execute("UPDATE tasks SET not_before = not_before - 60")
        retry = self.claim(token)
        self.assertEqual((retry["task_id"], retry["cursor"]), ("europepmc-1", "*"))  # same page again

        path = report_path("crossref-1", "complete")
        cases = [
            (path, None, b'{"next_cursor":"","results":[]}', 401, "Invalid token"),
            (path, token, b'{"next_cursor":5,"results":[]}', 400, "next_cursor must be a string"),
            (path, token, b'[]', 400, "next_cursor must be a string"),
            (path, token, b'{"next_cursor":"","results":{"a":1}}', 400, "results must be an array or null"),
            (path, token, b'{"next_cursor":"","results":[1,}', 400, "Invalid JSON body"),
            (path, token, b'{"next_cursor":"\xff","results":[]}', 400, "Invalid JSON body"),
            (report_path("crossref-1", "fail"), token, b'{"error":null}', 400, "error must be a string"),
            (report_path("nope", "complete"), token, b'{"next_cursor":"","results":[]}', 404, "Task not found"),
        ]
        for p, tok, raw, status, detail in cases:
            with self.subTest(raw=raw):
                self.assertEqual(self.request("POST", p, token=tok, raw=raw), (status, {"detail": detail}))

        # Crossref answers after its last page with no items and still a next cursor: that ends it too.
        self.assertEqual(self.request("POST", path, token=token, body={"next_cursor": "more", "results": None}),
                         (200, {"works_processed": 0}))
        shown = admin(self.db, "show").stdout
        self.assertIn('"crossref-1" cursor="abc" next="more" works=0 (results null) by ' + node_id, shown)
        self.assertIn('"crossref-1" source=crossref label="" finished', shown)
        self.assertIn('"europepmc-1" cursor="*" by %s: europepmc returned 503 Service Unavailable' % node_id, shown)
        self.assertIn("  pages=0 works=0 failures=1\n  last error: europepmc returned 503", shown)


SOURCE_PAGES = os.path.join(os.path.dirname(SERVER), "pages")


class TlsServeTest(ServerCase):
    """The node endpoints over HTTPS with a given certificate."""

    def serve_args(self):
        self.cert = os.path.join(self.tmp.name, "cert.pem")
        key = os.path.join(self.tmp.name, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", self.cert], check=True, capture_output=True)
        return ["--tls-cert", self.cert, "--tls-key", key]

    def test_enrolls_over_https_only(self):
        tls = ssl.create_default_context(cafile=self.cert)
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10, context=tls)
        conn.request("POST", "/api/backend/worker-nodes/enroll", body=json.dumps({"inventory": INVENTORY}),
                     headers={"Content-Type": "application/json"})
        answer = conn.getresponse()
        self.assertEqual(answer.status, 200)
        self.assertIn("token", json.loads(answer.read()))
        conn.close()
        # A request in the clear gets no HTTP answer.
        with self.assertRaises((http.client.HTTPException, OSError)):
            self.request("GET", "/api/backend/worker-nodes/config")
        with open(self.log.name) as f:
            self.assertIn("Serving on https://127.0.0.1:%d" % self.port, f.read())


class SourceProxyTest(ServerCase):
    """The stand-in for the public APIs, reached the way the node reaches them: CONNECT and TLS."""

    def serve_args(self):
        self.ca_file = os.path.join(self.tmp.name, "ca.pem")
        self.proxy_port_file = os.path.join(self.tmp.name, "proxy-port")
        return ["--proxy-port", "0", "--proxy-port-file", self.proxy_port_file, "--ca-file", self.ca_file]

    def fetch(self, host, target):
        with open(self.proxy_port_file) as f:
            port = int(f.read())
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10,
                                           context=ssl.create_default_context(cafile=self.ca_file))
        conn.set_tunnel(host, 443)
        try:
            conn.request("GET", target)
            answer = conn.getresponse()
            return answer.status, answer.getheader("Content-Type"), answer.read()
        finally:
            conn.close()

    def test_harvests_walk_the_recorded_pages_to_their_end(self):
        # Each source's paging rule, as the node applies it, walks its recorded pages to the end.
        def json_next(key_path):
            def step(body, cursor, per_page):
                value = json.loads(body)
                for key in key_path[:-1]:
                    value = value[key]
                return value[key_path[-1]] or ""
            return step

        def datacite_next(body, cursor, per_page):
            return str(int(cursor) + 1) if len(json.loads(body)["data"]) == per_page else ""

        def europepmc_next(body, cursor, per_page):
            page = json.loads(body)
            moved = page["nextCursorMark"] != cursor and page["resultList"]["result"]
            return page["nextCursorMark"] if moved else ""

        def arxiv_next(body, cursor, per_page):
            entries = ElementTree.fromstring(body).findall("{http://www.w3.org/2005/Atom}entry")
            return str(int(cursor) + len(entries)) if len(entries) == per_page else ""

        sources = [
            ("api.openalex.org", "/works?cursor=%s&per-page=3&select=id", "*", json_next(["meta", "next_cursor"]), 3),
            ("api.crossref.org", "/works?cursor=%s&rows=3", "*", json_next(["message", "next-cursor"]), 3),
            ("api.datacite.org", "/dois?page%%5Bnumber%%5D=%s&page%%5Bsize%%5D=3", "1", datacite_next, 2),
            ("www.ebi.ac.uk", "/europepmc/webservices/rest/search?cursorMark=%s&format=json&pageSize=3", "*",
             europepmc_next, 3),
            ("export.arxiv.org", "/api/query?max_results=3&start=%s", "0", arxiv_next, 2),
        ]
        for host, target, cursor, next_cursor, pages in sources:
            with self.subTest(host=host):
                fetched = 0
                while cursor and fetched < 10:
                    status, content_type, body = self.fetch(host, target % urllib.parse.quote(cursor, safe=""))
                    self.assertEqual(status, 200, body)
                    fetched += 1
                    if host == "api.crossref.org" and not json.loads(body)["message"]["items"]:
                        break  # the server ends a harvest at an empty page
                    cursor = next_cursor(body, cursor, 3)
                self.assertEqual(fetched, pages)
        with open(self.log.name) as f:
            log = f.read()
        self.assertIn('proxy GET api.datacite.org/dois page[number]="2" 200 datacite/page-2.json', log)

    def test_refusals(self):
        status, _, body = self.fetch("api.openalex.org", "/works?cursor=unknown")
        self.assertEqual((status, json.loads(body)), (404, {"error": "no recorded page", "cursor": "unknown"}))
        self.assertEqual(self.fetch("api.crossref.org", "/members/98/works?cursor=%2A")[0], 404)
        with self.assertRaisesRegex(OSError, "403"):
            self.fetch("example.com", "/")
        # Without the CA the tunnel's certificate is not trusted.
        with open(self.proxy_port_file) as f:
            port = int(f.read())
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=10, context=ssl.create_default_context())
        conn.set_tunnel("api.openalex.org", 443)
        with self.assertRaises(ssl.SSLCertVerificationError):
            conn.request("GET", "/works")
        conn.close()
        plain = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        plain.request("GET", "http://api.openalex.org/works")
        self.assertEqual(plain.getresponse().status, 405)
        plain.close()


class ReleasesTest(ServerCase):
    """A releases folder named on the command line, filled by the publish command."""

    def serve_args(self):
        self.releases = os.path.join(self.tmp.name, "releases")
        return ["--releases", self.releases]

    def download(self, path):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", path)
        answer = conn.getresponse()
        payload = answer.read()
        conn.close()
        return answer.status, answer.getheader("Content-Type"), payload

    def publish(self, binary, *extra):
        return subprocess.run([sys.executable, SERVER, "publish", "--releases", self.releases, *extra, binary],
                              capture_output=True, text=True, timeout=30)

    def test_nothing_published_then_a_release(self):
        status, _, payload = self.download("/downloads/worker-node-update.json")
        self.assertEqual((status, json.loads(payload)), (404, {"detail": "Not Found"}))

        # A stand-in for a built node: prints its version for -version, like the real one.
        binary = os.path.join(self.tmp.name, "sarnik-node")
        with open(binary, "w") as f:
            f.write("#!/bin/sh\necho 1.9.2\n")
        os.chmod(binary, 0o755)
        done = self.publish(binary)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(binary, "rb") as f:
            data = f.read()
        digest = hashlib.sha256(data).hexdigest()
        self.assertEqual(done.stdout, "Published Sarnik Node 1.9.2 as %s (sha256 %s)\n"
                         % (os.path.join(self.releases, "sarnik-node-1.9.2"), digest))

        status, kind, payload = self.download("/downloads/worker-node-update.json")
        self.assertEqual((status, kind), (200, "application/json"))
        self.assertEqual(json.loads(payload), {"version": "1.9.2", "targets": {
            "linux/amd64": {"file": "sarnik-node-1.9.2", "sha256": digest}}})
        self.assertEqual(self.download("/downloads/sarnik-node-1.9.2"), (200, "application/octet-stream", data))

        # A version given on the command line wins, and the manifest names only the newest.
        self.assertEqual(self.publish(binary, "--version", "2.0.0-rc1").returncode, 0)
        status, _, payload = self.download("/downloads/worker-node-update.json")
        self.assertEqual(json.loads(payload)["targets"]["linux/amd64"]["file"], "sarnik-node-2.0.0-rc1")
        self.assertEqual(self.download("/downloads/sarnik-node-1.9.2")[0], 200)

    def test_signed_release(self):
        binary = os.path.join(self.tmp.name, "sarnik-node")
        with open(binary, "w") as f:
            f.write("#!/bin/sh\necho 1.9.2\n")
        done = self.publish(binary, "--version", "1.9.2", "--signing-key", os.path.join(RELEASE_KEYS, "test-a.pem"))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(RELEASE_KEYS, "test-a.pub.b64")) as f:
            self.assertTrue(done.stdout.endswith(", signed by key %s)\n" % f.read().strip()), done.stdout)
        status, _, payload = self.download("/downloads/worker-node-update.json")
        target = json.loads(payload)["targets"]["linux/amd64"]
        with open(binary, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual((status, target["file"], target["sha256"]), (200, "sarnik-node-1.9.2", digest))
        # What the node verifies: the statement of version, platform, file and digest.
        statement = os.path.join(self.tmp.name, "statement")
        with open(statement, "w") as f:
            f.write("sarnik-node release\nversion 1.9.2\nplatform linux/amd64\nfile sarnik-node-1.9.2\n"
                    "sha256 %s\n" % digest)
        signature = os.path.join(self.tmp.name, "signature")
        with open(signature, "wb") as f:
            f.write(base64.b64decode(target["signature"], validate=True))
        verify = ["openssl", "pkeyutl", "-verify", "-rawin", "-in", statement, "-sigfile", signature, "-pubin", "-inkey"]
        for key, status in (("test-a", 0), ("test-other", 1)):
            with self.subTest(key):
                done = subprocess.run([*verify, os.path.join(RELEASE_KEYS, key + ".pub.pem")], capture_output=True)
                self.assertEqual(done.returncode, status, done.stderr)

        # A key that cannot sign Ed25519 changes nothing in the folder.
        ec_key = os.path.join(self.tmp.name, "ec.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-out", ec_key], check=True, capture_output=True)
        listing = sorted(os.listdir(self.releases))
        done = self.publish(binary, "--version", "1.9.3", "--signing-key", ec_key)
        self.assertEqual(done.returncode, 1)
        self.assertIn("is not an Ed25519 key", done.stderr)
        self.assertEqual(self.download("/downloads/worker-node-update.json")[2], payload)
        self.assertEqual(sorted(os.listdir(self.releases)), listing)

    def test_refusals(self):
        os.makedirs(os.path.join(self.releases, "sub"))
        with open(os.path.join(self.tmp.name, "secret"), "w") as f:
            f.write("x")
        for path in ("/downloads/../secret", "/downloads/%2e%2e/secret", "/downloads/sub", "/downloads/",
                     "/downloads/.hidden", "/downloads/missing"):
            self.assertEqual(self.download(path)[0], 404, path)
        binary = os.path.join(self.tmp.name, "sarnik-node")
        with open(binary, "w") as f:
            f.write("#!/bin/sh\nexit 3\n")
        os.chmod(binary, 0o755)
        done = self.publish(binary)
        self.assertEqual(done.returncode, 1)
        self.assertIn("-version gave no version (exit status 3)", done.stderr)
        done = self.publish(binary, "--version", "../1")
        self.assertEqual(done.returncode, 1)
        self.assertIn("does not make a plain file name", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.releases, "worker-node-update.json")))
        # The other endpoints are unchanged by the folder.
        self.assertEqual(self.request("GET", "/api/backend/worker-nodes/config")[0], 401)


if __name__ == "__main__":
    unittest.main()
