"""Administration of the development server's nodes and enrollment codes.

    server.py revoke --db dev.sqlite NODE_ID        # its token then gets 401
    server.py delete-node --db dev.sqlite NODE_ID   # node gone, its task leases released
    server.py list-codes --db dev.sqlite
    server.py remove-code --db dev.sqlite CODE

`show` adds, per node, the version its inventory reports and its last contact, and lists host
names that enrolled more than once (a node whose credential file keeps being lost enrolls anew on
every run).
"""

import json
import secrets
import sys
import time

SCHEMA = """
CREATE TABLE IF NOT EXISTS node_contacts (
  node_id TEXT PRIMARY KEY,
  last_contact_at INTEGER NOT NULL
);
"""


def note_contact(conn, node_id):
    """Records an authenticated request of the node (a paused node only fetches its policy).

    Committed at once: the handler that follows may open a transaction of its own (a claim does)."""
    conn.execute("INSERT INTO node_contacts (node_id, last_contact_at) VALUES (?, ?)"
                 " ON CONFLICT(node_id) DO UPDATE SET last_contact_at = excluded.last_contact_at",
                 (node_id, int(time.time())))
    conn.commit()


def reported_version(inventory_json):
    """The node's own version from its last inventory ("tools"."sarnik_node"), or "unknown"."""
    try:
        version = json.loads(inventory_json or "null")["tools"]["sarnik_node"]
    except (ValueError, TypeError, KeyError):
        return "unknown"
    return version if isinstance(version, str) else "unknown"


def node_lines(conn, node, format_time):
    """The lines `show` adds under a node."""
    row = conn.execute("SELECT last_contact_at FROM node_contacts WHERE node_id = ?", (node["node_id"],)).fetchone()
    contact = max(node["enrolled_at"], row["last_contact_at"] if row is not None else 0)
    revoked = " (token revoked)" if node["token_sha256"].startswith("revoked:") else ""
    return ["  version: %s%s" % (reported_version(node["inventory_json"]), revoked),
            "  last contact: %s" % format_time(contact)]


def repeated_enrollment_lines(conn):
    """One line per host name that enrolled more than once."""
    rows = conn.execute(
        "SELECT hostname, COUNT(*) AS n, GROUP_CONCAT(node_id, ', ') AS ids FROM"
        " (SELECT hostname, node_id FROM nodes ORDER BY enrolled_at, node_id)"
        " GROUP BY hostname HAVING COUNT(*) > 1 ORDER BY hostname").fetchall()
    return ["Repeated enrollments: host %s enrolled %d times (%s)" % (json.dumps(r["hostname"]), r["n"], r["ids"])
            for r in rows]


def _node_exists(conn, command, node_id):
    if conn.execute("SELECT 1 FROM nodes WHERE node_id = ?", (node_id,)).fetchone() is None:
        print("%s: no node %s" % (command, node_id), file=sys.stderr)
        return False
    return True


def cmd_revoke(args, connect):
    with connect(args.db) as conn:
        if not _node_exists(conn, "revoke", args.node_id):
            return 1
        # No token hashes to this value, so every request with the old token gets 401.
        conn.execute("UPDATE nodes SET token_sha256 = ? WHERE node_id = ?",
                     ("revoked:%s:%s" % (args.node_id, secrets.token_hex(8)), args.node_id))
    print("Token of %s revoked: its requests now get 401" % args.node_id)
    return 0


def cmd_delete_node(args, connect):
    with connect(args.db) as conn:
        if not _node_exists(conn, "delete-node", args.node_id):
            return 1
        released = conn.execute("UPDATE tasks SET claimed_by = NULL, claimed_cursor = NULL, lease_until = NULL"
                                " WHERE claimed_by = ?", (args.node_id,)).rowcount
        conn.execute("DELETE FROM nodes WHERE node_id = ?", (args.node_id,))
        conn.execute("DELETE FROM node_contacts WHERE node_id = ?", (args.node_id,))
    print("Node %s deleted: its token now gets 401, %d task lease(s) released; its uploaded pages stay"
          % (args.node_id, released))
    return 0


def cmd_list_codes(args, connect):
    with connect(args.db) as conn:
        codes = conn.execute("SELECT code, created_at FROM enrollment_codes ORDER BY created_at, code").fetchall()
    if not codes:
        print("No enrollment codes: enrollment is open")
    for c in codes:
        print("%s\tadded %s" % (c["code"], time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(c["created_at"]))))
    return 0


def cmd_remove_code(args, connect):
    with connect(args.db) as conn:
        removed = conn.execute("DELETE FROM enrollment_codes WHERE code = ?", (args.code,)).rowcount
        left = conn.execute("SELECT COUNT(*) FROM enrollment_codes").fetchone()[0]
    if not removed:
        print("remove-code: no such code", file=sys.stderr)
        return 1
    print("Enrollment code removed%s" % ("" if left else "; no codes left, so enrollment is open"))
    return 0


def add_commands(sub, connect):
    """Registers the commands; connect is the server's database opener."""
    for name, run, helptext, arg in (
            ("revoke", cmd_revoke, "revoke a node's token (its requests then get 401)", "node_id"),
            ("delete-node", cmd_delete_node, "delete a node and release its task leases", "node_id"),
            ("list-codes", cmd_list_codes, "list the permanent enrollment codes", None),
            ("remove-code", cmd_remove_code, "remove a permanent enrollment code", "code")):
        parser = sub.add_parser(name, help=helptext)
        parser.add_argument("--db", required=True)
        if arg:
            parser.add_argument(arg)
        parser.set_defaults(run=lambda args, run=run: run(args, connect))
