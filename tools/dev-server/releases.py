"""Node releases of the development server: the update manifest and release files, served from a
folder, and the publish command that puts a built node there.

    server.py serve --db dev.sqlite --releases DIR
    server.py publish --releases DIR [--version 1.9.2] [--signing-key KEY.pem] build-next/sarnik-node

The folder holds worker-node-update.json and the release files it names. Without --releases the
manifest answers 404, as on a server that has published nothing. With --signing-key the manifest
is signed as build-release.sh signs it, for nodes built with that key's public half pinned.
"""

import hashlib
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "scripts"))
import release_manifest  # noqa: E402  the release tools' manifest writer and signer
from common import write_atomically  # noqa: E402

DOWNLOADS = "/downloads/"
MANIFEST = release_manifest.MANIFEST
PLATFORM = release_manifest.PLATFORM

# Names that the server hands out: one path element, no hidden or special names.
SAFE_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*\Z")
CHUNK = 1 << 16


def add_arguments(serve_parser):
    serve_parser.add_argument("--releases", help="folder with worker-node-update.json and release files")


def add_publish_command(sub):
    publish = sub.add_parser("publish", help="put a built node into the releases folder and name it in the manifest")
    publish.add_argument("--releases", required=True)
    publish.add_argument("--version", help="the release's version text; default: what BINARY -version prints")
    publish.add_argument("--signing-key", help="sign the manifest with this Ed25519 private key (PEM)")
    publish.add_argument("binary")
    publish.set_defaults(run=cmd_publish)


def wants(method, path, folder):
    """Whether a request is a download that the releases folder answers."""
    return bool(folder) and method == "GET" and path.startswith(DOWNLOADS)


def answer(handler, folder, path):
    """Sends the manifest or a release file from folder, or a JSON 404; returns (status, note)."""
    name = path[len(DOWNLOADS):]
    file_path = os.path.join(folder, name)
    if not SAFE_NAME.match(name) or not os.path.isfile(file_path):
        payload = b'{"detail":"Not Found"}'
        handler.send_response(404)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(len(payload)))
        handler.end_headers()
        handler.wfile.write(payload)
        return 404, "no update published" if name == MANIFEST else "no such release file"
    with open(file_path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json" if name == MANIFEST else "application/octet-stream")
        handler.send_header("Content-Length", str(size))
        handler.end_headers()
        while True:
            chunk = f.read(CHUNK)
            if not chunk:
                break
            handler.wfile.write(chunk)
    return 200, "%s (%d bytes)" % (name, size)


def binary_version(binary):
    done = subprocess.run([os.path.abspath(binary), "-version"], capture_output=True, text=True, timeout=30,
                          check=False)
    version = done.stdout.strip()
    if done.returncode != 0 or not version:
        raise ValueError("%s -version gave no version (exit status %d)" % (binary, done.returncode))
    return version


def publish(folder, binary, version=None, signing_key=None):
    """Copies binary into folder as sarnik-node-VERSION and names it in the manifest, signed by
    signing_key when given. Returns the version, file name, digest and the signer's public key."""
    # An unusable key fails before the folder changes.
    signer = release_manifest.public_key_text(signing_key) if signing_key is not None else None
    if version is None:
        version = binary_version(binary)
    name = "sarnik-node-" + version
    if not SAFE_NAME.match(name):
        raise ValueError("version %r does not make a plain file name" % version)
    with open(binary, "rb") as f:
        data = f.read()
    os.makedirs(folder, exist_ok=True)
    write_atomically(os.path.join(folder, name), data, 0o755)
    digest = hashlib.sha256(data).hexdigest()
    manifest = {"version": version, "targets": {PLATFORM: {"file": name, "sha256": digest}}}
    if signing_key is not None:
        release_manifest.sign_manifest(manifest, folder, signing_key)
    # The release file is in place before the manifest names it.
    write_atomically(os.path.join(folder, MANIFEST), (json.dumps(manifest, indent=2) + "\n").encode())
    return version, name, digest, signer


def cmd_publish(args):
    try:
        version, name, digest, signer = publish(args.releases, args.binary, args.version, args.signing_key)
    except (OSError, ValueError, subprocess.SubprocessError, release_manifest.releaseError) as err:
        print("publish: %s" % err, file=sys.stderr)
        return 1
    signed = ", signed by key " + signer if signer is not None else ""
    print("Published Sarnik Node %s as %s (sha256 %s%s)" % (version, os.path.join(args.releases, name), digest, signed))
    return 0
