#!/usr/bin/python3
"""Mail by SMTP against real peers on 127.0.0.1: SmtpTool.exe (one TSmtp session) talks to aiosmtpd in plain,
STARTTLS and implicit TLS, with and without AUTH LOGIN, directly and through a relay that cuts the server's
records into small segments and joins a handshake's last record with the next bytes. Python's email package
parses what arrived. The relay's log shows what went in the clear; openssl's certificates show which servers are
trusted (the authority is the only root, bound over the system's bundle in a mount namespace); scripted servers
give the failure texts; recording ones show every byte the client sent when something went wrong (ZUN_SMTP_ROWS=guard
runs only those rows); slow readers stand for a slow link (ZUN_SMTP_ROWS=slow runs only those). Needs root for the
mount namespace (exit 77 without)."""
import argparse
import email
import email.policy
import os
import random
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smtp_peers as peers  # noqa: E402

FAILURES = []
RCPT = "Erika M\u00fcller <erika@example.org>; second@example.net"
SENDER = "Zun Sender <sender@example.com>"


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILURES.append(what)
    return cond


def boundary():
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../zunExcept/send/zunSmtpMail.cpp")) as f:
        return re.search(r'CBoundary\[\] = "([^"]+)"', f.read()).group(1).encode()


def job(port, **extra):
    base = dict(server="localhost", port=port, timeout=10, **{"from": SENDER}, to=RCPT, subject="Bug report",
                body="Report line 1\r\nline 2\r\n")
    base.update(extra)
    return base


def parse(envelope):
    return email.message_from_bytes(envelope.content, policy=email.policy.default)


def parts(msg):
    return [p for p in msg.iter_parts()]


def text_lines(text):
    return text.replace("\r\n", "\n").replace("\r", "\n")


def check_delivery(what, result, server, body, subject="Bug report", attachments=()):
    """One mail arrived with both recipients in the envelope, the headers and body as sent, the attachments
    byte for byte."""
    if not check(result.get("sent") == "1", what + ": sent (error %r)" % result.get("error")):
        return None
    if not check(len(server.envelopes) == 1, what + ": one mail arrived"):
        return None
    env = server.envelopes[0]
    check(env.mail_from == "sender@example.com" and env.rcpt_tos == ["erika@example.org", "second@example.net"],
          what + ": envelope %r %r" % (env.mail_from, env.rcpt_tos))
    msg = parse(env)
    check(b"\r\nTo: Erika M\xfcller <erika@example.org>\r\n" in b"\r\n" + env.content,
          what + ": To is the first recipient, its name in the ANSI code page")
    check(str(msg["From"]) == SENDER and str(msg["Reply-To"]) == SENDER, what + ": From and Reply-To")
    check(str(msg["Subject"]) == subject, what + ": subject %r" % str(msg["Subject"]))
    check(msg["Message-ID"].endswith("@zunExcept>") and len(msg["Message-ID"]) == 28, what + ": Message-ID")
    check(msg["Date"] is not None and msg["Date"].datetime is not None, what + ": Date parses")
    ps = parts(msg)
    if not check(len(ps) == 1 + len(attachments), what + ": %d parts" % len(ps)):
        return msg
    check(text_lines(ps[0].get_content()).rstrip("\n") == text_lines(body).rstrip("\n"), what + ": body intact")
    for part, (path, shown) in zip(ps[1:], attachments):
        with open(path, "rb") as f:
            data = f.read()
        # A name the ANSI code page holds goes in that code page, as 8-bit text.
        check(part.get_filename() == shown or b'filename="%s"' % shown.encode("cp1252") in env.content,
              what + ": attachment name %r" % shown)
        check(part.get_payload(decode=True) == data, what + ": attachment %s of %d bytes equal" % (shown, len(data)))
    return msg


def run_checks(runner, certs, work):
    def make_file(name, size, seed):
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(random.Random(seed).randbytes(size))
        return path

    if os.environ.get("ZUN_SMTP_ROWS") == "guard":  # only the rows of what goes out when something fails
        run_guard_rows(runner, certs, work)
        return
    if os.environ.get("ZUN_SMTP_ROWS") == "slow":
        run_slow_link_rows(runner, work)
        return
    small = make_file("empty.bin", 0, 1)
    medium = make_file("medium.bin", 256, 2)
    large = make_file("large.bin", 5 * 1024 * 1024, 3)
    attachments = [(small, "empty.bin"), (medium, "Gr\u00fc\u00dfe.bin"), (large, "large \u65e5\u672c.bin")]

    # Every way of connecting, with and without AUTH LOGIN (non-ASCII password), direct and through the relay.
    for kind in ("plain", "starttls", "implicit"):
        for auth in (False, True):
            for relayed in (False, True):
                what = "%s%s%s" % (kind, " auth" if auth else "", " relayed" if relayed else "")
                server = peers.SmtpServer(kind, certs, auth=auth, auth_require_tls=kind == "starttls")
                relay = peers.Relay(server.port, implicit=kind == "implicit") if relayed else None
                extra = dict(ssl=kind == "implicit", tls=kind == "starttls")
                if auth:
                    extra.update(user=peers.USER, password=peers.PASSWORD)
                files = attachments if (kind, auth, relayed) == ("starttls", True, True) else attachments[:2]
                try:
                    result = runner.run(attachments=files, **job(relay.port if relay else server.port, **extra))
                    if auth and kind == "plain":  # no STARTTLS offered: the credentials never go in the clear
                        check(result.get("sent") == "0" and result.get("error") == "TLS failed",
                              what + ": TLS failed (%r)" % result.get("error"))
                        check(server.authenticator.attempts == [] and server.envelopes == [],
                              what + ": the server saw no AUTH and no mail")
                        if relay:
                            check(not any(l.upper().startswith(("AUTH", "MAIL")) for l in relay.clear_lines),
                                  what + ": no AUTH, no MAIL sent: %r" % relay.clear_lines)
                        continue
                    check_delivery(what, result, server, "Report line 1\r\nline 2\r\n", attachments=files)
                    if auth:
                        check(server.authenticator.attempts == [("LOGIN", True)], what + ": one AUTH LOGIN")
                    if relay and kind == "starttls":
                        check(relay.clear_lines[1:2] == ["STARTTLS"] and not any(
                            l.upper().startswith(("AUTH", "MAIL")) for l in relay.clear_lines),
                            what + ": only EHLO and STARTTLS in the clear: %r" % relay.clear_lines)
                    if relay and kind == "implicit":
                        check(relay.clear_lines == [], what + ": nothing in the clear")
                finally:
                    server.stop()

    # The 256-byte attachment: Base64 lines of 340 and 4 characters.
    server = peers.SmtpServer("plain")
    try:
        result = runner.run(attachments=[(medium, "m.bin")], **job(server.port))
        if check(result.get("sent") == "1", "raw lines: sent"):
            raw = server.envelopes[0].content.split(b"\r\n")
            start = raw.index(b"Content-Disposition: attachment; filename=\"m.bin\"") + 2
            check([len(l) for l in raw[start:start + 2]] == [340, 4] and raw[start + 2] == b"--%s--" % boundary(),
                  "raw lines: 340 and 4 characters, then the closing boundary")
    finally:
        server.stop()

    # Subjects in the Q form (the ANSI code page holds them) and the B form; bodies with dot lines; UTF-8 bodies.
    dots = ".\r\n..\r\n.x\r\nmiddle\r\n.\r\n..\r\n.x\nbare LF before dot\n.\r\nend\r\n.x\r\n..\r\n."
    utf8_body = "".join("%05d \u00e9\u65e5\u672c \u0436 line\r\n" % i for i in range(640))  # about 10 KB
    long_line = "x" * 1500 + "\r\n.short\r\n"
    rows = [
        ("Q subject", "Gr\u00fc\u00dfe aus K\u00f6ln = 100% ?_", "plain body\r\n", b"=?ISO-8859-1?Q?Gr=FC=DFe"),
        ("B subject", "\u65e5\u672c\u8a9e bug", "plain body\r\n", b"=?UTF-8?B?"),
        ("dot lines", "dots", dots, b"Content-Transfer-Encoding: 8bit"),
        ("10 KB UTF-8 body", "utf8", utf8_body, b"Content-Transfer-Encoding: base64"),
        ("line over 998", "long", long_line, b"Content-Transfer-Encoding: base64"),
    ]
    for what, subject, body, raw_mark in rows:
        server = peers.SmtpServer("plain")
        try:
            result = runner.run(**job(server.port, subject=subject, body=body))
            if check_delivery(what, result, server, body, subject=subject) is not None:
                check(raw_mark in server.envelopes[0].content, what + ": raw form has %r" % raw_mark)
        finally:
            server.stop()

    # Trust: the authority's certificate is taken; self-signed, expired and wrong-name ones are refused after
    # the bare handshake, before any command; with IgnoreSmtpCert the self-signed one is taken.
    trust_rows = [
        ("good", False, "implicit", "1", ""),
        ("selfsigned", False, "implicit", "0", "SSL failed"),
        ("expired", False, "implicit", "0", "SSL failed"),
        ("wrongname", False, "implicit", "0", "SSL failed"),
        ("selfsigned", False, "starttls", "0", "TLS failed"),
        ("wrongname", False, "starttls", "0", "TLS failed"),
        ("selfsigned", True, "implicit", "1", ""),
        ("selfsigned", True, "starttls", "1", ""),
    ]
    for cert, ignore, kind, sent, error in trust_rows:
        what = "trust %s %s%s" % (cert, kind, " ignoring" if ignore else "")
        server = peers.SmtpServer(kind, certs, cert=cert)
        try:
            result = runner.run(**job(server.port, ssl=kind == "implicit", tls=kind == "starttls",
                                      ignorecert=ignore))
            check(result.get("sent") == sent and result.get("error") == error,
                  what + ": sent=%s error=%r" % (result.get("sent"), result.get("error")))
            if sent == "0":
                check(server.envelopes == [], what + ": nothing arrived")
        finally:
            server.stop()

    # The relay's log: STARTTLS stripped with tls asked gives "TLS failed" with neither AUTH nor MAIL; with AUTH
    # offered in the clear and credentials given, STARTTLS still comes first.
    server = peers.SmtpServer("starttls", certs, auth=True, auth_require_tls=False)
    relay = peers.Relay(server.port, strip_starttls=True)
    try:
        result = runner.run(**job(relay.port, tls=True, user=peers.USER, password=peers.PASSWORD))
        check(result.get("error") == "TLS failed" and result.get("sent") == "0", "stripped STARTTLS: TLS failed")
        check(not any(l.upper().startswith(("AUTH", "MAIL", "STARTTLS")) for l in relay.clear_lines),
              "stripped STARTTLS: no AUTH, no MAIL: %r" % relay.clear_lines)
        check(server.authenticator.attempts == [] and server.envelopes == [], "stripped STARTTLS: server saw none")
    finally:
        server.stop()
    server = peers.SmtpServer("starttls", certs, auth=True, auth_require_tls=False)
    relay = peers.Relay(server.port)
    try:
        result = runner.run(**job(relay.port, user=peers.USER, password=peers.PASSWORD))
        check(result.get("sent") == "1", "AUTH in the clear offered: sent")
        check(len(relay.clear_lines) == 2 and relay.clear_lines[1] == "STARTTLS",
              "AUTH in the clear offered: STARTTLS first: %r" % relay.clear_lines)
    finally:
        server.stop()

    run_failure_rows(runner, certs)
    run_guard_rows(runner, certs, work)
    run_slow_link_rows(runner, work)
    run_driver_rows(runner, medium, work)


def run_driver_rows(runner, medium, work):
    """SmtpOrUpload: the attachments opened (a missing one skipped), the progress areas laid out and walked, one
    session with a server; in mail-exchanger mode one session per recipient at its exchanger (port 25)."""
    missing = os.path.join(work, "missing.bin")
    files = [(medium, "m.bin"), (missing, "gone.bin")]
    server = peers.SmtpServer("plain")
    try:
        result = runner.run(attachments=files, driver=True, **job(server.port))
        check(result.get("sent") == "1" and len(server.envelopes) == 1, "driver: sent")
        check(result.get("areas") == "clear prep:500 conn:500 mail:100 att:16 fin:1000 done done done done close",
              "driver: areas %r" % result.get("areas"))
        if server.envelopes:
            check(len(parts(parse(server.envelopes[0]))) == 2, "driver: the missing file is skipped")
        result = runner.run(attachments=[(missing, "gone.bin")], driver=True, **job(server.port))
        check(result.get("sent") == "0" and len(server.envelopes) == 1, "driver: only a missing file: nothing sent")
    finally:
        server.stop()

    one = peers.SmtpServer("plain", host="127.0.0.5", port=25)
    two = peers.SmtpServer("plain", host="127.0.0.6", port=25)
    try:
        mx = "mx-one.test=127.0.0.5,mx-two.test=127.0.0.6"
        result = runner.run(attachments=files, driver=True, mx=mx,
                            **job(0, server="", to="Ann <ann@mx-one.test>; bob@mx-two.test"))
        check(result.get("sent") == "1", "mail exchangers: sent")
        check([e.rcpt_tos for e in one.envelopes] == [["ann@mx-one.test"]] and
              [e.rcpt_tos for e in two.envelopes] == [["bob@mx-two.test"]], "mail exchangers: a mail each")
        check(result.get("areas") == "clear prep:500 mx:500 conn:500 mail:100 att:16 fin:1000 done "
              "mx:500 conn:5000 mail:100 att:16 fin:1000 done done done done area=6 done done done done close",
              "mail exchangers: areas %r" % result.get("areas"))
        result = runner.run(driver=True, mx=mx, **job(0, server="", to="x@unknown.test, bob@mx-two.test"))
        check(result.get("sent") == "1" and len(two.envelopes) == 2, "mail exchangers: one unknown, the other sent")
        result = runner.run(driver=True, mx=mx, **job(0, server="", to="x@unknown.test"))
        check(result.get("sent") == "0", "mail exchangers: none found, not sent")
    finally:
        one.stop()
        two.stop()


def until_data(conn):
    """The greeting, then MAIL, two RCPT and DATA accepted."""
    greet(conn)
    for reply in ("250 sender ok\r\n", "250 rcpt ok\r\n", "250 rcpt ok\r\n", "354 go on\r\n"):
        conn.line()
        conn.send(reply)


def greet(conn, ehlo="250-localhost\r\n250 HELP\r\n"):
    conn.send("220 localhost ESMTP\r\n")
    conn.line()
    conn.send(ehlo)


def polite_end(conn):
    try:
        while True:
            line = conn.line().upper()
            conn.send("221 bye\r\n" if line == "QUIT" else "250 ok\r\n")
            if line == "QUIT":
                return
    except (EOFError, OSError):
        pass


def run_failure_rows(runner, certs):
    def greeting_554(conn):
        conn.send("554 5.3.2 no service here\r\n")
        polite_end(conn)

    def starttls_454(conn):
        greet(conn, "250-localhost\r\n250 STARTTLS\r\n")
        conn.line()
        conn.send("454 4.7.0 TLS not available\r\n")
        polite_end(conn)

    def second_ehlo(conn):
        greet(conn, "250-localhost\r\n250 STARTTLS\r\n")
        conn.line()
        conn.send("220 go ahead\r\n")
        conn.start_tls(peers.server_context(certs, "good"))
        conn.line()
        conn.send("500 5.5.1 second EHLO refused\r\n")
        conn.line()
        conn.send("501 5.5.1 HELO refused too\r\n")
        polite_end(conn)

    def no_crlf(conn):
        conn.send("220 greeting without end")
        polite_end(conn)

    def close_before_250(conn, tls_close=False):
        greet(conn)
        for reply in ("250 sender ok\r\n", "250 rcpt ok\r\n", "250 rcpt ok\r\n", "354 go on\r\n"):
            conn.line()
            conn.send(reply)
        conn.until_data_end()
        if tls_close:  # close_notify first
            conn.conn.settimeout(5)
            try:
                conn.conn.unwrap()
            except OSError:
                pass
        conn.conn.close()

    def helo_only(conn):
        conn.send("220 old server\r\n")

        def refuse_ehlo(line):
            if line.startswith("EHLO"):
                conn.send("502 5.5.2 what\r\n")
                return True
            return False
        answer_until_quit(conn, refuse_ehlo)

    scripted = peers.Scripted(helo_only)
    result = runner.run(**job(scripted.port))
    scripted.join(30)
    commands = [l.split(" ")[0].split(":")[0].upper() for l in peers.LineConn.last_lines(scripted)]
    check(result.get("sent") == "1" and commands == ["EHLO", "HELO", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"],
          "EHLO refused: HELO taken, mail sent: %r" % commands)

    def tls_close_before_250(conn):
        conn.start_tls(peers.server_context(certs, "good"))
        close_before_250(conn, tls_close=True)

    def endless_greeting(conn):
        for _ in range(80):  # 80 KB of continuation lines, more than a reply may hold
            conn.send("220-" + "x" * 1018 + "\r\n")
        polite_end(conn)

    closed = peers.free_port()
    rows = [
        ("unknown host", None, dict(server="no-such-host.invalid"), "Server not found ("),
        ("closed port", None, dict(port=closed), "No connection to server"),
        ("implicit TLS to plain", "plain", dict(ssl=True), "SSL failed"),
        ("554 greeting", greeting_554, {}, "HELO failed (554 5.3.2 no service here)"),
        ("454 STARTTLS", starttls_454, dict(tls=True), "TLS failed"),
        ("failing second EHLO", second_ehlo, dict(tls=True), "2nd HELO failed (500 5.5.1 second EHLO refused)"),
        ("535 AUTH", "auth", dict(user=peers.USER, password="wrong"), "Authentication failed (535 "),
        ("greeting without CR LF", no_crlf, dict(timeout=2), "HELO failed (220 greeting without end)"),
        ("close before the last 250", close_before_250, {}, ""),
        ("TLS close before the last 250", tls_close_before_250, dict(ssl=True), ""),
        ("greeting over 64 KB", endless_greeting, dict(timeout=60), "HELO failed (220-xxxx"),
    ]
    for what, peer, extra, error in rows:
        server = scripted = None
        port = closed
        if peer == "plain":
            server = peers.SmtpServer("plain")
        elif peer == "auth":
            server = peers.SmtpServer("starttls", certs, auth=True)
        elif peer:
            scripted = peers.Scripted(peer)
            port = scripted.port
        if server:
            port = server.port
        try:
            result = runner.run(**job(**{"port": port, **extra}))
            got = result.get("error", "")
            check(result.get("sent") == "0" and (got.startswith(error) if error else got == ""),
                  "failure %s: sent=%s error=%r" % (what, result.get("sent"), got))
            if what == "greeting over 64 KB":
                check(result["elapsed"] < 40, "failure %s: refused before the time-out (%.1f s)" %
                      (what, result["elapsed"]))
            if what == "greeting without CR LF":
                check(1.5 < result["elapsed"] < 60, "failure %s: waited for the time-out (%.1f s)" %
                      (what, result["elapsed"]))
            if scripted:
                scripted.join(30)
                check(scripted.error is None or isinstance(scripted.error, EOFError),
                      "failure %s: scripted server: %r" % (what, scripted.error))
        finally:
            if server:
                server.stop()


def tls_records_only(data):
    """True when data is a run of TLS handshake or alert records (nothing in the clear among them)."""
    pos = 0
    while pos < len(data):
        if len(data) - pos < 5 or data[pos] not in (0x15, 0x16) or data[pos + 1] != 3:
            return False
        pos += 5 + int.from_bytes(data[pos + 3:pos + 5], "big")
    return pos == len(data)


def answer_until_quit(conn, special):
    """Answers the client's commands until QUIT: `special(line)` first (true when it answered), then DATA takes the
    message, anything else gets 250."""
    while True:
        line = conn.line().upper()
        if special(line):
            continue
        if line == "DATA":
            conn.send("354 go on\r\n")
            conn.until_data_end()
            conn.send("250 2.0.0 queued\r\n")
        elif line == "QUIT":
            conn.send("221 bye\r\n")
            return
        else:
            conn.send("250 ok\r\n")


def serve_session(ehlo):
    """A server that says yes to everything (AUTH LOGIN included) until QUIT or the client's close; the
    LineConn's raw keeps every byte."""
    def script(conn):
        greet(conn, ehlo)

        def auth_login(line):
            if not line.startswith("AUTH"):
                return False
            conn.send("334 VXNlcm5hbWU6\r\n")
            conn.line()
            conn.send("334 UGFzc3dvcmQ6\r\n")
            conn.line()
            conn.send("235 2.7.0 ok\r\n")
            return True
        try:
            answer_until_quit(conn, auth_login)
        except EOFError:
            pass
    return script


def run_guard_rows(runner, certs, work):
    """What the client sends when something goes wrong, as every byte the peer received: no credential without
    TLS, nothing after a failed or refused handshake, no final dot after a failed attachment read or a send that
    could not go on; a peer that stops reading or drips its reply ends the session within the time-out, and one that
    never answers the final dot within the time-out plus the message's time at 4 KB/s."""
    import base64
    import threading

    secrets = [base64.b64encode(s.encode("utf-8")) for s in (peers.USER, peers.PASSWORD)]

    # No STARTTLS offered, AUTH LOGIN offered in the clear, credentials given: "TLS failed" before AUTH and MAIL.
    for ehlo in ("250-localhost\r\n250-AUTH PLAIN LOGIN\r\n250 HELP\r\n", "250-localhost\r\n250 HELP\r\n"):
        scripted = peers.Scripted(serve_session(ehlo))
        result = runner.run(**job(scripted.port, user=peers.USER, password=peers.PASSWORD))
        scripted.join(30)
        raw = bytes(scripted.conn.raw) if getattr(scripted, "conn", None) else b""
        commands = [l.split(" ")[0].split(":")[0].upper() for l in peers.LineConn.last_lines(scripted)]
        what = "no STARTTLS, credentials, %s" % ("AUTH offered" if "AUTH" in ehlo else "no AUTH")
        check(result.get("sent") == "0" and result.get("error") == "TLS failed",
              what + ": TLS failed (%r)" % result.get("error"))
        check(not any(s in raw for s in secrets) and not {"AUTH", "MAIL", "RCPT", "DATA"} & set(commands),
              what + ": no credential, no AUTH, no MAIL: %r" % commands)
    # The same through a relay that strips STARTTLS from a server that offers it, tls off.
    server = peers.SmtpServer("starttls", certs, auth=True, auth_require_tls=False)
    relay = peers.Relay(server.port, strip_starttls=True)
    try:
        result = runner.run(**job(relay.port, user=peers.USER, password=peers.PASSWORD))
        check(result.get("error") == "TLS failed" and result.get("sent") == "0",
              "stripped STARTTLS, tls off: TLS failed (%r)" % result.get("error"))
        check(not any(l.upper().startswith(("AUTH", "MAIL")) for l in relay.clear_lines) and
              server.authenticator.attempts == [] and server.envelopes == [],
              "stripped STARTTLS, tls off: no AUTH, no MAIL: %r" % relay.clear_lines)
    finally:
        server.stop()

    # A certificate the test's authority did not sign (or for another name) is refused after a completed
    # handshake, and a handshake the server breaks fails: the client then sends nothing more, not even a TLS
    # close, and never a command in the clear.
    def tls_peer(kind, cert, record):
        def script(conn):
            if kind == "starttls":
                greet(conn, "250-localhost\r\n250-AUTH LOGIN\r\n250 STARTTLS\r\n")
                conn.line()
                conn.send("220 go ahead\r\n")
            if cert == "broken":
                conn.send("this is no TLS server\r\n")
                record.update(done=False, after=conn.drain())
            else:
                done, after = conn.handshake_and_drain(peers.server_context(certs, cert))
                record.update(done=done, after=after)
        return script

    for kind in ("starttls", "implicit"):
        for cert in ("selfsigned", "wrongname", "broken"):
            record = {}
            scripted = peers.Scripted(tls_peer(kind, cert, record))
            result = runner.run(**job(scripted.port, ssl=kind == "implicit", tls=kind == "starttls",
                                      user=peers.USER, password=peers.PASSWORD))
            scripted.join(90)
            what = "%s %s" % (kind, "broken handshake" if cert == "broken" else "refused " + cert)
            check(result.get("sent") == "0" and result.get("error") == ("SSL failed" if kind == "implicit" else
                                                                         "TLS failed"),
                  what + ": %r" % result.get("error"))
            after = record.get("after")
            if cert == "broken":
                check(after is not None and tls_records_only(after),
                      what + ": only the client's handshake, nothing in the clear: %r" % (after or b"")[-40:])
            else:
                check(record.get("done") is True and after == b"",
                      what + ": handshake done, then nothing sent: %r" % (record, ))

    # An attachment whose read comes short inside DATA: the connection is closed without the final dot, so a real
    # server keeps nothing and a recording one received no end of the message.
    short = os.path.join(work, "short.bin")
    with open(short, "wb") as f:
        f.write(random.Random(7).randbytes(200 * 1024))  # some blocks of it go out before the short read
    server = peers.SmtpServer("plain")
    try:
        result = runner.run(attachments=[(short, "short.bin")], claim=1000, **job(server.port))
        check(result.get("sent") == "0" and server.envelopes == [],
              "short attachment read: not sent, nothing arrived (%d mails)" % len(server.envelopes))
    finally:
        server.stop()
    scripted = peers.Scripted(serve_session("250-localhost\r\n250 HELP\r\n"))
    result = runner.run(attachments=[(short, "short.bin")], claim=1000, **job(scripted.port))
    scripted.join(30)
    raw = bytes(scripted.conn.raw) if getattr(scripted, "conn", None) else b""
    data = raw[raw.find(b"DATA\r\n"):]
    check(result.get("sent") == "0" and b"\r\n.\r\n" not in data and b'filename="short.bin"' in data,
          "short attachment read: no final dot (%d bytes after DATA, ends %r)" % (len(data), data[-24:]))

    # A peer that stops reading inside DATA: the send fails within the time-out (3 s, and the delivered 7 s),
    # without the final dot. The peer reads again once the session is over (or after stall_for seconds).
    stall_for = 40
    big = os.path.join(work, "big.bin")
    with open(big, "wb") as f:
        f.write(random.Random(8).randbytes(8 * 1024 * 1024))
    for timeout in (3, 7):
        stalled_at, over = [], threading.Event()

        def stalled(conn):
            greet(conn)
            for reply in ("250 sender ok\r\n", "250 rcpt ok\r\n", "250 rcpt ok\r\n", "354 go on\r\n"):
                conn.line()
                conn.send(reply)
            stalled_at.append(time.monotonic())
            over.wait(stall_for)
            conn.drain()

        scripted = peers.Scripted(stalled, rcvbuf=4096)
        result = runner.run(attachments=[(big, "big.bin")], **job(scripted.port, timeout=timeout))
        failed_after = time.monotonic() - stalled_at[0] if stalled_at else float("nan")
        over.set()
        print("     peer stopped reading: the session failed %.1f s later (SmtpTimeout %d s, process ended)" %
              (failed_after, timeout))
        check(result.get("sent") == "0" and failed_after < timeout + 15,
              "stalled peer, time-out %d s: failure within the time-out (%.1f s after the peer stopped reading)" %
              (timeout, failed_after))
        scripted.join(stall_for + 90)
        raw = bytes(scripted.conn.raw) if getattr(scripted, "conn", None) else b""
        check(b"\r\n.\r\n" not in raw[raw.find(b"DATA\r\n"):], "stalled peer, time-out %d s: no final dot" % timeout)

    # A peer that reads the whole message and never answers its final dot: the wait for that reply is the time-out
    # plus the message's time at 4 KB/s (at most 10 minutes), and then the session fails.
    medium = os.path.join(work, "twenty.bin")
    with open(medium, "wb") as f:
        f.write(random.Random(9).randbytes(20 * 1024))
    read_at = []

    def silent(conn):
        until_data(conn)
        conn.until_data_end()
        read_at.append(time.monotonic())
        conn.drain(120)

    scripted = peers.Scripted(silent)
    result = runner.run(attachments=[(medium, "twenty.bin")], **job(scripted.port, timeout=7))
    failed_after = time.monotonic() - read_at[0] if read_at else float("nan")
    scripted.join(150)
    raw = bytes(scripted.conn.raw) if getattr(scripted, "conn", None) else b""
    bound = 7 + (len(raw) - raw.find(b"DATA\r\n") - 6) / 4096
    print("     peer never answered the final dot: the session failed %.1f s after it (bound %.1f s, process ended)" %
          (failed_after, bound))
    check(result.get("sent") == "0" and failed_after < bound + 15,
          "unanswered final dot: failure within its bound (%.1f s after the dot, bound %.1f s)" %
          (failed_after, bound))

    # A reply dripped one byte a second: one deadline for the whole reply.
    def drip(conn):
        for c in "220 localhost ESMTP service ready, slowly\r\n":
            conn.send(c)
            time.sleep(1)
        conn.drain(30)

    scripted = peers.Scripted(drip)
    result = runner.run(**job(scripted.port, timeout=3))
    check(result.get("sent") == "0" and result.get("error", "").startswith("HELO failed") and
          result["elapsed"] < 20, "dripped greeting: failure within the time-out (%.1f s, %r)" %
          (result["elapsed"], result.get("error")))
    scripted.join(90)


def slow_reader(record, rate, slow_for=None):
    """A server that reads the message at rate bytes a second (for slow_for seconds, then at full speed), keeps
    it in record["message"] and answers its final dot once it has read the whole."""
    def script(conn):
        until_data(conn)
        started = time.monotonic()
        got = bytearray(conn.pending)
        conn.pending = b""
        while not got.endswith(b"\r\n.\r\n"):
            elapsed = time.monotonic() - started
            want = int(rate * elapsed) - len(got) if slow_for is None or elapsed < slow_for else 65536
            if want <= 0:
                time.sleep(0.05)
                continue
            data = conn.conn.recv(min(want, 65536))
            if not data:
                raise EOFError("client closed after %d bytes of the message" % len(got))
            got += data
        record["read_for"] = time.monotonic() - started
        message = b"\r\n" + bytes(got[:-3])
        record["message"] = message.replace(b"\r\n..", b"\r\n.")[2:]
        conn.send("250 2.0.0 queued\r\n")
        polite_end(conn)
    return script


def run_slow_link_rows(runner, work):
    """A slow link: peers that read the message at about 5 KB/s get it whole with the delivered time-out of 7 s.
    The system takes a mail of 100 KB into its buffers at once, so the client waits for the final reply while the
    peer still reads. One of 8 MB fills the buffers (a few MB), and the sends then wait while the peer reads slowly
    for 20 s, the socket taking a few KB at a time, often long before select calls it writable; then the peer reads
    at full speed."""
    rows = [
        # what, attachment KB, the peer's receive buffer, seconds it reads slowly (None: all the time)
        ("100 KB", 100, None, None),
        ("8 MB, sends wait", 8192, 4096, 20),
    ]
    for what, size, rcvbuf, slow_for in rows:
        path = os.path.join(work, "slow%d.bin" % size)
        with open(path, "wb") as f:
            f.write(random.Random(size).randbytes(size * 1024))
        record = {}
        scripted = peers.Scripted(slow_reader(record, 5000, slow_for), rcvbuf=rcvbuf)
        result = runner.run(attachments=[(path, "slow.bin")], **job(scripted.port, timeout=7))
        scripted.join(150)
        what = "slow link, %s" % what
        print("     %s: the peer read the message for %.1f s, the session took %s ms" %
              (what, record.get("read_for", float("nan")), result.get("session_ms")))
        check(result.get("sent") == "1" and scripted.error is None,
              what + ": sent (error %r, peer %r)" % (result.get("error"), scripted.error))
        if "message" in record:
            msg = email.message_from_bytes(record["message"], policy=email.policy.default)
            ps = parts(msg)
            with open(path, "rb") as f:
                data = f.read()
            check(len(ps) == 2 and ps[1].get_payload(decode=True) == data, what + ": the attachment arrived whole")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    def body(work):
        os.mkdir(os.path.join(work, "certs"))
        certs = peers.make_certificates(os.path.join(work, "certs"))
        bundle = os.path.join(work, "bundle.crt")
        shutil.copy(os.path.join(certs, "ca.pem"), bundle)
        run_checks(peers.Runner(args.tool, args.wine_run, work, bundle), certs, work)
    return peers.run_as_root(args.work, body, FAILURES)

if __name__ == "__main__":
    sys.exit(main())
