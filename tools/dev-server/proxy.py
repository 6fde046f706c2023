"""Stand-in for the five public source APIs: an HTTP CONNECT proxy that terminates TLS itself.

    sources = start_sources(proxy_port=0, ca_file="ca.pem", pages_dir=PAGES_DIR)
    # HTTPS_PROXY=http://127.0.0.1:<sources.port> SSL_CERT_FILE=ca.pem curl https://api.openalex.org/works?cursor=%2A
    sources.close()

At start a fresh test CA and one leaf certificate for the five API hosts are made with the
openssl command line; only the CA certificate leaves the private key directory. A tunnel to
one of the five hosts on port 443 is answered by the proxy itself, from recorded pages: the
pages folder holds sources.json, which names for each host its path, the query parameter that
carries the cursor, the cursor of the first page and a file per cursor. Tunnels to any other
host are refused, so the proxy never reaches the outside world.
"""

import http.server
import json
import os
import secrets
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse

from common import write_atomically

SOURCE_HOSTS = ("api.openalex.org", "api.crossref.org", "api.datacite.org", "www.ebi.ac.uk", "export.arxiv.org")

PAGES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages")


def log(line):
    print("proxy " + line, flush=True)


def make_test_ca(directory):
    """Writes ca.pem and, signed by it, leaf.pem and leaf.key for SOURCE_HOSTS into directory."""
    path = lambda name: os.path.join(directory, name)  # noqa: E731

    def openssl(*args):
        result = subprocess.run(["openssl", *args], capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError("openssl %s failed: %s" % (args[0], result.stderr.strip()))

    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    openssl("req", "-x509", *ec, "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "7",
            "-subj", "/CN=Sarnik dev server test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", *ec, "-keyout", path("leaf.key"), "-out", path("leaf.csr"),
            "-subj", "/CN=" + SOURCE_HOSTS[0])
    with open(path("leaf.ext"), "w") as f:
        f.write("subjectAltName=%s\n" % ",".join("DNS:" + h for h in SOURCE_HOSTS))
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    openssl("x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
            "-set_serial", "0x" + secrets.token_hex(8), "-days", "7", "-extfile", path("leaf.ext"),
            "-out", path("leaf.pem"))
    return path("ca.pem"), path("leaf.pem"), path("leaf.key")


class RecordedSite:
    """One API host: its path, its cursor parameter and its pages by cursor."""

    def __init__(self, entry, read_page):
        self.path = entry["path"]
        self.cursor_param = entry["cursor_param"]
        self.first_cursor = entry["first_cursor"]
        self.content_type = entry["content_type"]
        self.pages = {cursor: (name, read_page(name)) for cursor, name in entry["pages"].items()}


def load_pages(pages_dir):
    with open(os.path.join(pages_dir, "sources.json")) as f:
        manifest = json.load(f)
    unknown = set(manifest) - set(SOURCE_HOSTS)
    if unknown:
        raise ValueError("sources.json names hosts outside the certificate: %s" % ", ".join(sorted(unknown)))
    files = {}  # one copy of a file that several cursors share

    def read_page(name):
        if name not in files:
            with open(os.path.join(pages_dir, name), "rb") as f:
                files[name] = f.read()
        return files[name]

    return {host: RecordedSite(entry, read_page) for host, entry in manifest.items()}


class SourceHandler(http.server.BaseHTTPRequestHandler):
    """Answers the requests inside one TLS tunnel as the tunnel's API host would."""

    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # as in the Sarnik server: no wait for delayed acknowledgements
    server_version = "SarnikDevSources/1"
    timeout = 120

    def __init__(self, request, client_address, server, host):
        self.host = host
        super().__init__(request, client_address, server)

    def log_message(self, format, *args):  # noqa: A002 - the base class's signature
        pass

    def do_GET(self):
        site = self.server.sites[self.host]
        url = urllib.parse.urlsplit(self.path)
        params = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        cursor = params.get(site.cursor_param, [site.first_cursor])[-1]
        page = site.pages.get(cursor) if url.path == site.path else None
        # The query is left out of the log: OpenAlex requests carry the task's API key in it.
        where = "%s%s %s=%s" % (self.host, url.path, site.cursor_param, json.dumps(cursor))
        if page is None:
            body = json.dumps({"error": "no recorded page", "cursor": cursor}).encode()
            self.answer(404, "application/json", body)
            log("GET %s 404 no recorded page" % where)
            return
        name, body = page
        self.answer(200, site.content_type, body)
        log("GET %s 200 %s (%d bytes)" % (where, name, len(body)))

    def answer(self, status, content_type, body):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # as in the Sarnik server: no wait for delayed acknowledgements
    server_version = "SarnikDevProxy/1"
    timeout = 120

    def log_message(self, format, *args):  # noqa: A002 - the base class's signature
        pass

    def do_CONNECT(self):
        host, _, port = self.path.rpartition(":")
        if port != "443" or host not in self.server.sites:
            # Only the recorded hosts: the proxy must never become a way out to the network.
            self.refuse(403, "Forbidden")
            log("CONNECT %s 403 not a recorded source" % self.path)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        try:
            tls = self.server.tls.wrap_socket(self.connection, server_side=True)
        except (ssl.SSLError, OSError) as err:
            log("CONNECT %s TLS handshake failed: %s" % (self.path, err))
            return
        try:
            SourceHandler(tls, self.client_address, self.server, host)
        except (ssl.SSLError, OSError):
            pass  # the client went away mid-request; nothing to answer
        finally:
            tls.close()

    def refuse(self, status, reason):
        body = (reason + "\n").encode()
        self.send_response(status, reason)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def do_GET(self):
        self.refuse(405, "Method Not Allowed")
        log("%s %s 405 only CONNECT is proxied" % (self.command, self.path.split("?", 1)[0]))

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_GET


class SourcesProxy:
    """The running proxy: its port and the CA certificate file that clients trust."""

    def __init__(self, port, ca_file, pages_dir, host="127.0.0.1"):
        self.key_dir = tempfile.mkdtemp(prefix="sarnik-dev-ca-")  # private: mode 0700
        try:
            ca_pem, leaf_pem, leaf_key = make_test_ca(self.key_dir)
            tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            tls.load_cert_chain(leaf_pem, leaf_key)
            tls.set_alpn_protocols(["http/1.1"])
            self.server = http.server.ThreadingHTTPServer((host, port), ProxyHandler, bind_and_activate=False)
            self.server.daemon_threads = True
            self.server.request_queue_size = 64
            self.server.server_bind()
            self.server.server_activate()
            self.server.sites = load_pages(pages_dir)
            self.server.tls = tls
            self.port = self.server.server_address[1]
            publish(ca_pem, ca_file)
        except BaseException:
            shutil.rmtree(self.key_dir, ignore_errors=True)
            raise
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.key_dir, ignore_errors=True)


def publish(source, target):
    # Renamed into place, so a waiting client never reads half a file.
    with open(source, "rb") as src:
        write_atomically(target, src.read(), 0o644)


def add_arguments(parser):
    """Options of `serve` that start the proxy."""
    parser.add_argument("--proxy-port", type=int, help="also serve the source proxy on this port (0: any free one)")
    parser.add_argument("--proxy-port-file", help="write the proxy's port here once it listens")
    parser.add_argument("--ca-file", help="write the proxy's CA certificate here (needed with --proxy-port)")
    parser.add_argument("--pages", default=PAGES_DIR, help="folder of recorded pages with sources.json")


def start_from_args(args, write_port_file):
    """Starts the proxy when --proxy-port is given; returns it, or None."""
    if args.proxy_port is None:
        return None
    if not args.ca_file:
        sys.exit("serve: --proxy-port needs --ca-file")
    sources = SourcesProxy(args.proxy_port, args.ca_file, args.pages, args.host)
    if args.proxy_port_file:
        write_port_file(args.proxy_port_file, sources.port)
    print("Source proxy on http://%s:%d (CA certificate %s, pages %s)" % (
        args.host, sources.port, args.ca_file, args.pages), flush=True)
    return sources
