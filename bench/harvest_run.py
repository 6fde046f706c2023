#!/usr/bin/env python3
"""Cost of scheduled runs that harvest, against the dev server and its TLS proxy on loopback.

Measured in the same run, each beside its peer:
  - one run with eight slots over eight 8 MiB OpenAlex pages, beside a run with one slot over
    one page, and beside eight `curl | jq -c | curl` pipelines doing the same job (claim, fetch
    the page through the proxy with the test CA, compact it, post it) and one such pipeline;
  - peak RSS of those runs above the idle run's, per slot, as a multiple of the page size;
  - the idle scheduled run (every claim answered "no task") beside one `curl` request.

The pages repeat the records of a real OpenAlex answer from the fixture directory when it is
there, or else those of the dev server's recorded demo pages.

usage: bench/harvest_run.py [path/to/sarnik-node] [repetitions] [fixture directory]
       (default fixture directory: tests/fixtures/real in the repository)
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from measure import measured, measured_together

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools", "dev-server"))
import launch  # noqa: E402

NODE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "sarnik-node")
REPS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
SERVER = launch.SERVER
FIXTURES = sys.argv[3] if len(sys.argv) > 3 else os.path.join(ROOT, "tests", "fixtures", "real")
REAL_PAGE = os.path.join(FIXTURES, "openalex", "works_search_per_page200_cursor_star_200_results_3MB.json")
DEMO_PAGES = [os.path.join(ROOT, "tools", "dev-server", "pages", "openalex", "page-%d.json" % n) for n in (1, 2, 3)]
PAGE_LIMIT = 8 << 20
SLOTS = 8


def page_records():
    if os.path.exists(REAL_PAGE):
        paths, origin = [REAL_PAGE], "real OpenAlex answer"
    else:
        paths, origin = DEMO_PAGES, "recorded demo pages (real answers not found)"
    records = []
    for path in paths:
        with open(path) as f:
            records += json.load(f)["results"]
    return records, origin


def build_page(records):
    """An OpenAlex answer just under 8 MiB, laid out as the API writes it, with no next page."""
    texts = [json.dumps(r, separators=(", ", ": ")) for r in records]
    head = '{"meta": {"count": 1, "db_response_time_ms": 40, "page": null, "per_page": 200, "next_cursor": null, ' \
           '"groups_count": null}, "results": ['
    parts, size, n = [], len(head) + 2, 0
    while size + len(texts[n % len(texts)]) + 2 <= PAGE_LIMIT:
        parts.append(texts[n % len(texts)])
        size += len(parts[-1]) + 2
        n += 1
    body = (head + ", ".join(parts) + "]}").encode()
    assert len(body) <= PAGE_LIMIT
    return body, n


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Bench:
    def __init__(self, work):
        self.work = work
        self.db = os.path.join(work, "dev.db")
        self.ca = os.path.join(work, "ca.pem")
        pages = os.path.join(work, "pages")
        os.mkdir(pages)
        records, origin = page_records()
        body, self.works = build_page(records)
        self.page_bytes = len(body)
        with open(os.path.join(pages, "page.json"), "wb") as f:
            f.write(body)
        self.cursors = ["bench-%d" % n for n in range(1, 200)]
        with open(os.path.join(pages, "sources.json"), "w") as f:
            json.dump({"api.openalex.org": {"path": "/works", "cursor_param": "cursor", "first_cursor": "*",
                                            "content_type": "application/json",
                                            "pages": {c: "page.json" for c in self.cursors}}}, f)
        print(f"page: {self.page_bytes} bytes, {self.works} works from the {origin}")
        proxy_port_file = os.path.join(work, "proxy-port")
        self.server = launch.start(["--db", self.db, "--proxy-port", "0", "--proxy-port-file", proxy_port_file,
                                    "--ca-file", self.ca, "--pages", pages], os.path.join(work, "port"))
        try:
            self.start_node(work, proxy_port_file)
        except BaseException:
            self.server.stop()
            raise

    def start_node(self, work, proxy_port_file):
        self.url = self.server.url()
        self.proxy = "http://127.0.0.1:" + open(proxy_port_file).read().strip()
        self.env = dict(os.environ, HOME=work, HTTPS_PROXY=self.proxy, SSL_CERT_FILE=self.ca, INVOCATION_ID="0" * 32)
        cred = os.path.join(work, "node.json")
        self.run = [NODE, "-server", self.url, "-credential-file", cred, "-no-update", "-scheduled-run"]
        subprocess.run(self.run, check=True, stdout=subprocess.DEVNULL, env=self.env)  # enrolls
        with open(cred) as f:
            self.node_id, self.token = (lambda c: (c["node_id"], c["token"]))(json.load(f))
        # Heartbeat and inventory once a day: the timed runs do the harvest and nothing else.
        self.admin("set-policy", self.node_id, "--heartbeat-interval", "1440", "--inventory-interval", "1440")
        subprocess.run(self.run, check=True, stdout=subprocess.DEVNULL, env=self.env)  # sends both once
        self.next_cursor = 0

    def admin(self, *args):
        subprocess.run([sys.executable, SERVER, args[0], "--db", self.db, *args[1:]], check=True,
                       stdout=subprocess.DEVNULL)

    def add_tasks(self, n, parallelism):
        self.admin("set-policy", self.node_id, "--parallelism", str(parallelism))
        for _ in range(n):
            self.admin("add-task", "--source", "openalex", "--per-page", "200",
                       "--cursor", self.cursors[self.next_cursor])
            self.next_cursor += 1

    def uploaded(self):
        out = subprocess.run([sys.executable, SERVER, "tasks", "--db", self.db], check=True, capture_output=True,
                             text=True).stdout
        return sum(1 for line in out.splitlines() if line.endswith("\tfinished"))

    def measured_runs(self, name, tasks, parallelism, command):
        samples, server_cpu = [], []
        for _ in range(REPS):
            before = self.uploaded()
            self.add_tasks(tasks, parallelism)
            cpu = cpu_seconds(self.server.proc.pid)
            samples.append(command())
            server_cpu.append(cpu_seconds(self.server.proc.pid) - cpu)
            if self.uploaded() - before != tasks:
                sys.exit(f"{name}: expected {tasks} finished task(s), got {self.uploaded() - before}")
        return samples, statistics.median(server_cpu)

    def pipeline(self):
        # What a user would script: claim, fetch through the proxy, compact with jq, post.
        script = r'''
set -e
auth="Authorization: Bearer $TOKEN"
task=$(curl -sf -X POST -H "$auth" "$SERVER/api/backend/worker-nodes/collection/claim")
id=$(printf '%s' "$task" | jq -r .task_id)
cursor=$(printf '%s' "$task" | jq -r .cursor)
curl -sf --proxy "$PROXY" --cacert "$CA" "https://api.openalex.org/works?cursor=$cursor&per-page=200" \
  | jq -c '{next_cursor: (.meta.next_cursor // ""), results: .results}' \
  | curl -sf -X POST -H "$auth" -H "Content-Type: application/json" --data-binary @- \
      "$SERVER/api/backend/worker-nodes/collection/$id/complete" >/dev/null
'''
        return ["sh", "-c", script]

    def pipeline_env(self):
        return dict(os.environ, TOKEN=self.token, SERVER=self.url, PROXY=self.proxy, CA=self.ca)


def ms(samples):
    return statistics.median(s.wall for s in samples) * 1000


def cpu_ms(samples):
    return statistics.median(s.cpu for s in samples) * 1000


def mib(kib):
    return kib / 1024


def main():
    work = tempfile.mkdtemp(prefix="sarnik-bench-")
    bench = None
    try:
        bench = Bench(work)
        page_mib = bench.page_bytes / (1 << 20)
        print(f"{REPS} repetitions of each: median wall time, highest peak RSS of the largest process, median CPU "
              f"time of the dev server (Sarnik server and source proxy); dev server at "
              f"{bench.url}, proxy at {bench.proxy}")

        node_run = lambda: measured(bench.run, bench.env)  # noqa: E731
        idle, idle_cpu = bench.measured_runs("idle run", 0, 2, node_run)
        idle8, idle8_cpu = bench.measured_runs("idle run", 0, SLOTS, node_run)
        one, one_cpu = bench.measured_runs("one slot", 1, 1, node_run)
        eight, eight_cpu = bench.measured_runs("eight slots", SLOTS, SLOTS, node_run)
        pipe_env = bench.pipeline_env()
        pipe_one, pipe_one_cpu = bench.measured_runs("one pipeline", 1, 1,
                                                     lambda: measured(bench.pipeline(), pipe_env))
        pipe_rss = []

        def eight_pipes():
            samples = measured_together([bench.pipeline()] * SLOTS, pipe_env)
            pipe_rss.append([s.rss for s in samples])
            # One sample for the eight: their shared wall time, CPU time summed, the largest RSS.
            return samples[0]._replace(cpu=sum(s.cpu for s in samples), rss=max(s.rss for s in samples))

        pipe_eight, pipe_eight_cpu = bench.measured_runs("eight pipelines", SLOTS, SLOTS, eight_pipes)
        curl = [measured(["curl", "-s", "-o", "/dev/null", bench.url + "/api/backend/worker-nodes/config"])
                for _ in range(max(REPS, 10))]

        idle_rss = max(s.rss for s in idle8)
        print()
        print(f"{'':44}{'wall':>10}{'CPU':>10}{'peak RSS':>12}{'dev server CPU':>16}")
        rows = [
            ("sarnik-node idle run, 2 slots: no task", idle, idle_cpu),
            ("sarnik-node idle run, 8 slots: no task", idle8, idle8_cpu),
            ("curl, one request", curl, None),
            ("sarnik-node, 1 slot, one 8 MiB page", one, one_cpu),
            ("sarnik-node, 8 slots, eight 8 MiB pages", eight, eight_cpu),
            ("1 curl | jq -c | curl pipeline", pipe_one, pipe_one_cpu),
            ("8 curl | jq -c | curl pipelines", pipe_eight, pipe_eight_cpu),
        ]
        for name, samples, cpu in rows:
            rss = max(s.rss for s in samples)
            cpu_text = f"{cpu * 1000:11.0f} ms" if cpu is not None else ""
            print(f"{name:<44}{ms(samples):8.1f} ms{cpu_ms(samples):7.0f} ms{mib(rss):8.1f} MiB{cpu_text:>16}")
        print()
        print(f"idle run / one curl request:      {ms(idle) / ms(curl):5.2f}x with 2 slots, "
              f"{ms(idle8) / ms(curl):5.2f}x with 8   (target: at most 2x)")
        print(f"8 slots / 1 slot, wall:           {ms(eight) / ms(one):5.2f}x   (8 pages in the time of "
              f"{ms(eight) / ms(one):.1f} pages; 8x would be no parallelism)")
        # Node and dev server share this machine's cores: their CPU time over the cores is the
        # least wall time eight pages can take here, whatever the node does.
        cores = os.cpu_count() or 1
        floor = (cpu_ms(eight) + eight_cpu * 1000) / cores
        print(f"8 slots, wall / CPU floor:        {ms(eight) / floor:5.2f}x   (floor {floor:.0f} ms: node "
              f"{cpu_ms(eight):.0f} ms + dev server {eight_cpu * 1000:.0f} ms of CPU over {cores} cores)")
        print(f"8 pipelines / 8 slots, wall:      {ms(pipe_eight) / ms(eight):5.2f}x")
        above = mib(max(s.rss for s in eight) - idle_rss)
        print(f"8 slots, peak RSS above idle run: {above:7.1f} MiB = {above / SLOTS:5.1f} MiB per slot = "
              f"{above / SLOTS / page_mib:4.2f}x the page per slot   (target: at most 3x)")
        pipes = max(sum(r) for r in pipe_rss)
        print(f"8 pipelines, sum of the largest process of each: {mib(pipes):7.1f} MiB "
              f"({mib(pipes) / SLOTS / page_mib:4.2f}x the page per pipeline)")
    finally:
        if bench is not None:
            bench.server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
