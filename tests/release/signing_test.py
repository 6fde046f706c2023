#!/usr/bin/env python3
"""The release signing tools: scripts/release_manifest.py (which build-release.sh and the dev
server's publish call) and scripts/sign-release.sh, checked with the openssl command against the
statement as the node rebuilds it, and with the test-only keys of tests/fixtures/release-keys.

    python3 tests/release/signing_test.py
"""

import base64
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
HELPER = os.path.join(REPO, "scripts", "release_manifest.py")
SIGN_RELEASE = os.path.join(REPO, "scripts", "sign-release.sh")
KEYS = os.path.join(REPO, "tests", "fixtures", "release-keys")
MANIFEST = "worker-node-update.json"


def key(name, kind="pem"):
    return os.path.join(KEYS, "%s.%s" % (name, kind))


def public_b64(name):
    with open(key(name, "pub.b64")) as f:
        return f.read().strip()


def statement(version, file_name, sha256, platform="linux/amd64"):
    return ("sarnik-node release\nversion %s\nplatform %s\nfile %s\nsha256 %s\n"
            % (version, platform, file_name, sha256)).encode()


def openssl_verifies(public_pem, message, signature, workdir):
    """Whether `openssl pkeyutl -verify` accepts signature over message."""
    msg, sig = os.path.join(workdir, "statement"), os.path.join(workdir, "signature")
    with open(msg, "wb") as f:
        f.write(message)
    with open(sig, "wb") as f:
        f.write(signature)
    done = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", public_pem, "-rawin",
                           "-in", msg, "-sigfile", sig], capture_output=True, text=True, timeout=30)
    return done.returncode == 0


class SigningTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.dist = os.path.join(self.tmp.name, "dist")
        os.makedirs(self.dist)
        self.release = b"\x7fELF stand-in for a release\n"
        with open(os.path.join(self.dist, "sarnik-node"), "wb") as f:
            f.write(self.release)
        self.digest = hashlib.sha256(self.release).hexdigest()

    def run_tool(self, *args, env=None):
        return subprocess.run(list(args), capture_output=True, text=True, timeout=60,
                              env={**os.environ, **(env or {})})

    def write(self, *extra, version="1.9.2"):
        done = self.run_tool(sys.executable, HELPER, "write", "--version", version, *extra, self.dist)
        self.assertEqual(done.returncode, 0, done.stderr)

    def manifest_bytes(self):
        with open(os.path.join(self.dist, MANIFEST), "rb") as f:
            return f.read()

    def signature(self):
        return base64.b64decode(json.loads(self.manifest_bytes())["targets"]["linux/amd64"]["signature"],
                                validate=True)

    def test_signed_manifest_binds_version_platform_file_and_digest(self):
        self.write("--signing-key", key("test-a"))
        manifest = json.loads(self.manifest_bytes())
        text = manifest["targets"]["linux/amd64"]["signature"]
        self.assertEqual(manifest, {"version": "1.9.2", "targets": {"linux/amd64": {
            "file": "sarnik-node", "sha256": self.digest, "signature": text}}})
        self.assertEqual(len(text), 88)
        signature = self.signature()
        self.assertTrue(openssl_verifies(key("test-a", "pub.pem"), statement("1.9.2", "sarnik-node", self.digest),
                                         signature, self.tmp.name))
        # Any other statement, or another key, fails.
        other_digest = "0" + self.digest[1:]
        rows = [
            ("another key", "test-b", statement("1.9.2", "sarnik-node", self.digest)),
            ("relabelled version", "test-a", statement("1.9.3", "sarnik-node", self.digest)),
            ("version with a v", "test-a", statement("v1.9.2", "sarnik-node", self.digest)),
            ("another file", "test-a", statement("1.9.2", "sarnik-node-1.9.2", self.digest)),
            ("another digest", "test-a", statement("1.9.2", "sarnik-node", other_digest)),
            ("upper-case digest", "test-a", statement("1.9.2", "sarnik-node", self.digest.upper())),
            ("another platform", "test-a", statement("1.9.2", "sarnik-node", self.digest, "linux/arm64")),
            ("no final line feed", "test-a", statement("1.9.2", "sarnik-node", self.digest)[:-1]),
        ]
        for name, signer, message in rows:
            with self.subTest(name):
                self.assertFalse(openssl_verifies(key(signer, "pub.pem"), message, signature, self.tmp.name))

        # Unsigned without a key: the manifest as before signing existed.
        self.write()
        self.assertEqual(self.manifest_bytes(), b'{"version":"1.9.2","targets":{"linux/amd64":'
                         b'{"file":"sarnik-node","sha256":"%s"}}}\n' % self.digest.encode())

    def test_offline_signing_gives_the_bytes_of_a_signed_build(self):
        self.write("--signing-key", key("test-a"))
        signed_at_build = self.manifest_bytes()
        self.write()
        os.chmod(os.path.join(self.dist, MANIFEST), 0o640)
        done = self.run_tool(SIGN_RELEASE, "--key", key("test-a"), self.dist)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("signed by key %s" % public_b64("test-a"), done.stdout)
        self.assertEqual(self.manifest_bytes(), signed_at_build)
        self.assertEqual(os.stat(os.path.join(self.dist, MANIFEST)).st_mode & 0o777, 0o640)

        # Signing again replaces the signature; the key may come from the environment.
        done = self.run_tool(SIGN_RELEASE, self.dist, env={"SARNIK_SIGNING_KEY": key("test-b")})
        self.assertEqual(done.returncode, 0, done.stderr)
        message = statement("1.9.2", "sarnik-node", self.digest)
        self.assertTrue(openssl_verifies(key("test-b", "pub.pem"), message, self.signature(), self.tmp.name))
        self.assertFalse(openssl_verifies(key("test-a", "pub.pem"), message, self.signature(), self.tmp.name))
        self.assertEqual(sorted(os.listdir(self.dist)), ["sarnik-node", MANIFEST])

    def test_refusals_leave_the_manifest_as_it_was(self):
        ec_key = os.path.join(self.tmp.name, "ec.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-out", ec_key], check=True, capture_output=True)
        self.write()
        unsigned = self.manifest_bytes()
        path = os.path.join(self.dist, MANIFEST)

        def manifest(version="1.9.2", file_name="sarnik-node", sha256=self.digest):
            return json.dumps({"version": version, "targets": {"linux/amd64": {"file": file_name, "sha256": sha256}}})

        rows = [  # name, manifest text (None: the unsigned one), key, expected error text
            ("digest of another file", manifest(sha256="ab" * 32), key("test-a"), "the manifest says " + "ab" * 32),
            ("file missing", manifest(file_name="sarnik-node-2"), key("test-a"), "No such file or directory"),
            ("file with a folder", manifest(file_name="../dist/sarnik-node"), key("test-a"), "not a plain file name"),
            ("digest not hexadecimal", manifest(sha256="sha256:" + self.digest), key("test-a"), "is not 64 hexadecimal"),
            ("line feed in the version", manifest(version="1.9.2\nfile x"), key("test-a"), "control character"),
            ("no targets", '{"version":"1.9.2","targets":{}}', key("test-a"), 'no "targets"'),
            ("not JSON", "<html>", key("test-a"), "is not JSON"),
            ("not an Ed25519 key", None, ec_key, "is not an Ed25519 key"),
            ("no such key", None, os.path.join(self.tmp.name, "missing.pem"), "read signing key: [Errno 2]"),
        ]
        for name, text, signing_key, error in rows:
            with self.subTest(name):
                before = unsigned if text is None else text.encode()
                with open(path, "wb") as f:
                    f.write(before)
                done = self.run_tool(SIGN_RELEASE, "--key", signing_key, self.dist)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn(error, done.stderr)
                self.assertEqual(self.manifest_bytes(), before)
                self.assertEqual(sorted(os.listdir(self.dist)), ["sarnik-node", MANIFEST])

    def test_verify_accepts_any_pinned_key(self):
        self.write("--signing-key", key("test-b"))
        a, b, other = public_b64("test-a"), public_b64("test-b"), public_b64("test-other")
        rows = [
            ("signer pinned with another", "%s;%s" % (a, b), 0),
            ("signer alone", b, 0),
            ("signer not pinned", "%s;%s" % (a, other), 1),
        ]
        for name, keys, status in rows:
            with self.subTest(name):
                done = self.run_tool(sys.executable, HELPER, "verify", "--keys", keys, self.dist)
                self.assertEqual(done.returncode, status, done.stderr)
        # Relabelled as newer by the server: the signature no longer covers the manifest.
        relabelled = self.manifest_bytes().replace(b'"1.9.2"', b'"1.9.3"')
        with open(os.path.join(self.dist, MANIFEST), "wb") as f:
            f.write(relabelled)
        done = self.run_tool(sys.executable, HELPER, "verify", "--keys", b, self.dist)
        self.assertEqual(done.returncode, 1)
        self.assertIn("no pinned key signed linux/amd64", done.stderr)
        done = self.run_tool(sys.executable, HELPER, "verify", "--keys", b[:-2], self.dist)
        self.assertIn("is not the base64 of a 32-byte Ed25519 public key", done.stderr)


if __name__ == "__main__":
    unittest.main()
