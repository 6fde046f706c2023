"""Harvest task queue of the development server: tasks, claims, uploaded pages, failure reports.

    with server.connect(db) as conn:
        add_task(conn, {"source": "openalex", "filter": "title.search:graphene", "per_page": 25})
        answer = claim(conn, node_row)                    # the collection task a slot works on
        complete(conn, node_row, answer["task_id"], body)  # {"works_processed": N}

A task holds the state of one harvest: its source, query, filter, page size and the cursor of
its next page. A claim leases the task to one node until the node reports the page or the lease
runs out; the completion report moves the cursor on, and an empty next cursor or a page without
works finishes the task. A failure report frees the task, after a pause, for a claim at the same
cursor.
"""

import json
import sqlite3
import time
import urllib.parse

from common import ApiError

SOURCES = ("openalex", "crossref", "datacite", "europepmc", "arxiv")

# Where a new harvest starts: OpenAlex, Crossref and Europe PMC page by cursor ("*" asks for
# the first one), DataCite by page number, arXiv by start offset.
FIRST_CURSOR = {"openalex": "*", "crossref": "*", "datacite": "1", "europepmc": "*", "arxiv": "0"}

# A slot may hold its task for the claim (120 s), five fetch attempts with four rate-limit
# waits (5 x 45 s + 4 x 60 s) and the completion report (600 s): just under 20 minutes. The
# lease outlasts that, so a slow but healthy node never loses its task to another one.
LEASE_SECONDS = 20 * 60

# A failed task waits this long before it is handed out again: the other slots of the same run
# would otherwise take it up at once and ask the failing source again within the second.
FAILURE_PAUSE_SECONDS = 60

MAX_SLOTS = 8

# Completion reports carry a page of up to 8 MiB, which escaping of <, > and & can grow.
MAX_REPORT_BYTES = 64 << 20

REPORT_PREFIX = "/api/backend/worker-nodes/collection/"

SCHEMA = """
CREATE TABLE IF NOT EXISTS tasks (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL UNIQUE,
  source TEXT NOT NULL,
  task_label TEXT NOT NULL DEFAULT '',
  query TEXT NOT NULL DEFAULT '',
  filter TEXT NOT NULL DEFAULT '',
  cursor TEXT NOT NULL DEFAULT '',
  per_page INTEGER NOT NULL,
  openalex_mailto TEXT NOT NULL DEFAULT '',
  openalex_api_key TEXT NOT NULL DEFAULT '',
  finished INTEGER NOT NULL DEFAULT 0,
  claimed_by TEXT,           -- node holding the lease, NULL when free
  claimed_cursor TEXT,       -- the cursor the leased page was claimed at
  lease_until INTEGER,
  last_claimed_at INTEGER,
  not_before INTEGER,        -- after a failure: not handed out again before this time
  pages INTEGER NOT NULL DEFAULT 0,
  works INTEGER NOT NULL DEFAULT 0,
  failures INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS pages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  cursor TEXT NOT NULL,
  next_cursor TEXT NOT NULL,
  works INTEGER NOT NULL,
  results_null INTEGER NOT NULL,  -- the node sent "results":null (the source had no list)
  report BLOB NOT NULL,           -- the completion report exactly as uploaded
  received_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS failures (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  cursor TEXT NOT NULL,
  error TEXT NOT NULL,
  received_at INTEGER NOT NULL
);
"""


def add_task(conn, fields):
    """Adds a task from a dict of its fields; returns its id. Unknown sources are refused."""
    source = fields.get("source")
    if source not in SOURCES:
        raise ValueError("unknown source %r (one of %s)" % (source, ", ".join(SOURCES)))
    per_page = fields.get("per_page", 25)
    if not isinstance(per_page, int) or per_page < 1:
        raise ValueError("per_page must be a positive integer")
    cursor = fields.get("cursor")
    if cursor is None:
        cursor = FIRST_CURSOR[source]
    task_id = fields.get("task_id")
    if task_id is None:
        count = conn.execute("SELECT COUNT(*) FROM tasks WHERE source = ?", (source,)).fetchone()[0]
        task_id = "%s-%d" % (source, count + 1)
        while conn.execute("SELECT 1 FROM tasks WHERE task_id = ?", (task_id,)).fetchone():
            count += 1
            task_id = "%s-%d" % (source, count + 1)
    elif conn.execute("SELECT 1 FROM tasks WHERE task_id = ?", (task_id,)).fetchone():
        raise ValueError("task %s exists already" % task_id)
    conn.execute(
        "INSERT INTO tasks (task_id, source, task_label, query, filter, cursor, per_page, openalex_mailto,"
        " openalex_api_key, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        (task_id, source, fields.get("task_label", ""), fields.get("query", ""), fields.get("filter", ""),
         cursor, per_page, fields.get("openalex_mailto", ""), fields.get("openalex_api_key", ""),
         int(time.time())))
    return task_id


def slot_limit(parallelism):
    return min(max(parallelism, 1), MAX_SLOTS)


def claim(conn, node, now=None):
    """Leases the least recently claimed open task to the node, within the node's policy.

    Returns (answer, note): the collection task record, or {"available": False}."""
    now = int(time.time()) if now is None else now
    node_id = node["node_id"]
    if not node["uploads_enabled"]:
        return {"available": False}, "node %s: uploads disabled, no task" % node_id
    # One writer at a time from the first read on: two slots must never lease the same task,
    # nor one node more tasks than its parallelism.
    conn.execute("BEGIN IMMEDIATE")
    held = conn.execute("SELECT COUNT(*) FROM tasks WHERE claimed_by = ? AND lease_until > ?",
                        (node_id, now)).fetchone()[0]
    limit = slot_limit(node["collection_parallelism"])
    if held >= limit:
        return {"available": False}, "node %s: holds %d task(s), parallelism %d" % (node_id, held, limit)
    task = conn.execute(
        "SELECT * FROM tasks WHERE finished = 0 AND (claimed_by IS NULL OR lease_until <= ?1)"
        " AND COALESCE(not_before, 0) <= ?1 ORDER BY COALESCE(last_claimed_at, 0), seq LIMIT 1", (now,)).fetchone()
    if task is None:
        return {"available": False}, "node %s: no task" % node_id
    conn.execute(
        "UPDATE tasks SET claimed_by = ?, claimed_cursor = cursor, lease_until = ?, last_claimed_at = ?"
        " WHERE seq = ?", (node_id, now + LEASE_SECONDS, now, task["seq"]))
    answer = {
        "available": True,
        "task_id": task["task_id"],
        "source": task["source"],
        "task_label": task["task_label"],
        "query": task["query"],
        "filter": task["filter"],
        "cursor": task["cursor"],
        "per_page": task["per_page"],
        "openalex_mailto": task["openalex_mailto"],
        "openalex_api_key": task["openalex_api_key"],
        "openalex_account_slot": 0,
    }
    return answer, "node %s: task %s (%s) at cursor %s" % (
        node_id, json.dumps(task["task_id"]), task["source"], json.dumps(task["cursor"]))


def report_route(method, path):
    """Task id and report kind ("complete" or "fail") of a report path, or None.

    The node sends the task id percent-encoded as one path segment, so a decoded id may hold
    any character, "/" and "?" included."""
    if method != "POST" or not path.startswith(REPORT_PREFIX):
        return None
    segment, slash, kind = path[len(REPORT_PREFIX):].partition("/")
    if not slash or kind not in ("complete", "fail"):
        return None
    try:
        task_id = urllib.parse.unquote_to_bytes(segment).decode("utf-8")
    except UnicodeDecodeError:
        task_id = None  # no task has such an id
    return task_id, kind


def leased_task(conn, node, task_id):
    task = None
    if task_id is not None:
        task = conn.execute("SELECT * FROM tasks WHERE task_id = ?", (task_id,)).fetchone()
    if task is None:
        raise ApiError(404, "Task not found", "node %s: no task %s" % (node["node_id"], json.dumps(task_id)))
    if task["claimed_by"] != node["node_id"]:
        # A report after the lease passed to another node, or for a task never claimed: the
        # cursor it answers may no longer be the task's.
        raise ApiError(409, "Task not claimed by this node",
                        "node %s: task %s is not claimed by it" % (node["node_id"], json.dumps(task_id)))
    return task


def read_report(conn, report):
    """Next cursor, whether results is null, and the number of works of a completion report.

    SQLite's JSON functions read the report: several times faster than Python's json module
    on a page of 8 MiB, and free of the interpreter lock, so eight slots uploading at once are
    read on every core while the proxy goes on serving."""
    try:
        text = report.decode("utf-8")
        cursor_type, next_cursor, results_type, works = conn.execute(
            "SELECT json_type(?1, '$.next_cursor'), json_extract(?1, '$.next_cursor'),"
            " json_type(?1, '$.results'), json_array_length(?1, '$.results')", (text,)).fetchone()
    except (UnicodeDecodeError, sqlite3.OperationalError):
        raise ApiError(400, "Invalid JSON body") from None
    if cursor_type != "text":
        raise ApiError(400, "next_cursor must be a string")
    if results_type not in ("array", "null"):
        raise ApiError(400, "results must be an array or null")
    return next_cursor, results_type == "null", works or 0


def complete(conn, node, task_id, report, now=None):
    """Stores an uploaded page and moves the task's cursor on. Returns (answer, note)."""
    now = int(time.time()) if now is None else now
    task = leased_task(conn, node, task_id)
    next_cursor, results_null, works = read_report(conn, report)
    conn.execute(
        "INSERT INTO pages (task_id, node_id, cursor, next_cursor, works, results_null, report, received_at)"
        " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        (task["task_id"], node["node_id"], task["claimed_cursor"] or "", next_cursor, works,
         int(results_null), report, now))
    # Crossref keeps sending a next cursor after its last page and answers it with no items, so
    # an empty page ends a harvest as well as an empty next cursor does.
    finished = next_cursor == "" or works == 0
    conn.execute(
        "UPDATE tasks SET cursor = ?, finished = ?, pages = pages + 1, works = works + ?, claimed_by = NULL,"
        " claimed_cursor = NULL, lease_until = NULL WHERE seq = ?",
        (next_cursor, int(finished), works, task["seq"]))
    note = "node %s: task %s page of %d works%s, next cursor %s%s" % (
        node["node_id"], json.dumps(task["task_id"]), works, " (results null)" if results_null else "",
        json.dumps(next_cursor), ", harvest finished" if finished else "")
    return {"works_processed": works}, note


def fail(conn, node, task_id, body, now=None):
    """Stores a failure report and frees the task for a claim a minute later. Returns (answer, note)."""
    now = int(time.time()) if now is None else now
    task = leased_task(conn, node, task_id)
    error = body.get("error")
    if not isinstance(error, str):
        raise ApiError(400, "error must be a string")
    conn.execute("INSERT INTO failures (task_id, node_id, cursor, error, received_at) VALUES (?, ?, ?, ?, ?)",
                 (task["task_id"], node["node_id"], task["claimed_cursor"] or "", error, now))
    conn.execute(
        "UPDATE tasks SET failures = failures + 1, last_error = ?, claimed_by = NULL, claimed_cursor = NULL,"
        " lease_until = NULL, not_before = ? WHERE seq = ?", (error, now + FAILURE_PAUSE_SECONDS, task["seq"]))
    return {"ok": True}, "node %s: task %s failed: %s" % (node["node_id"], json.dumps(task["task_id"]), error)


def task_state(task, now):
    if task["finished"]:
        return "finished"
    if task["claimed_by"] is not None and task["lease_until"] > now:
        return "claimed by " + task["claimed_by"]
    if task["not_before"] is not None and task["not_before"] > now:
        return "open, retried in %d s" % (task["not_before"] - now)
    return "open"


def print_harvest(conn, out, format_time):
    """The harvest state for `show`: every task with its cursor and counts, and failures."""
    now = int(time.time())
    tasks = conn.execute("SELECT * FROM tasks ORDER BY seq").fetchall()
    finished = sum(1 for t in tasks if t["finished"])
    print("Harvest: %d task(s), %d finished" % (len(tasks), finished), file=out)
    for t in tasks:
        print("%s source=%s label=%s %s" % (json.dumps(t["task_id"]), t["source"], json.dumps(t["task_label"]),
                                            task_state(t, now)), file=out)
        print("  query=%s filter=%s per_page=%d cursor=%s" % (
            json.dumps(t["query"]), json.dumps(t["filter"]), t["per_page"], json.dumps(t["cursor"])), file=out)
        print("  pages=%d works=%d failures=%d" % (t["pages"], t["works"], t["failures"]), file=out)
        if t["last_error"] is not None:
            print("  last error: %s" % t["last_error"], file=out)
    pages = conn.execute("SELECT * FROM pages ORDER BY id").fetchall()
    print("Uploaded pages: %d" % len(pages), file=out)
    for p in pages:
        print("  %s %s cursor=%s next=%s works=%d%s by %s" % (
            format_time(p["received_at"]), json.dumps(p["task_id"]), json.dumps(p["cursor"]),
            json.dumps(p["next_cursor"]), p["works"], " (results null)" if p["results_null"] else "",
            p["node_id"]), file=out)
    failures = conn.execute("SELECT * FROM failures ORDER BY id").fetchall()
    print("Failure reports: %d" % len(failures), file=out)
    for f in failures:
        print("  %s %s cursor=%s by %s: %s" % (format_time(f["received_at"]), json.dumps(f["task_id"]),
                                               json.dumps(f["cursor"]), f["node_id"], f["error"]), file=out)


def print_tasks(conn, out):
    """One line per task, for `tasks`."""
    now = int(time.time())
    for t in conn.execute("SELECT * FROM tasks ORDER BY seq"):
        print("%s\t%s\t%s\tper_page=%d\tcursor=%s\tpages=%d\tworks=%d\tfailures=%d\t%s" % (
            t["task_id"], t["source"], json.dumps(t["task_label"]), t["per_page"], json.dumps(t["cursor"]),
            t["pages"], t["works"], t["failures"], task_state(t, now)), file=out)


def add_arguments(parser):
    """Options of `add-task`, one per task field."""
    parser.add_argument("--source", required=True, choices=SOURCES)
    parser.add_argument("--id", dest="task_id", help="task id (default: <source>-<n>)")
    parser.add_argument("--label", dest="task_label", default="")
    parser.add_argument("--query", default="", help="free-text search (OpenAlex, Crossref)")
    parser.add_argument("--filter", default="", help="the source's filter or query expression")
    parser.add_argument("--cursor", help="first cursor (default: the source's first page)")
    parser.add_argument("--per-page", dest="per_page", type=int, default=25)
    parser.add_argument("--mailto", dest="openalex_mailto", default="",
                        help="contact address announced to OpenAlex and Crossref")
    parser.add_argument("--api-key", dest="openalex_api_key", default="", help="OpenAlex API key")


def task_fields(args):
    names = ("source", "task_id", "task_label", "query", "filter", "cursor", "per_page", "openalex_mailto",
             "openalex_api_key")
    return {n: getattr(args, n) for n in names if getattr(args, n) is not None}
