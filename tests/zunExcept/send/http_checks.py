#!/usr/bin/python3
"""The HTTP client against real peers on 127.0.0.1: HttpTool.exe (one TWinHttp Post or Get) talks to Python's
http.server, plain and over TLS with openssl's certificates (the authority bound over the system's bundle in a
mount namespace), with Basic authentication (over TLS only; a relay records every byte of the plain tries),
redirects and replies that trickle or never come, directly and through tinyproxy with BasicAuth. Python's email
package parses the multipart bodies. Redirect targets that reach the shell land in the URL recorder that the
prefix registers for http and https. Needs root for the mount namespace (exit 77 without)."""
import argparse
import base64
import email
import email.header
import email.policy
import html
import http.server
import os
import random
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smtp_peers as peers  # noqa: E402
from smtp_checks import FAILURES, boundary, check  # noqa: E402

USER, PASSWORD = "zun.uploader", "p\u00e4ss:w\u00f6rd"
PROXY_USER, PROXY_PASSWORD = "zunproxy", "Pr0xy-Secret"
# The Basic credentials as the ANSI code page or UTF-8 has them (Wine's WinHTTP sends UTF-8).
BASIC = ["Basic " + base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode(cs)).decode() for cs in ("cp1252", "utf-8")]
REPLY = b"<reply>&amp;lt;done&gt; &quot;ok&quot;</reply>"
# The client's texts for a password refused on a plain connection and for a reply past its deadline.
CLEAR_AUTH = ("The server asks for Basic or Passport authentication, which would send the password in the clear: it "
              "is used only over https.")
REPLY_LATE = "The server's reply did not arrive within 30 seconds."
FOUND_PROXY_AUTH = ("The proxy found by automatic discovery asks for credentials: they go only to a proxy named in "
                    "the settings or in the user's proxy settings.")


def secret_forms(user, password):
    """Every form in which a password could cross the wire: the text in UTF-8, the ANSI code page and UTF-16, URL-
    encoded (upper and lower case hex, "+" for a blank), HTML-escaped, Basic's Base64 of user:password, and the
    password's own Base64 at each of the three alignments (the edge characters, which depend on neighbours,
    left out)."""
    forms = set()
    for cs in ("utf-8", "cp1252", "utf-16-le"):
        try:
            raw = password.encode(cs)
        except UnicodeEncodeError:
            continue
        forms.add(raw)
        quoted = urllib.parse.quote(raw, safe="")
        forms.update(q.encode() for q in (quoted, quoted.lower(), urllib.parse.quote_plus(raw, safe="")))
        forms.add(base64.b64encode(("%s:" % user).encode(cs) + raw))
        for pad in range(3):
            encoded = base64.b64encode(b"\0" * pad + raw)
            forms.add(encoded[(pad * 4 + 2) // 3 + 1:-4])
    forms.add(html.escape(password).encode("utf-8"))
    return {f for f in forms if len(f) >= 4}


def leaked(data, user, password):
    """The forms of the password found in data."""
    return [f for f in secret_forms(user, password) if f in data]


class Relay:
    """A TCP relay on 127.0.0.1 in front of a peer's port that records every byte clients send. With cert it ends
    TLS itself (the named certificate of certs) and passes the clear bytes on."""

    def __init__(self, target_port, certs=None, cert=None):
        self.target, self.data, self.lock = target_port, bytearray(), threading.Lock()
        self.context = peers.server_context(certs, cert) if cert else None
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        try:
            conn.settimeout(120)
            if self.context:
                conn = self.context.wrap_socket(conn, server_side=True)
            up = socket.create_connection(("127.0.0.1", self.target), timeout=120)
        except OSError:
            conn.close()
            return
        self.shuttle(conn, up)

    def shuttle(self, conn, up):
        """Passes bytes both ways on this one thread: an SSL socket must not be read and written by two threads at
        once (OpenSSL's state is shared by both directions)."""
        try:
            while True:
                # Bytes TLS has already decrypted wait inside the socket, where select does not see them.
                pending = self.context is not None and conn.pending() > 0
                ready = [conn] if pending else select.select([conn, up], [], [], 120)[0]
                if not ready:
                    break
                ended = False
                for src in ready:
                    data = src.recv(65536)
                    if not data:
                        ended = True
                        break
                    if src is conn:
                        with self.lock:
                            self.data += data
                        up.sendall(data)
                    else:
                        conn.sendall(data)
                if ended:
                    break
        except OSError:
            pass
        # A shutdown first, so that the peers see the end at once.
        for s in (conn, up):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except (OSError, ValueError):
                pass
            try:
                s.close()
            except OSError:
                pass

    def received(self):
        with self.lock:
            return bytes(self.data)

    def stop(self):
        self.sock.close()


class Server:
    """http.server on 127.0.0.1 (TLS with the named certificate): records each request (method, path, headers, the
    body as announced, whether more bytes followed within half a second unless probe_extra is off) and answers as
    `mode` says: "ok", "auth-once" (401 until the right Basic credentials come), "auth-never" (always 401),
    "redirect" (302 to `location`), "silent" (no answer), "trickle-head" and "trickle-body" (a header line or a
    long body one byte every two seconds); the last three end when the client goes or stop is called."""

    def __init__(self, mode="ok", certs=None, cert=None, location="", probe_extra=True):
        self.mode, self.location, self.requests = mode, location, []
        self.stopping = threading.Event()
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.handle_any()

            def do_POST(self):
                self.handle_any()

            def handle_any(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length) if length else b""
                extra = b""
                if probe_extra and length:
                    self.connection.settimeout(0.5)
                    try:
                        extra = self.rfile.read1(1)
                    except (socket.timeout, OSError):
                        extra = b""
                    self.connection.settimeout(None)
                owner.requests.append(dict(method=self.command, path=self.path, headers=self.headers, body=body,
                                           extra=extra))
                if owner.mode == "auth-never" or (owner.mode == "auth-once" and
                                                  self.headers.get("Authorization") not in BASIC):
                    self.answer(401, b"<error>&lt;denied&gt;</error>", [("WWW-Authenticate", 'Basic realm="zun"')])
                elif owner.mode == "redirect":
                    self.answer(302, b"moved", [("Location", owner.location)])
                elif owner.mode in ("silent", "trickle-head", "trickle-body"):
                    self.trickle()
                else:
                    self.answer(200, REPLY)

            def trickle(self):
                # Short header lines, one byte at a time; or body bytes.
                pattern = b"X-Slow: 1\r\n" if owner.mode == "trickle-head" else b"x"
                if owner.mode == "trickle-head":
                    self.wfile.write(b"HTTP/1.1 200 OK\r\n")
                elif owner.mode == "trickle-body":
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n<reply>")
                self.wfile.flush()
                self.close_connection = True
                sent = 0
                try:
                    while not owner.stopping.wait(2):
                        if owner.mode != "silent":
                            self.wfile.write(pattern[sent % len(pattern):][:1])
                            self.wfile.flush()
                            sent += 1
                except OSError:
                    pass

            def answer(self, status, body, headers=()):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if cert:
            self.httpd.socket = peers.server_context(certs, cert).wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class Proxy:
    """tinyproxy in the foreground on 127.0.0.1, with BasicAuth unless asked otherwise; every port allowed for
    CONNECT."""

    def __init__(self, work, basic_auth=True):
        self.port = peers.free_port()
        conf = os.path.join(work, "tinyproxy-%d.conf" % self.port)
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Connect\n" %
                    self.port)
            if basic_auth:
                f.write("BasicAuth %s %s\n" % (PROXY_USER, PROXY_PASSWORD))
            if os.geteuid() == 0:
                f.write("User nobody\nGroup nogroup\n")
        self.proc = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("tinyproxy did not start")

    def stop(self):
        self.proc.terminate()
        try:
            return self.proc.communicate(timeout=20)[0].decode("utf-8", "replace")
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return ""


def decoded(text):
    """A parameter as sent: a UTF-8 B word, or bytes of the ANSI code page."""
    if not text:
        return text
    if text.startswith("=?"):
        return str(email.header.make_header(email.header.decode_header(text)))
    return text.encode("utf-8", "surrogateescape").decode("cp1252")


def parse_form(body):
    msg = email.message_from_bytes(b"Content-Type: multipart/form-data; boundary=" + boundary() + b"\r\n\r\n" + body,
                                   policy=email.policy.compat32)
    parts = []
    for part in msg.get_payload():
        name = decoded(part.get_param("name", header="content-disposition"))
        filename = part.get_param("filename", header="content-disposition")
        parts.append((name, decoded(filename) if filename is not None else None, part.get_payload(decode=True)))
    return parts


def piece_steps(size, piece):
    """The progress positions (per mille of the file) a file of size bytes is sent through: one after each piece of
    the file, a repeat left out."""
    steps = []
    for end in range(piece, size + piece, piece):
        value = min(end, size) * 1000 // size
        if not steps or steps[-1] != value:
            steps.append(value)
    return steps


def progress_log(sizes, piece=2048):
    """What a recording alert gets last from a Post of files of these sizes: each file's piece steps (a position
    equal to the current one is not recorded) and its area finished."""
    log, position = [], 0
    for size in sizes:
        for value in piece_steps(size, piece):
            if value != position:
                log.append("p%d" % value)
            position = value
        log.append("done")
    return " ".join(log) + " "


def check_upload(what, result, server, fields, files):
    """One request arrived, its length as announced, and its parts equal to what was sent."""
    check(result.get("ok") == "1", what + ": success (error %r)" % result.get("error"))
    if not check(len(server.requests) == 1, what + ": one request (%d)" % len(server.requests)):
        return
    req = server.requests[0]
    check(req["method"] == "POST" and req["headers"]["Content-Type"] ==
          "multipart/form-data; boundary=" + boundary().decode(), what + ": multipart POST")
    check(int(req["headers"]["Content-Length"]) == len(req["body"]) and req["extra"] == b"",
          what + ": Content-Length %s equals the bytes received (%d)" % (req["headers"]["Content-Length"],
                                                                         len(req["body"])))
    parts = parse_form(req["body"])
    if not check(len(parts) == len(fields) + len(files), what + ": %d parts %r" % (len(parts), [p[:2] for p in parts])):
        return
    for (name, value), (got_name, got_file, payload) in zip(fields, parts):
        check(got_name == name and got_file is None and payload.decode("utf-8" if (
            any(ord(c) > 255 for c in value) or "<" in value) else "cp1252") == value,
            what + ": field %r = %r (got %r %r)" % (name, value, got_name, payload[:40]))
    for (path, shown, field), (got_name, got_file, payload) in zip(files, parts[len(fields):]):
        with open(path, "rb") as f:
            data = f.read()
        # email's parser replaces a raw 8-bit byte of a parameter; an ANSI name is then found in the bytes.
        raw_name = got_name == field or b'name="%s"' % field.encode("cp1252", "replace") in req["body"]
        check(raw_name and got_file == shown and payload == data,
              what + ": file %r in %r, %d bytes equal" % (shown, field, len(data)))
    check(bytes.fromhex(result.get("reply", "")) == b'<reply><done> "ok"</reply>',
          what + ": reply with its entities decoded")


def run_checks(runner, certs, work):
    def make_file(name, size, seed):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(random.Random(seed).randbytes(size))
        return path

    files = [(make_file("empty.bin", 0, 1), "empty.bin", "file0"),
             (make_file("large.bin", 5 * 1024 * 1024, 2), "large \u65e5\u672c.bin", "file1"),
             (make_file("medium.bin", 3000, 3), 'Gr\u00fc\u00dfe "a&b".bin', "F\u00e4ld<2>")]
    fields = [("Name", "plain & text > 1"), ('Quote"&<>', 'a"&<>b'), ("Umlaut", "M\u00fcller"),
              ("Jp \u65e5\u672c", "\u65e5\u672c\u8a9e"), ("Lt", "x<y")]

    # Multipart uploads, plain and TLS (the authority's certificate, checked by default).
    for what, cert in (("plain upload", None), ("TLS upload", "good")):
        server = Server(certs=certs, cert=cert)
        try:
            result = runner.run(url=("https://" if cert else "http://") + "localhost/upload.php?id=7", port=server.port,
                                ssl=bool(cert), attachments=files, fields=fields, progress=True,
                                **{"from": "Zun <zun@example.org>"})
            check_upload(what, result, server, fields, files)
            expected = progress_log([os.path.getsize(path) for path, _, _ in files])
            check(result.get("progress", "").endswith(" " + expected),
                  what + ": a progress step after each 2048 bytes of a file (%r)" % result.get("progress", "")[-200:])
            if server.requests:
                check(server.requests[0]["path"] == "/upload.php?id=7", what + ": path and query kept")
                check(server.requests[0]["headers"]["From"] == "<zun@example.org>", what + ": From header")
        finally:
            server.stop()

    # No fields and no files: only the closing line. A URL without "/" posts to the root.
    server = Server()
    try:
        result = runner.run(url="http://localhost", port=server.port)
        check(result.get("ok") == "1" and len(server.requests) == 1, "empty upload: success")
        if server.requests:
            check(server.requests[0]["body"] == b"\r\n--" + boundary() + b"--\r\n",
                  "empty upload: only the closing line (%r)" % server.requests[0]["body"][:80])
            check(server.requests[0]["path"] == "/", "empty upload: the empty path asks for /")
    finally:
        server.stop()

    # Server authentication over TLS: once (resend with the right Basic credentials), or never accepted.
    for mode, ok, accepted in (("auth-once", "1", "1"), ("auth-never", "0", "0")):
        server = Server(mode, certs=certs, cert="good")
        try:
            result = runner.run(url="https://localhost/up", port=server.port, user=USER, password=PASSWORD,
                                fields=[("a", "b")])
            auths = [r["headers"].get("Authorization") for r in server.requests]
            check(result.get("ok") == ok and result.get("authaccepted") == accepted and
                  result.get("authrequested") == "1", "%s: ok=%s accepted=%s (%r)" % (
                      mode, result.get("ok"), result.get("authaccepted"), result.get("error")))
            check(len(auths) == 2 and auths[0] is None and auths[1] in BASIC,
                  "%s: one resend with credentials %r" % (mode, auths))
            if mode == "auth-never":
                check(bytes.fromhex(result.get("reply", "")) == b"<error><denied></error>",
                      "auth-never: the refusal's body is read")
        finally:
            server.stop()

    # On a plain connection Basic gets no password: the upload fails at the 401, naming the cause, and no byte the
    # server receives holds the password in any form.
    for what, mode in (("plain auth-once", "auth-once"), ("plain get auth-once", "auth-once")):
        server = Server(mode)
        relay = Relay(server.port)
        try:
            result = runner.run(mode="get" if "get" in what else "post", url="http://localhost/up", port=relay.port,
                                user=USER, password=PASSWORD, fields=[("a", "b")])
            check(result.get("ok") == "0" and result.get("error") == CLEAR_AUTH and
                  result.get("lasterror") == CLEAR_AUTH,
                  "%s: refused with its cause (%r)" % (what, result.get("error")))
            check(len(server.requests) == 1 and server.requests[0]["headers"].get("Authorization") is None,
                  "%s: one request, no credentials (%d)" % (what, len(server.requests)))
            received = relay.received()
            check(received and not leaked(received, USER, PASSWORD),
                  "%s: the password in none of the %d bytes received (%r)" % (
                      what, len(received), leaked(received, USER, PASSWORD)))
        finally:
            relay.stop()
            server.stop()

    # An https address turns TLS on without the ssl flag.
    server = Server(certs=certs, cert="good")
    try:
        result = runner.run(url="https://localhost/up", port=server.port, ssl=False, fields=[("a", "b")])
        check(result.get("ok") == "1" and len(server.requests) == 1,
              "https address without the ssl flag: over TLS (%r)" % result.get("error"))
    finally:
        server.stop()

    # A reply that never comes or trickles in ends the request at its one deadline of 30 s from the request's end,
    # with its error; nothing waits longer than a few seconds past it.
    for mode in ("silent", "trickle-head", "trickle-body"):
        server = Server(mode)
        try:
            result = runner.run(url="http://localhost/up", port=server.port, fields=[("a", "b")])
            took = int(result.get("request_ms", "0"))
            print("%s reply: the upload failed after %d ms, the tool ended after %.1f s" % (mode, took,
                                                                                          result["elapsed"]))
            check(result.get("ok") == "0" and result.get("error") == REPLY_LATE,
                  "%s reply: failure with its cause (%r)" % (mode, result.get("error")))
            check(25000 <= took <= 75000 and result["elapsed"] < 120,
                  "%s reply: ended near the 30 s deadline (%d ms), and the program with it" % (mode, took))
        finally:
            server.stop()

    # Certificates: the authority's is taken; self-signed and wrong-name ones are refused before any request and
    # without proxy discovery, unless checking is turned off.
    rows = [("good", 1, "1"), ("selfsigned", 1, "0"), ("wrongname", 1, "0"), ("expired", 1, "0"),
            ("selfsigned", 0, "1"), ("wrongname", 0, "1")]
    for cert, require, ok in rows:
        server = Server(certs=certs, cert=cert)
        what = "TLS %s%s" % (cert, "" if require else " unchecked")
        try:
            result = runner.run(url="https://localhost/up", port=server.port, ssl=True, requireauth=require,
                                fields=[("a", "b")])
            check(result.get("ok") == ok and len(server.requests) == int(ok),
                  "%s: ok=%s, %d requests (%r)" % (what, result.get("ok"), len(server.requests), result.get("error")))
            if ok == "0":
                check(result.get("proxydone") == "0" and result.get("error", "") != "" and
                      result.get("lasterror") == result.get("error"),
                      "%s: no proxy discovery, error text %r" % (what, result.get("error")))
        finally:
            server.stop()

    # A closed port: the failure starts proxy discovery once (it finds nothing) and is reported.
    result = runner.run(url="http://localhost/up", port=peers.free_port(), fields=[("a", "b")])
    check(result.get("ok") == "0" and result.get("proxydone") == "1" and result.get("error", "") != "",
          "closed port: failure after proxy discovery (%r)" % result.get("error"))

    # Redirects count as success and are stored; only an absolute http or https URL reaches the shell.
    record = os.path.join(work, "url-record.txt")
    os.environ["ZUN_URL_RECORD"] = peers.Runner.windows_path(record)
    rows = [("http://127.0.0.1:9/report?id=42&x=1", True, {}),
            ("HTTPS://localhost/thanks", True, {}),
            ("http://127.0.0.1:9/ignored", False, dict(ignoreredirect=True)),
            ("http://127.0.0.1:9/not-followed", False, dict(follow=False)),
            ("file:///etc/passwd", False, {}),
            ("C:\\windows\\system32\\notepad.exe", False, {}),
            ("calc.exe", False, {})]
    for location, started, extra in rows:
        if os.path.exists(record):
            os.remove(record)
        server = Server("redirect", location=location)
        try:
            result = runner.run(url="http://localhost/up", port=server.port, fields=[("a", "b")], **extra)
            check(result.get("ok") == "1" and result.get("redirect") == location,
                  "redirect %r %r: success, LastRedirectURL %r" % (location, extra, result.get("redirect")))
            deadline = time.monotonic() + (20 if started else 3)
            while not os.path.exists(record) and time.monotonic() < deadline:
                time.sleep(0.2)
            if started:
                got = open(record, encoding="utf-8").read() if os.path.exists(record) else ""
                check(location in got, "redirect %r: the recorder got %r" % (location, got))
            else:
                check(not os.path.exists(record), "redirect %r %r: nothing started" % (location, extra))
        finally:
            server.stop()
    del os.environ["ZUN_URL_RECORD"]

    # Proxies: tinyproxy asks for Basic credentials (407) for http; https goes through CONNECT. Wine's WinHTTP
    # ends a CONNECT answered by 407 with a secure-channel error (12157) before any response reaches the client, so
    # the https row runs through a proxy without BasicAuth. A Get: tinyproxy answers 407 before reading a request
    # body and closes, so a Post races with the reset.
    rows = [("proxy http after 407", None, True, True), ("proxy http without account", None, True, False),
            ("proxy https through CONNECT", "good", False, False)]
    for what, cert, basic_auth, with_user in rows:
        server = Server(certs=certs, cert=cert)
        proxy = Proxy(work, basic_auth)
        try:
            extra = dict(proxyuser=PROXY_USER, proxypassword=PROXY_PASSWORD) if with_user else {}
            result = runner.run(mode="get", url=("https://" if cert else "http://") + "localhost/up",
                                port=server.port, ssl=bool(cert), proxy="127.0.0.1:%d" % proxy.port, **extra)
            if with_user or not basic_auth:
                check(result.get("ok") == "1" and len(server.requests) == 1 and
                      bytes.fromhex(result.get("reply", "")) == b'<reply><done> "ok"</reply>',
                      "%s: through the proxy (%r)" % (what, result.get("error")))
            else:
                check(result.get("ok") == "0" and not server.requests and result.get("error") == "HTTP status 407",
                      "%s: refused by the proxy (ok=%s, %d requests, %r)" % (
                          what, result.get("ok"), len(server.requests), result.get("error")))
        finally:
            log = proxy.stop()
            server.stop()
        requests = re.findall(r"Request \(file descriptor \d+\): (\S+) ", log)
        check(bool(requests) and all(r == ("CONNECT" if cert else "GET") for r in requests),
              "%s: the proxy saw %r" % (what, requests))


def found_proxy_checks(runner, work):
    """A proxy found by automatic discovery gets no credentials: tinyproxy with BasicAuth, behind a recording relay,
    plays one (the tool marks the named proxy as found). Its 407 ends the request with the cause, and no byte it
    receives holds the proxy password."""
    server = Server()
    proxy = Proxy(work)
    relay = Relay(proxy.port)
    try:
        result = runner.run(mode="get", url="http://localhost/up", port=server.port, proxy="127.0.0.1:%d" % relay.port,
                            proxyfound=True, proxyuser=PROXY_USER, proxypassword=PROXY_PASSWORD)
        received = relay.received()
        check(result.get("ok") == "0" and not server.requests and result.get("error") == FOUND_PROXY_AUTH,
              "found proxy: refused with its cause (%r)" % result.get("error"))
        check(b"GET http://localhost:%d/up" % server.port in received and
              not leaked(received, PROXY_USER, PROXY_PASSWORD),
              "found proxy: asked once, the password in none of the %d bytes it received (%r)" % (
                  len(received), leaked(received, PROXY_USER, PROXY_PASSWORD)))
    finally:
        relay.stop()
        proxy.stop()
        server.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("tinyproxy"):
        print("skipped: needs root for the mount namespace, and tinyproxy")
        return 77
    for name in ("http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"):
        os.environ.pop(name, None)
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(dir=args.work)
    try:
        certs, runner = peers.trusted_runner(args.tool, args.wine_run, work)
        run_checks(runner, certs, work)
        found_proxy_checks(runner, work)
    except Exception:
        traceback.print_exc()
        FAILURES.append("exception")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d failures" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
