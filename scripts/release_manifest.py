#!/usr/bin/env python3
"""The update manifest of a release folder, and its Ed25519 signatures.

    release_manifest.py write --version 1.9.2 [--file sarnik-node] [--signing-key KEY.pem] DIST_DIR
    release_manifest.py sign --signing-key KEY.pem DIST_DIR
    release_manifest.py verify --keys "BASE64;BASE64" DIST_DIR
    release_manifest.py public-key KEY.pem

write makes DIST_DIR/worker-node-update.json for one release file of DIST_DIR, signed when a key
is given; sign adds or replaces the signature of every target of an existing manifest, after
checking each target's digest against its file. verify checks each target against pinned public
keys, as a keyed node does. public-key prints a private key's public half in the form that
SARNIK_RELEASE_KEYS takes. build-release.sh, sign-release.sh and the development server's
publish command all sign through this module.

A node with pinned keys accepts a target only with a "signature": the padded base64 of the pure
Ed25519 signature of the statement below, which binds the version text, the platform, the file
name and the digest, so that a server can neither swap the file nor relabel an old release as
newer. Signing and verifying go through the openssl command; Python 3 standard library only.
"""

import argparse
import base64
import binascii
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile

MANIFEST = "worker-node-update.json"
PLATFORM = "linux/amd64"
# The DER SubjectPublicKeyInfo of an Ed25519 key is this prefix and the 32 raw bytes.
ED25519_SPKI_PREFIX = bytes.fromhex("302a300506032b6570032100")
HEX_DIGEST = re.compile(r"[0-9A-Fa-f]{64}\Z")
CHUNK = 1 << 20


class releaseError(Exception):
    pass


def statement(version, platform, file_name, sha256):
    """The bytes that a target's signature covers."""
    for what, text in (("version", version), ("platform", platform), ("file", file_name)):
        # A line feed would let one statement pass for another.
        if any(ord(c) < 0x20 or c == "\x7f" for c in text):
            raise releaseError("the %s %r holds a control character" % (what, text))
    text = ("sarnik-node release\nversion %s\nplatform %s\nfile %s\nsha256 %s\n"
            % (version, platform, file_name, sha256.lower()))
    try:
        return text.encode()
    except UnicodeEncodeError as err:
        raise releaseError("the version or file is not valid Unicode: %s" % err) from err


def openssl(args, what):
    done = subprocess.run(["openssl", *args], capture_output=True, timeout=60, check=False)
    if done.returncode != 0:
        raise releaseError("%s: %s" % (what, done.stderr.decode(errors="replace").strip() or
                                       "openssl exit status %d" % done.returncode))
    return done.stdout


def public_key(key_path):
    """The raw 32-byte public half of an Ed25519 private key in PEM."""
    try:
        with open(key_path, "rb"):
            pass
    except OSError as err:
        raise releaseError("read signing key: %s" % err) from err
    der = openssl(["pkey", "-in", key_path, "-pubout", "-outform", "DER"], "read signing key " + key_path)
    if len(der) != len(ED25519_SPKI_PREFIX) + 32 or not der.startswith(ED25519_SPKI_PREFIX):
        raise releaseError("signing key %s is not an Ed25519 key" % key_path)
    return der[len(ED25519_SPKI_PREFIX):]


def public_key_text(key_path):
    """The public half of an Ed25519 private key as SARNIK_RELEASE_KEYS writes it."""
    return base64.b64encode(public_key(key_path)).decode()


def public_key_pem(raw):
    return b"-----BEGIN PUBLIC KEY-----\n" + base64.b64encode(ED25519_SPKI_PREFIX + raw) + b"\n-----END PUBLIC KEY-----\n"


def with_files(contents, work):
    """Writes each bytes value of contents to a file in a private temporary folder and calls
    work with their paths; openssl signs and verifies Ed25519 only from files, not pipes."""
    with tempfile.TemporaryDirectory(prefix="sarnik-sign-") as tmp:
        paths = []
        for i, data in enumerate(contents):
            paths.append(os.path.join(tmp, str(i)))
            with open(paths[-1], "wb") as f:
                f.write(data)
        return work(*paths)


def sign(key_path, message):
    """The 64-byte Ed25519 signature of message by the PEM private key at key_path."""
    public_key(key_path)  # openssl would sign as readily with an RSA or EC key
    signature = with_files([message], lambda path: openssl(
        ["pkeyutl", "-sign", "-rawin", "-inkey", key_path, "-in", path], "sign with " + key_path))
    if len(signature) != 64:
        raise releaseError("signing with %s gave %d bytes, not an Ed25519 signature" % (key_path, len(signature)))
    return signature


def verifies(raw_public_key, message, signature):
    def check(pub, msg, sig):
        done = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-rawin", "-in", msg,
                               "-sigfile", sig], capture_output=True, timeout=60, check=False)
        return done.returncode == 0
    return with_files([public_key_pem(raw_public_key), message, signature], check)


def file_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(CHUNK):
            digest.update(chunk)
    return digest.hexdigest()


def targets(manifest):
    """(platform, target) for every target of a decoded manifest, after checking its shape."""
    if not isinstance(manifest, dict) or not isinstance(manifest.get("version"), str):
        raise releaseError('the manifest has no "version" text')
    found = manifest.get("targets")
    if not isinstance(found, dict) or not found:
        raise releaseError('the manifest has no "targets"')
    for platform, target in found.items():
        if not isinstance(target, dict) or not all(isinstance(target.get(k), str) for k in ("file", "sha256")):
            raise releaseError('target %s needs "file" and "sha256" texts' % platform)
        name = target["file"]
        # The node downloads only plain names from its downloads area.
        if not name or "/" in name or name in (".", ".."):
            raise releaseError("target %s names %r, which is not a plain file name" % (platform, name))
        if not HEX_DIGEST.match(target["sha256"]):
            raise releaseError("target %s: sha256 %r is not 64 hexadecimal digits" % (platform, target["sha256"]))
        yield platform, target


def sign_manifest(manifest, dist_dir, key_path):
    """Adds or replaces the "signature" of every target, after checking that the target's file
    in dist_dir has the target's digest. Changes nothing on any error."""
    signatures = {}
    for platform, target in targets(manifest):
        path = os.path.join(dist_dir, target["file"])
        try:
            actual = file_digest(path)
        except OSError as err:
            raise releaseError("target %s: %s" % (platform, err)) from err
        if actual != target["sha256"].lower():
            raise releaseError("target %s: %s has sha256 %s, the manifest says %s"
                               % (platform, path, actual, target["sha256"]))
        message = statement(manifest["version"], platform, target["file"], target["sha256"])
        signatures[platform] = base64.b64encode(sign(key_path, message)).decode()
    for platform, signature in signatures.items():
        manifest["targets"][platform]["signature"] = signature
    return manifest


def parse_keys(text):
    """The raw public keys of a SARNIK_RELEASE_KEYS text: padded base64 of 32 bytes, ";"-separated."""
    keys = []
    for item in (part.strip() for part in text.split(";")):
        if not item:
            continue
        try:
            raw = base64.b64decode(item, validate=True)
        except binascii.Error:
            raw = b""
        if len(raw) != 32 or len(item) != 44:
            raise releaseError("%r is not the base64 of a 32-byte Ed25519 public key" % item)
        keys.append(raw)
    return keys


def verify_manifest(manifest, keys):
    """The platforms whose signature no pinned key accepts (empty when all verify)."""
    failed = []
    for platform, target in targets(manifest):
        try:
            signature = base64.b64decode(target.get("signature", ""), validate=True)
        except (binascii.Error, TypeError, ValueError):
            signature = b""
        message = statement(manifest["version"], platform, target["file"], target["sha256"])
        if len(signature) != 64 or not any(verifies(key, message, signature) for key in keys):
            failed.append(platform)
    return failed


def encode(manifest):
    """The manifest's file form: compact JSON and a line feed, members in their order."""
    return (json.dumps(manifest, separators=(",", ":")) + "\n").encode()


def read_manifest(path):
    try:
        with open(path, "rb") as f:
            return json.loads(f.read())
    except OSError as err:
        raise releaseError(str(err)) from err
    except ValueError as err:
        raise releaseError("%s is not JSON: %s" % (path, err)) from err


def write_atomically(path, data, mode=0o644):
    """Writes a temporary file beside path and renames it over path, so that a server reading the
    folder sees the old manifest or the new one, never a part."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(dir=directory, prefix="." + os.path.basename(path) + ".")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(tmp, mode)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def cmd_write(args):
    path = os.path.join(args.dist_dir, args.file)
    try:
        digest = file_digest(path)
    except OSError as err:
        raise releaseError(str(err)) from err
    manifest = {"version": args.version, "targets": {PLATFORM: {"file": args.file, "sha256": digest}}}
    list(targets(manifest))
    if args.signing_key:
        sign_manifest(manifest, args.dist_dir, args.signing_key)
    write_atomically(os.path.join(args.dist_dir, MANIFEST), encode(manifest))
    return "%s: version %s, %s%s" % (os.path.join(args.dist_dir, MANIFEST), args.version, args.file,
                                     ", signed" if args.signing_key else "")


def cmd_sign(args):
    path = os.path.join(args.dist_dir, MANIFEST)
    manifest = sign_manifest(read_manifest(path), args.dist_dir, args.signing_key)
    mode = os.stat(path).st_mode & 0o7777
    write_atomically(path, encode(manifest), mode)
    return "%s: version %s, %d target(s) signed by key %s" % (path, manifest["version"], len(manifest["targets"]),
                                                              public_key_text(args.signing_key))


def cmd_verify(args):
    keys = parse_keys(args.keys)
    if not keys:
        raise releaseError("no public key given")
    path = os.path.join(args.dist_dir, MANIFEST)
    manifest = read_manifest(path)
    failed = verify_manifest(manifest, keys)
    if failed:
        raise releaseError("%s: no pinned key signed %s" % (path, ", ".join(failed)))
    return "%s: version %s, every target signed by a pinned key" % (path, manifest["version"])


def cmd_public_key(args):
    return public_key_text(args.key)


def main(argv=None):
    parser = argparse.ArgumentParser(description="Write, sign and verify a release folder's update manifest")
    sub = parser.add_subparsers(dest="command", required=True)
    write = sub.add_parser("write", help="write the manifest for one release file, signed when a key is given")
    write.add_argument("--version", required=True)
    write.add_argument("--file", default="sarnik-node")
    write.add_argument("--signing-key", help="Ed25519 private key (PEM)")
    write.add_argument("dist_dir")
    write.set_defaults(run=cmd_write)
    sign_parser = sub.add_parser("sign", help="sign every target of an existing manifest")
    sign_parser.add_argument("--signing-key", required=True, help="Ed25519 private key (PEM)")
    sign_parser.add_argument("dist_dir")
    sign_parser.set_defaults(run=cmd_sign)
    verify = sub.add_parser("verify", help="check every target's signature against pinned public keys")
    verify.add_argument("--keys", required=True, help='public keys as in SARNIK_RELEASE_KEYS: "BASE64;BASE64"')
    verify.add_argument("dist_dir")
    verify.set_defaults(run=cmd_verify)
    pub = sub.add_parser("public-key", help="print the base64 public half of an Ed25519 private key")
    pub.add_argument("key")
    pub.set_defaults(run=cmd_public_key)
    args = parser.parse_args(argv)
    try:
        print(args.run(args))
    except (releaseError, OSError, subprocess.SubprocessError) as err:
        print("%s %s: %s" % (os.path.basename(sys.argv[0]), args.command, err), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
