#!/usr/bin/env python3
"""Tests of the release executable that the black-box tests cannot make: the static node in an
empty root, the node's errors when it finds no usable trusted roots, the node's use of
name-service modules at run time, and a dynamic build updating itself to the release.

    SARNIK_RELEASE_DIST=dist SARNIK_NODE_BINARY=build/sarnik-node python3 tests/release/release_test.py

SARNIK_RELEASE_DIST is the folder that scripts/build-release.sh fills; SARNIK_NODE_BINARY is the
dynamic build, which must report bad roots the same way, and which updates itself to the release
when the release's version is the higher one (build the release with a higher SARNIK_VERSION).
SARNIK_RELEASE_SIGNED_BY names the public key (PEM) whose signature the release's manifest must
carry, when it was built with SARNIK_SIGNING_KEY; SARNIK_KEYED_NODE_BINARY (default
build/sarnik-node-keyed) is the dynamic build that pins the test keys and must install that
signed release.
Tests that need root (a mount namespace and chroot) or ptrace skip when the machine does not
allow them.
"""

import base64
import hashlib
import json
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tools", "dev-server"))
import launch  # noqa: E402

SERVER = launch.SERVER
DIST = os.path.abspath(os.environ.get("SARNIK_RELEASE_DIST", os.path.join(REPO, "dist")))
RELEASE = os.path.join(DIST, "sarnik-node")
DYNAMIC = os.path.abspath(os.environ.get("SARNIK_NODE_BINARY", os.path.join(REPO, "build", "sarnik-node")))
KEYED = os.path.abspath(os.environ.get("SARNIK_KEYED_NODE_BINARY", os.path.join(REPO, "build", "sarnik-node-keyed")))
SIGNED_BY = os.environ.get("SARNIK_RELEASE_SIGNED_BY")

RHEL_BUNDLE = "etc/pki/tls/certs/ca-bundle.crt"
ROOTS_TRIED = ("/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt")


def release_version():
    with open(os.path.join(DIST, "worker-node-update.json")) as f:
        return json.load(f)["version"]


def built_version(binary):
    return subprocess.run([binary, "-version"], check=True, capture_output=True, text=True,
                          timeout=30).stdout.strip()


def numeric_version(text):
    """The node's version order for plain versions such as 1.9.1 or 1.9.1.1 (lists of different
    lengths compare as if the shorter had trailing zeros)."""
    parts = [int(m.group()) if m else 0 for m in (re.match(r"\d+", p) for p in text.split("."))]
    while parts and parts[-1] == 0:
        parts.pop()
    return parts


def update_check_line(binary_version, url, cause):
    """What a run prints for a failed update check before anything else: nothing for a "dev"
    build, which makes no check."""
    if binary_version == "dev":
        return ""
    return 'Update check skipped: Get "%s/downloads/worker-node-update.json": %s\n' % (url, cause)


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def has_program_interpreter(path):
    """Whether an ELF64 little-endian executable has a PT_INTERP program header."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
            raise ValueError("%s is not a little-endian ELF64 file" % path)
        phoff, = struct.unpack_from("<Q", head, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", head, 0x36)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    pt_interp = 3
    return any(struct.unpack_from("<I", table, i * phentsize)[0] == pt_interp for i in range(phnum))


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_ca(directory):
    """A test CA and a leaf for 127.0.0.1 and localhost signed by it; returns (ca, chain, key)."""
    path = lambda name: os.path.join(directory, name)  # noqa: E731
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    openssl("req", "-x509", *ec, "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2",
            "-subj", "/CN=Sarnik release test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", *ec, "-keyout", path("leaf.key"), "-out", path("leaf.csr"), "-subj", "/CN=127.0.0.1")
    with open(path("leaf.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
            "-set_serial", "7", "-days", "2", "-extfile", path("leaf.ext"), "-out", path("leaf.pem"))
    return path("ca.pem"), path("leaf.pem"), path("leaf.key")


def may_use_empty_root():
    """Whether this process may make a private mount namespace and chroot into a folder."""
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("chroot") is None:
        return False
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"], capture_output=True)
    return probe.returncode == 0


def may_trace():
    if shutil.which("strace") is None:
        return False
    return subprocess.run(["strace", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


class devServer:
    """The development server over HTTPS on a free loopback port, with its own database."""

    def __init__(self, workdir, chain, key, releases=None):
        self.db = os.path.join(workdir, "dev.sqlite")
        self.log = open(os.path.join(workdir, "server.log"), "w+")
        extra = ["--releases", releases] if releases is not None else []
        try:
            self.server = launch.start(["--db", self.db, "--port", "0", "--tls-cert", chain, "--tls-key", key, *extra],
                                       os.path.join(workdir, "port"), output=self.log)
        except BaseException:
            self.log.close()
            raise
        self.url = self.server.url("https")

    def admin(self, *args):
        subprocess.run([sys.executable, SERVER, args[0], "--db", self.db, *args[1:]], check=True,
                       capture_output=True, timeout=30)

    def requests(self):
        """The request lines the server has printed so far ("GET /path 200 note")."""
        self.log.flush()
        with open(self.log.name) as f:
            return [line.rstrip("\n") for line in f if line.startswith(("GET ", "POST "))]

    def node(self, node_id):
        with sqlite3.connect(self.db) as conn:
            conn.row_factory = sqlite3.Row
            return conn.execute("SELECT * FROM nodes WHERE node_id = ?", (node_id,)).fetchone()

    def close(self):
        self.server.stop()
        self.log.close()


class emptyRoot:
    """A folder that holds only the release executable, /proc (mounted per run), an empty /tmp,
    a home folder and, when given, a CA bundle at the RHEL location."""

    def __init__(self, workdir, bundle=None):
        self.path = os.path.join(workdir, "root")
        for d in ("proc", "tmp", "home/node"):
            os.makedirs(os.path.join(self.path, d))
        os.chmod(os.path.join(self.path, "tmp"), 0o1777)
        shutil.copy2(RELEASE, os.path.join(self.path, "sarnik-node"))
        if bundle is not None:
            os.makedirs(os.path.join(self.path, os.path.dirname(RHEL_BUNDLE)))
            shutil.copy(bundle, os.path.join(self.path, RHEL_BUNDLE))

    def command(self, args):
        """unshare, mount and chroot run outside; only /sarnik-node runs inside the root."""
        script = 'mount -t proc proc "$0/proc" && exec chroot "$0" /sarnik-node "$@"'
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, self.path, *args]

    def run(self, args, env=None, trace=None):
        cmd = self.command(args)
        if trace is not None:
            cmd = ["strace", "-ff", "-qq", "-o", trace, "-e", "trace=openat,open,execve,clone,clone3,fork,vfork",
                   *cmd]
        # INVOCATION_ID as systemd sets it: scheduled runs start at once instead of at the node's own second.
        full_env = {"HOME": "/home/node", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "INVOCATION_ID": "0" * 32}
        full_env.update(env or {})
        return subprocess.run(cmd, env=full_env, capture_output=True, text=True, timeout=120)


def node_opened_files(trace, program="/sarnik-node"):
    """The files that the node's own process and its threads opened, from `strace -ff -o trace`:
    what a process did once it executed the node, and what its clones did."""
    calls = {}  # pid -> [(call, args, result)]
    for name in os.listdir(os.path.dirname(trace)):
        if name.startswith(os.path.basename(trace) + "."):
            pid = int(name.rsplit(".", 1)[1])
            calls[pid] = []
            with open(os.path.join(os.path.dirname(trace), name)) as f:
                for line in f:
                    m = re.match(r"(\w+)\((.*)\)\s+=\s+(-?\d+)", line)
                    if m:
                        calls[pid].append((m.group(1), m.group(2), int(m.group(3))))
    node_pids, opened = set(), []

    def follow(pid, from_start):
        node_pids.add(pid)
        inside = from_start
        for call, args, result in calls.get(pid, []):
            if call == "execve" and result == 0:
                inside = args.startswith('"%s"' % program)
            elif inside and call in ("clone", "clone3", "fork", "vfork") and result > 0:
                follow(result, True)
            elif inside and call in ("open", "openat"):
                opened.append(re.search(r'"([^"]*)"', args).group(1))

    for pid, lines in calls.items():
        if any(c == "execve" and r == 0 and a.startswith('"%s"' % program) for c, a, r in lines):
            follow(pid, False)
    return node_pids, opened


@unittest.skipUnless(os.path.exists(RELEASE), "no release build in " + DIST)
class EmptyRoot(unittest.TestCase):
    def setUp(self):
        if not may_use_empty_root():
            self.skipTest("needs root, a private mount namespace and chroot")
        self.tmp = tempfile.TemporaryDirectory()
        self.ca, chain, key = make_ca(self.tmp.name)
        self.server = devServer(self.tmp.name, chain, key)
        self.addCleanup(self.server.close)
        self.addCleanup(self.tmp.cleanup)

    def test_enrolls_reports_and_answers_version(self):
        root = emptyRoot(self.tmp.name, bundle=self.ca)
        run = root.run(["-version"])
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, release_version() + "\n", ""))

        run = root.run(["-server", self.server.url, "-scheduled-run"])
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("Sarnik node error", run.stderr)
        # Kept under the home folder that HOME names, with no password database to ask.
        cred_path = os.path.join(root.path, "home/node/.config/sarnik/node.json")
        with open(cred_path) as f:
            node_id = json.load(f)["node_id"]
        self.assertTrue(node_id)

        self.server.admin("set-policy", node_id, "--heartbeat-interval", "0", "--inventory-interval", "0")
        trace = None
        if may_trace():
            os.makedirs(os.path.join(self.tmp.name, "trace"))
            trace = os.path.join(self.tmp.name, "trace", "calls")
        run = root.run(["-server", self.server.url, "-scheduled-run"], trace=trace)
        self.assertEqual(run.returncode, 0, run.stderr)
        row = self.server.node(node_id)
        self.assertIsNotNone(row["last_heartbeat_at"])
        inventory = json.loads(row["inventory_json"])
        self.assertEqual(inventory["hostname"], os.uname().nodename)  # from the kernel
        self.assertEqual(inventory["tools"]["sarnik_node"], release_version())

        if trace is not None:
            # Name-service modules would show as shared objects, the password or services
            # database, or a locale's gconv modules. c-ares reads resolv.conf, hosts and
            # nsswitch.conf itself, as plain files.
            pids, opened = node_opened_files(trace)
            self.assertTrue(pids, "the trace shows no node process")
            forbidden = [p for p in opened
                         if re.search(r"\.so(\.|$)|ld\.so|/etc/(passwd|group|services|protocols|shadow)|gconv|openssl\.cnf", p)]
            self.assertEqual(forbidden, [])

    def test_no_trusted_roots(self):
        root = emptyRoot(self.tmp.name, bundle=None)
        run = root.run(["-server", self.server.url, "-scheduled-run"])
        manifest = self.server.url + "/downloads/worker-node-update.json"
        enroll = self.server.url + "/api/backend/worker-nodes/enroll"
        self.assertEqual(run.returncode, 1, run.stderr)
        # The update check's failure is reported first and the run goes on to the enrollment,
        # whose failure ends it. Both name the places tried.
        lines = run.stderr.splitlines()
        expected = ['Sarnik node error: Post "%s": no trusted roots found (tried ' % enroll]
        if release_version() != "dev":
            expected.insert(0, 'Update check skipped: Get "%s": no trusted roots found (tried ' % manifest)
        self.assertEqual(len(lines), len(expected), run.stderr)
        for line, start in zip(lines, expected):
            self.assertTrue(line.startswith(start), line)
            for place in ROOTS_TRIED:
                self.assertIn(place, line)
        self.assertFalse(os.path.exists(os.path.join(root.path, "home/node/.config/sarnik/node.json")))


class BadRoots(unittest.TestCase):
    """SSL_CERT_FILE naming a missing file or a file that is no PEM bundle, for both builds."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        _, chain, key = make_ca(self.tmp.name)
        self.server = devServer(self.tmp.name, chain, key)
        self.addCleanup(self.server.close)

    def test_named_roots_that_cannot_be_used(self):
        junk = os.path.join(self.tmp.name, "junk.pem")
        with open(junk, "w") as f:
            f.write("not a certificate\n")
        missing = os.path.join(self.tmp.name, "missing.pem")
        rows = [
            ("missing file", missing, "trusted roots from SSL_CERT_FILE: stat %s: no such file or directory" % missing),
            ("not PEM", junk, "error setting certificate file: " + junk),
        ]
        binaries = [b for b in (RELEASE, DYNAMIC) if os.path.exists(b)]
        self.assertTrue(binaries, "no node executable to test")
        for binary in binaries:
            version = built_version(binary)
            for name, cert_file, cause in rows:
                with self.subTest(binary=binary, case=name):
                    home = tempfile.mkdtemp(dir=self.tmp.name)
                    run = subprocess.run([binary, "-server", self.server.url, "-scheduled-run"],
                                         env={"HOME": home, "PATH": "/nonexistent", "SSL_CERT_FILE": cert_file,
                                              "INVOCATION_ID": "0" * 32},
                                         capture_output=True, text=True, timeout=120)
                    enroll = self.server.url + "/api/backend/worker-nodes/enroll"
                    self.assertEqual(run.returncode, 1, run.stderr)
                    # The update check's failure is reported first and the run goes on to the
                    # enrollment, whose failure ends it.
                    self.assertEqual(run.stderr, update_check_line(version, self.server.url, cause) +
                                     'Sarnik node error: Post "%s": %s\n' % (enroll, cause))


@unittest.skipUnless(SIGNED_BY, "the release was not signed for the tests: set SARNIK_RELEASE_SIGNED_BY")
class SignedManifest(unittest.TestCase):
    """build-release.sh with SARNIK_SIGNING_KEY: the manifest's target carries the signature of
    the statement that a keyed node rebuilds from the manifest."""

    def verify(self, message, signature):
        with tempfile.TemporaryDirectory() as tmp:
            paths = [os.path.join(tmp, name) for name in ("statement", "signature")]
            for path, data in zip(paths, (message, signature)):
                with open(path, "wb") as f:
                    f.write(data)
            return subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", SIGNED_BY, "-rawin",
                                   "-in", paths[0], "-sigfile", paths[1]], capture_output=True).returncode == 0

    def test_signature_verifies(self):
        with open(os.path.join(DIST, "worker-node-update.json"), "rb") as f:
            manifest = json.loads(f.read())
        target = manifest["targets"]["linux/amd64"]
        self.assertEqual((target["file"], target["sha256"]), ("sarnik-node", sha256_of(RELEASE)))
        signature = base64.b64decode(target["signature"], validate=True)
        statement = "sarnik-node release\nversion %s\nplatform linux/amd64\nfile sarnik-node\nsha256 %s\n"
        self.assertTrue(self.verify((statement % (manifest["version"], target["sha256"])).encode(), signature))
        self.assertFalse(self.verify((statement % (manifest["version"] + ".1", target["sha256"])).encode(), signature))


@unittest.skipUnless(os.path.exists(RELEASE) and os.path.exists(DYNAMIC), "needs the release and the dynamic build")
class SelfUpdate(unittest.TestCase):
    """An installed dynamic build of an older version finds the release on the dev server,
    replaces itself with it, and the next run is the release's."""

    binary = DYNAMIC

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.old, self.new = built_version(self.binary), release_version()
        if self.old == "dev" or numeric_version(self.new) <= numeric_version(self.old):
            self.skipTest("the release (%s) is not newer than the build (%s): build it with a higher "
                          "SARNIK_VERSION" % (self.new, self.old))
        self.ca, chain, key = make_ca(self.tmp.name)
        self.releases = os.path.join(self.tmp.name, "releases")
        self.file = self.publish()
        self.server = devServer(self.tmp.name, chain, key, releases=self.releases)
        self.addCleanup(self.server.close)

    def publish(self):
        """Fills self.releases; returns the release's file name there."""
        publish = subprocess.run([sys.executable, SERVER, "publish", "--releases", self.releases, RELEASE],
                                 capture_output=True, text=True, timeout=60, check=True)
        self.assertIn("Published Sarnik Node %s as " % self.new, publish.stdout)
        return "sarnik-node-" + self.new

    def install(self):
        """A copy of the build to update, and the command and environment of a run by hand (a scheduled
        run would wait for its minute of the rollout)."""
        install = os.path.join(self.tmp.name, "install", "sarnik-node")
        os.makedirs(os.path.dirname(install))
        shutil.copy2(self.binary, install)
        self.assertTrue(has_program_interpreter(install), "the update must start from a dynamic build")
        home = os.path.join(self.tmp.name, "home")
        os.makedirs(home)
        env = {"HOME": home, "PATH": "/usr/bin:/bin", "SSL_CERT_FILE": self.ca}
        return install, home, lambda: subprocess.run([install, "-server", self.server.url, "-no-autostart"], env=env,
                                                     capture_output=True, text=True, timeout=120)

    def downloads(self):
        return [r for r in self.server.requests() if r.startswith("GET /downloads/sarnik-node")]

    def test_dynamic_build_updates_itself_to_the_release(self):
        install, home, run_node = self.install()
        one_download = ["GET /downloads/%s 200 %s (%d bytes)" % (self.file, self.file, os.path.getsize(RELEASE))]

        # The run that installs the update ends there: nothing is enrolled.
        run = run_node()
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (0, "Sarnik Node %s installed; it will be used on the next run.\n" % self.new, ""))
        with open(os.path.join(DIST, "sarnik-node.sha256")) as f:
            published_digest = f.read().split()[0]
        self.assertEqual(sha256_of(install), sha256_of(RELEASE))
        self.assertEqual(sha256_of(install), published_digest)
        self.assertFalse(has_program_interpreter(install))
        self.assertTrue(os.access(install, os.X_OK))
        self.assertEqual(sha256_of(install + ".previous"), sha256_of(self.binary))
        self.assertFalse(os.path.exists(install + ".update"))
        self.assertFalse(os.path.exists(os.path.join(home, ".config", "sarnik", "node.json")))
        self.assertEqual(self.downloads(), one_download)

        # The next run is the release's: it finds nothing newer, enrolls and reports its version.
        run = run_node()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        self.assertRegex(run.stdout, r"\ANode registered successfully: \S+\n\Z")
        with open(os.path.join(home, ".config", "sarnik", "node.json")) as f:
            node_id = json.load(f)["node_id"]
        self.assertEqual(run.stdout.split()[-1], node_id)
        row = self.server.node(node_id)
        self.assertEqual(json.loads(row["inventory_json"])["tools"]["sarnik_node"], self.new)
        self.assertEqual(self.downloads(), one_download)
        manifests = [r for r in self.server.requests() if r.startswith("GET /downloads/worker-node-update.json 200")]
        self.assertEqual(len(manifests), 2)
        self.assertEqual(sha256_of(install), sha256_of(RELEASE))


@unittest.skipUnless(SIGNED_BY and os.path.exists(KEYED), "needs the release signed for the tests and the keyed build")
class KeyedSelfUpdate(SelfUpdate):
    """The dynamic build that pins the test keys, served build-release.sh's own signed manifest:
    it installs the release, and refuses it relabelled as newer without downloading it."""

    binary = KEYED

    def publish(self):
        os.makedirs(self.releases)
        for name in ("sarnik-node", "worker-node-update.json"):
            shutil.copy2(os.path.join(DIST, name), self.releases)
        return "sarnik-node"

    def test_relabelled_release_is_refused(self):
        path = os.path.join(self.releases, "worker-node-update.json")
        with open(path) as f:
            manifest = json.load(f)
        manifest["version"] = self.new + ".1"
        with open(path, "w") as f:
            json.dump(manifest, f)
        install, _, run_node = self.install()
        run = run_node()
        # The check fails and the run goes on to enroll.
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "Update check skipped: update signature verification failed\n")
        self.assertRegex(run.stdout, r"\ANode registered successfully: \S+\n\Z")
        self.assertEqual(self.downloads(), [])
        self.assertEqual(sha256_of(install), sha256_of(self.binary))
        self.assertFalse(os.path.exists(install + ".update"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
