#!/usr/bin/env python3
"""The dev server's administration commands, against its SQLite database and the built node.

    SARNIK_NODE_BINARY=build/sarnik-node python3 tools/dev-server/test_admin.py
"""

import os
import sqlite3
import subprocess
import time
import unittest

from test_server import INVENTORY, ServerCase, admin

NODE = os.environ.get("SARNIK_NODE_BINARY", "")


class AdminTest(ServerCase):
    def run_node(self, credential_file):
        return subprocess.run([NODE, "-server", "http://127.0.0.1:%d" % self.port, "-credential-file", credential_file,
                               "-no-autostart", "-label", "lab-1"],
                              capture_output=True, text=True, timeout=60, env={"PATH": "/nonexistent", "HOME": self.tmp.name})

    @unittest.skipUnless(NODE, "SARNIK_NODE_BINARY names the node to run")
    def test_revoked_and_deleted_nodes_get_401(self):
        for command in ("revoke", "delete-node"):
            with self.subTest(command):
                creds = os.path.join(self.tmp.name, command + ".json")
                enrolled = self.run_node(creds)
                self.assertEqual(enrolled.returncode, 0, enrolled.stderr)
                node_id = enrolled.stdout.split("Node registered successfully: ")[1].strip()
                self.assertEqual(self.run_node(creds).returncode, 0)

                done = admin(self.db, command, node_id)
                self.assertEqual(done.returncode, 0, done.stderr)
                run = self.run_node(creds)
                self.assertEqual(run.returncode, 1)
                self.assertTrue(run.stderr.endswith("Sarnik node error: Sarnik API error (401): Invalid token\n"),
                                run.stderr)
                shown = admin(self.db, "show").stdout
                if command == "revoke":
                    version = subprocess.run([NODE, "-version"], capture_output=True, text=True).stdout.strip()
                    self.assertIn("%s label=\"lab-1\"" % node_id, shown)
                    self.assertIn("  version: %s (token revoked)\n" % version, shown)
                else:
                    self.assertNotIn(node_id, shown)
        self.assertEqual(admin(self.db, "revoke", "node-missing").returncode, 1)

    def test_delete_node_releases_its_tasks(self):
        node = self.enroll()
        self.assertEqual(admin(self.db, "add-task", "--source", "crossref", "--id", "t1").returncode, 0)
        status, task = self.request("POST", "/api/backend/worker-nodes/collection/claim", token=node["token"])
        self.assertEqual((status, task["task_id"]), (200, "t1"))
        self.assertIn("claimed by " + node["node_id"], admin(self.db, "tasks").stdout)
        done = admin(self.db, "delete-node", node["node_id"])
        self.assertIn("1 task lease(s) released", done.stdout)
        self.assertTrue(admin(self.db, "tasks").stdout.rstrip().endswith("\topen"))
        self.assertEqual(self.request("GET", "/api/backend/worker-nodes/config", token=node["token"])[0], 401)

    def test_codes(self):
        self.assertEqual(admin(self.db, "list-codes").stdout, "No enrollment codes: enrollment is open\n")
        for code in ("perm-a", "perm-b"):
            self.assertEqual(admin(self.db, "add-code", code).returncode, 0)
        self.assertEqual([line.split("\t")[0] for line in admin(self.db, "list-codes").stdout.splitlines()],
                         ["perm-a", "perm-b"])
        self.assertEqual(admin(self.db, "remove-code", "perm-a").stdout, "Enrollment code removed\n")
        self.assertEqual(admin(self.db, "remove-code", "perm-a").returncode, 1)
        self.assertEqual(self.request("POST", "/api/backend/worker-nodes/enroll",
                                      {"code": "perm-a", "inventory": INVENTORY})[0], 403)
        self.enroll(code="perm-b")
        self.assertIn("no codes left", admin(self.db, "remove-code", "perm-b").stdout)
        self.enroll()

    def test_show_reports_version_contact_and_repeats(self):
        first = self.enroll(inventory=dict(INVENTORY, tools={"sarnik_node": "1.9.1"}))
        second = self.enroll()  # the same host name again
        with self.subTest("before contact"):
            shown = admin(self.db, "show").stdout
            # Enrolled within the same second, the two are listed in the order of their ids.
            self.assertIn('Repeated enrollments: host "host-a" enrolled 2 times (%s, %s)\n'
                          % tuple(sorted((first["node_id"], second["node_id"]))), shown)
            self.assertIn("  version: 1.9.1\n", shown)
            self.assertIn("  version: unknown\n", shown)
        self.assertEqual(self.request("GET", "/api/backend/worker-nodes/config", token=first["token"])[0], 200)
        with sqlite3.connect(self.db) as conn:
            contact = conn.execute("SELECT last_contact_at FROM node_contacts WHERE node_id = ?",
                                   (first["node_id"],)).fetchone()
        self.assertIsNotNone(contact, "the policy fetch is recorded as a contact")
        self.assertIn("  last contact: %s\n" % time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(contact[0])),
                      admin(self.db, "show").stdout)


if __name__ == "__main__":
    unittest.main()
