"""Peers of the SMTP checks: certificates made by openssl, aiosmtpd servers (plain, STARTTLS, implicit TLS, with
AUTH LOGIN), scripted servers for the failure rows, a relay that logs the clear-text commands and cuts or joins
segments, and the runner of SmtpTool.exe (under `unshare -m`, with a certificate bundle and a resolv.conf bound
over the system's). Everything listens on 127.0.0.1 at free ports."""
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import traceback

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

USER = "zun.sender"
PASSWORD = "p\u00e4ssw\u00f6rd\u20ac"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificates(folder):
    """An authority; "localhost" signed by it; self-signed, expired and wrong-name ones. Returns the folder."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "30",
        "-subj", "/CN=Zun Test Authority", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    for name, cn, days in (("good", "localhost", "10"), ("expired", "localhost", "-1"),
                           ("wrongname", "otherhost", "10")):
        run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".csr",
            "-subj", "/CN=" + cn)
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n" % cn)
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", name + ".pem", "-extfile", name + ".ext", "-days", days)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "selfsigned.key", "-out", "selfsigned.pem",
        "-days", "10", "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost")
    return folder


def trusted_runner(tool, wine_run, work):
    """Certificates made in work/certs and a Runner of tool that trusts their authority alone."""
    certs = os.path.join(work, "certs")
    os.makedirs(certs, exist_ok=True)
    make_certificates(certs)
    bundle = os.path.join(work, "bundle.crt")
    shutil.copy(os.path.join(certs, "ca.pem"), bundle)
    return certs, Runner(tool, wine_run, work, bundle)


def server_context(certs, name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(certs, name + ".pem"), os.path.join(certs, name + ".key"))
    return ctx


class Recorder:
    """aiosmtpd handler keeping every envelope."""

    def __init__(self):
        self.envelopes = []

    async def handle_DATA(self, server, session, envelope):
        self.envelopes.append(envelope)
        return "250 OK queued"


class Authenticator:
    """AUTH LOGIN with one account; counts the attempts."""

    def __init__(self, user=USER, password=PASSWORD):
        self.user, self.password, self.attempts = user.encode("utf-8"), password.encode("utf-8"), []

    def __call__(self, server, session, envelope, mechanism, data):
        ok = isinstance(data, LoginPassword) and data.login == self.user and data.password == self.password
        self.attempts.append((mechanism, ok))
        return AuthResult(success=ok, handled=False)


class SmtpServer:
    """aiosmtpd on 127.0.0.1: kind "plain", "starttls" or "implicit"; auth adds AUTH LOGIN."""

    def __init__(self, kind="plain", certs=None, cert="good", auth=False, auth_require_tls=True, password=PASSWORD,
                 host="127.0.0.1", port=None):
        self.recorder, self.port = Recorder(), port or free_port()
        self.authenticator = Authenticator(password=password) if auth else None
        kwargs = dict(hostname=host, port=self.port, server_hostname="localhost")
        server_kwargs = {}
        if self.authenticator:
            server_kwargs.update(authenticator=self.authenticator, auth_required=True,
                                 auth_require_tls=auth_require_tls)
        if kind == "starttls":
            server_kwargs["tls_context"] = server_context(certs, cert)
        elif kind == "implicit":
            kwargs["ssl_context"] = server_context(certs, cert)
        self.controller = Controller(self.recorder, server_kwargs=server_kwargs, **kwargs)
        if kind == "implicit":
            self.controller._trigger_server = self.trigger_tls  # its own probe wraps with the server's context
        self.controller.start()

    def trigger_tls(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        with socket.create_connection(("127.0.0.1", self.port), 5) as raw, ctx.wrap_socket(raw) as s:
            s.recv(1024)

    @property
    def envelopes(self):
        return self.recorder.envelopes

    def stop(self):
        self.controller.stop()


class Scripted(threading.Thread):
    """One connection served by script(conn), a function of a LineConn; for the failure rows. rcvbuf shrinks the
    connection's receive buffer (a peer that stops reading then holds the client's sends back soon)."""

    def __init__(self, script, rcvbuf=None):
        super().__init__(daemon=True)
        self.script, self.sock = script, socket.socket()
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.error = None
        self.start()

    def run(self):
        try:
            self.sock.settimeout(60)
            conn, _ = self.sock.accept()
            with conn:
                conn.settimeout(30)
                self.conn = LineConn(conn)
                self.script(self.conn)
        except Exception as e:  # reported by the check that reads it
            self.error = e
        finally:
            self.sock.close()


class LineConn:
    """The server's side of one connection; raw keeps every byte received (decrypted ones after start_tls)."""

    def __init__(self, conn):
        self.conn, self.pending, self.lines, self.raw = conn, b"", [], bytearray()

    def send(self, text):
        self.conn.sendall(text.encode("latin-1"))

    def recv(self):
        data = self.conn.recv(65536)
        self.raw += data
        return data

    def line(self):
        while b"\r\n" not in self.pending:
            data = self.recv()
            if not data:
                raise EOFError("client closed")
            self.pending += data
        line, self.pending = self.pending.split(b"\r\n", 1)
        self.lines.append(line.decode("latin-1"))
        return self.lines[-1]

    def until_data_end(self):
        tail = self.pending
        while b"\r\n.\r\n" not in tail:
            data = self.recv()
            if not data:
                raise EOFError("client closed")
            tail = tail[-4:] + data
        self.pending = tail.split(b"\r\n.\r\n", 1)[1]

    @staticmethod
    def last_lines(scripted):
        """The command lines a finished Scripted server read (the message text not included)."""
        return scripted.conn.lines if getattr(scripted, "conn", None) else []

    def start_tls(self, ctx):
        self.conn = ctx.wrap_socket(self.conn, server_side=True)

    def drain(self, limit=60):
        """Reads until the client closes (or limit seconds pass); gives what arrived, raw keeps it too."""
        got, end = bytearray(self.pending), time.monotonic() + limit
        self.pending = b""
        try:
            while time.monotonic() < end:
                data = self.recv()
                if not data:
                    break
                got += data
        except OSError:
            pass
        return bytes(got)

    def handshake_and_drain(self, ctx, limit=60):
        """The server's side of a TLS handshake run over the raw socket, then every raw byte the client sends until
        it closes: (whether the handshake completed, the bytes that followed it). After a failed handshake the
        bytes are what the client sent from its first handshake message on."""
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing, server_side=True)
        incoming.write(self.pending)
        sent_by_client, self.pending, done = bytearray(self.pending), b"", False
        while True:
            try:
                tls.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                pass
            except (ssl.SSLError, OSError):
                break
            finally:
                out = outgoing.read()
                if out:
                    try:
                        self.conn.sendall(out)
                    except OSError:
                        pass
            if done:
                break
            try:
                data = self.recv()
            except OSError:
                data = b""
            if not data:
                return False, bytes(sent_by_client)
            sent_by_client += data
            incoming.write(data)
        after = incoming.read() if done else bytes(sent_by_client)
        return done, after + self.drain(limit)


class Relay(threading.Thread):
    """Forwards connections to 127.0.0.1:target. The client's clear-text lines (up to STARTTLS) are logged.
    Server bytes are gathered for `join` seconds and sent on in segments of `segment` bytes, so a handshake's last
    record shares a segment with the next bytes and records arrive cut. strip_starttls drops the STARTTLS line of
    clear-text replies."""

    def __init__(self, target, segment=7, join=0.05, strip_starttls=False, implicit=False):
        super().__init__(daemon=True)
        self.target, self.segment, self.join_time = target, segment, join
        self.strip, self.implicit = strip_starttls, implicit
        self.clear_lines = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.start()

    def run(self):
        self.sock.settimeout(120)
        try:
            while True:
                client, _ = self.sock.accept()
                server = socket.create_connection(("127.0.0.1", self.target))
                for s in (client, server):
                    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                state = {"tls": self.implicit}
                threading.Thread(target=self.upstream, args=(client, server, state), daemon=True).start()
                threading.Thread(target=self.downstream, args=(server, client, state), daemon=True).start()
        except OSError:
            pass

    def upstream(self, client, server, state):
        pending = b""
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                if not state["tls"]:
                    pending += data
                    while b"\r\n" in pending and not state["tls"]:
                        line, pending = pending.split(b"\r\n", 1)
                        self.clear_lines.append(line.decode("latin-1"))
                        if line.upper() == b"STARTTLS":
                            state["tls"] = True
                server.sendall(data)
        except OSError:
            pass
        finally:
            server.close()

    def downstream(self, server, client, state):
        try:
            while True:
                data = server.recv(65536)
                if not data:
                    break
                end = time.monotonic() + self.join_time
                server.settimeout(self.join_time)
                while time.monotonic() < end:
                    try:
                        more = server.recv(65536)
                    except socket.timeout:
                        break
                    if not more:
                        break
                    data += more
                server.settimeout(None)
                if self.strip and not state["tls"]:
                    data = strip_starttls(data)
                for i in range(0, len(data), self.segment):
                    client.sendall(data[i:i + self.segment])
                    time.sleep(0.0005)
        except OSError:
            pass
        finally:
            client.close()


def strip_starttls(data):
    lines = data.split(b"\r\n")
    kept = [l for l in lines if l[4:].upper() != b"STARTTLS"]
    if len(kept) != len(lines) and len(kept) >= 2 and kept[-1] == b"" and kept[-2][3:4] == b"-":
        kept[-2] = kept[-2][:3] + b" " + kept[-2][4:]
    return b"\r\n".join(kept)


class Runner:
    """Runs a send tool (SmtpTool.exe, HttpTool.exe) on a job in a mount namespace where `bundle` is the system's certificate store and
    resolv.conf names 127.0.0.1 (no name query leaves the machine)."""

    def __init__(self, tool, wine_run, work, bundle):
        self.tool, self.wine_run, self.work, self.bundle = tool, wine_run, work, bundle
        self.resolv = os.path.join(work, "resolv.conf")
        with open(self.resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.count = 0

    @staticmethod
    def windows_path(path):
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def run(self, attachments=(), fields=(), **job):
        self.count += 1
        job_file = os.path.join(self.work, "job%d.txt" % self.count)
        result_file = os.path.join(self.work, "result%d.txt" % self.count)
        with open(job_file, "w") as f:
            for key, value in job.items():
                if isinstance(value, bool):
                    value = int(value)
                f.write("%s %s\n" % (key, str(value).encode("utf-8").hex()))
            for path, shown, *field in attachments:
                f.write("attach %s\n" % self.windows_path(path).encode("utf-8").hex())
                f.write("sendas %s\n" % shown.encode("utf-8").hex())
                for name in field:
                    f.write("attachfield %s\n" % name.encode("utf-8").hex())
            for name, value in fields:
                f.write("field %s\nvalue %s\n" % (name.encode("utf-8").hex(), value.encode("utf-8").hex()))
        script = ('mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && mount --bind "$2" /etc/resolv.conf && '
                  'shift 2 && exec "$@"')
        started = time.monotonic()
        # Wine's output goes to a log: a process it starts on the way (the desktop) would otherwise keep the
        # test's output pipe open after the checks end.
        with open(os.path.join(self.work, "wine-output.log"), "ab") as log:
            subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", self.bundle,
                            self.resolv, self.wine_run, self.tool, self.windows_path(job_file),
                            self.windows_path(result_file)], check=True, timeout=600, stdout=log,
                           stderr=subprocess.STDOUT)
        elapsed = time.monotonic() - started
        result = {"elapsed": elapsed}
        with open(result_file, encoding="utf-8") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                result[key] = value
        return result


def run_as_root(work_root, body, failures):
    """Runs body(work) in a new folder under work_root and gives the exit status: 77 (skipped) without root or
    unshare, 1 with failures (an exception counts as one)."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("skipped: needs root for the mount namespace")
        return 77
    os.makedirs(work_root, exist_ok=True)
    work = tempfile.mkdtemp(dir=work_root)
    try:
        body(work)
    except Exception:
        traceback.print_exc()
        failures.append("exception")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d failures" % len(failures))
    return 1 if failures else 0
