#!/usr/bin/python3
"""The bug-tracker clients against fakes on 127.0.0.1: TrackerTool.exe runs one FogBugz, BugZilla or Mantis
conversation. FogBugz's XML API is played by Python's http.server (its parameters decoded back strictly from
percent-encoded UTF-8), BugZilla's XML-RPC by Python's SimpleXMLRPCServer at /xmlrpc.cgi, and Mantis's SOAP by
php's SoapServer under php-cli's built-in server at /api/soap/mantisconnect.php. The log-ons go over TLS: a relay
ends it in front of each fake (openssl's certificates, the authority bound over the system's bundle); on a plain
connection a recording relay checks that no log-on leaves. Each fake records what arrived; the checks compare it
with what the tool was given. Needs root for the runner's mount namespace (exit 77 without)."""
import argparse
import base64
import http.server
import json
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import xmlrpc.client
import xmlrpc.server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_checks  # noqa: E402
import smtp_peers as peers  # noqa: E402
from smtp_checks import FAILURES, check  # noqa: E402

USER, PASSWORD = "zun.reporter@example.org", "p\u00e4ss w&rd<1>"
CLEAR_LOGON = "The tracker log-on sends a password: it goes only over https."
ENCODED = re.compile(r"^([A-Za-z0-9]|%[0-9A-F]{2})*$")


def over_tls(server, runner):
    """Puts a relay that ends TLS ("localhost", signed by the runner's authority) in front of a fake: the fake's
    port becomes the relay's, and its stop stops both."""
    relay = http_checks.Relay(server.port, runner.certs, "good")
    server.port, stop = relay.port, server.stop

    def stop_both():
        relay.stop()
        stop()
    server.stop = stop_both
    return server


def items(result, key):
    text = bytes.fromhex(result.get(key, "")).decode("utf-8")
    return text.split("\x1f") if text else []


def make_file(work, name, size, seed):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(random.Random(seed).randbytes(size))
    return path


def check_steps(what, progress, sizes, piece):
    """Each file's progress steps, one after each piece (2048 bytes as sent raw, 1536 as Base64), are recorded in
    the files' order."""
    at = 0
    record = " " + progress
    for size in sizes:
        steps = "".join(" p%d" % v for v in http_checks.piece_steps(size, piece)) + " "
        found = record.find(steps, at)
        if not check(found >= 0, what + ": a progress step after each %d bytes of the %d-byte file (%r)" % (
                piece, size, progress[:300])):
            return
        at = found + len(steps)


# ---- FogBugz ----

class FogBugz:
    """The XML API: api.xml, then api.asp for every command (GET with a query, or POST with a form or multipart
    body). Values are decoded strictly; a value not written as percent-encoded UTF-8 is recorded as an error."""

    def __init__(self, minversion=1, areas=None, categories=("Bug", "Feature"), logon_status=None):
        self.minversion, self.requests, self.commands, self.errors, self.cases = minversion, [], [], [], []
        self.logon_status = logon_status  # the logon answered with this status and a server's HTML page
        self.areas = areas or [("Misc", "Inbox"), ("not spam", "Zun"), ("Core", "Zun"), ("Docs", "Beta")]
        self.categories = categories
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                self.handle_any(b"")

            def do_POST(self):
                self.handle_any(self.rfile.read(int(self.headers.get("Content-Length", "0"))))

            def handle_any(self, body):
                owner.requests.append("%s %s" % (self.command, self.path))
                path, _, query = self.path.partition("?")
                if path == "/fb/api.xml":
                    return self.answer("<version>8</version><minversion>%d</minversion><url>api.asp?</url>" %
                                       owner.minversion)
                if path != "/fb/api.asp":
                    return self.answer("<error code=\"0\">no such page</error>", 404)
                ctype = self.headers.get("Content-Type", "")
                if ctype.startswith("multipart/form-data"):
                    params = {}
                    files = []
                    for name, filename, payload in http_checks.parse_form(body):
                        if filename is None:
                            try:  # Base64 parts carry UTF-8, 8bit parts the ANSI code page
                                params[name] = payload.decode("utf-8")
                            except UnicodeDecodeError:
                                params[name] = payload.decode("cp1252")
                        else:
                            files.append((name, filename, payload))
                    owner.cases.append((params, files, ctype))
                    return self.answer('<case ixBug="17" operations="edit"></case>')
                text = body.decode("ascii") if ctype == "application/x-www-form-urlencoded" else query
                params = {}
                for pair in text.split("&"):
                    name, _, value = pair.partition("=")
                    if not ENCODED.match(value):
                        owner.errors.append("not encoded: %r" % pair)
                    params[name] = urllib.parse.unquote(value, encoding="utf-8", errors="strict")
                owner.commands.append((self.command, params))
                cmd = params.get("cmd")
                if cmd == "logon" and owner.logon_status:
                    return self.page(owner.logon_status)
                if cmd == "logon":
                    if params.get("email") == USER and params.get("password") == PASSWORD:
                        return self.answer("<token><![CDATA[tok42]]></token>")
                    return self.answer("<error code=\"1\">Anmeldung fehlgeschlagen \u2013 \u00e4\u00f6\u00fc"
                                       "</error>")
                if params.get("token") != "tok42":
                    return self.answer("<error code=\"3\">Not logged on</error>")
                if cmd == "listProjects":
                    return self.answer("<projects>" + "".join(
                        "<project><ixProject>%d</ixProject><sProject><![CDATA[%s]]></sProject></project>" % (i, p)
                        for i, p in enumerate(["Inbox", "Zun", "Beta"], 1)) + "</projects>")
                if cmd == "listAreas":
                    return self.answer("<areas>" + "".join(
                        "<area><sArea>%s</sArea><sProject>%s</sProject></area>" % a for a in owner.areas) +
                        "</areas>")
                if cmd == "listCategories":
                    return self.answer("<categories>" + "".join(
                        "<category><sCategory>%s</sCategory></category>" % c for c in owner.categories) +
                        "</categories>")
                if cmd == "listPriorities":
                    return self.answer("<priorities><priority><sPriority>Must Fix</sPriority></priority>"
                                       "</priorities>")
                if cmd == "listPeople":
                    return self.answer("<people><person><sFullName>Erika M\u00fcller</sFullName></person>"
                                       "<person><sFullName>Admin</sFullName></person></people>")
                if cmd == "logoff":
                    return self.answer("")
                return self.answer("<error code=\"2\">unknown command</error>")

            def page(self, status):
                body = ("<!DOCTYPE html><html><head><title>%d</title></head><body><h1>Server Error</h1><p>The "
                        "request failed.</p></body></html>" % status).encode()
                self.send_response(status)
                if status == 401:
                    self.send_header("WWW-Authenticate", 'Basic realm="fogbugz"')
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def answer(self, inner, status=200):
                body = ("<?xml version=\"1.0\" encoding=\"UTF-8\"?><response>%s</response>" % inner).encode()
                self.send_response(status)
                self.send_header("Content-Type", "text/xml; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def fogbugz_checks(runner, work):
    base = dict(tracker="fogbugz", url="https://localhost/fb", user=USER, password=PASSWORD)

    server = over_tls(FogBugz(), runner)
    try:
        result = runner.run(mode="init", port=server.port, **base)
        check(result.get("ok") == "1" and result.get("serverok") == "1" and result.get("logonok") == "1",
              "fogbugz init: server and logon (%r)" % result.get("error"))
        check(result.get("version") == "8" and result.get("script") == "/api.asp", "fogbugz init: version, script")
        check(items(result, "projects") == ["Inbox", "Zun", "Beta"], "fogbugz: projects")
        check(items(result, "areas") == [a for a, _ in server.areas] and
              items(result, "areaprojects") == [p for _, p in server.areas], "fogbugz: areas with their projects")
        check(items(result, "categories") == ["Bug", "Feature"] and items(result, "priorities") == ["Must Fix"] and
              items(result, "users") == ["Erika M\u00fcller", "Admin"], "fogbugz: categories, priorities, people")
        check([c[1]["cmd"] for c in server.commands] ==
              ["logon", "listProjects", "listAreas", "listCategories", "listPriorities", "listPeople", "logoff"],
              "fogbugz init: the commands in order %r" % [c[1]["cmd"] for c in server.commands])
        check(server.commands[0][0] == "POST" and server.commands[0][1]["password"] == PASSWORD and
              server.commands[0][1]["email"] == USER, "fogbugz: logon POSTed with the account in its body")
        secret = urllib.parse.quote(PASSWORD.encode("utf-8"))
        check(not any("password" in r or secret in r or "p%C3%A4ss" in r for r in server.requests),
              "fogbugz: no request line holds the password")
        check(server.commands[1][1].get("fWrite") == "1" and server.commands[3][1].keys() == {"cmd", "token"},
              "fogbugz: fWrite for projects, only the token for categories")
        check(result.get("progress") == "p111 p222 p333 p444 p555 p666 p777 p888 ",
              "fogbugz init: progress %r" % result.get("progress"))
        check(not server.errors, "fogbugz: every value percent-encoded from UTF-8 %r" % server.errors)
    finally:
        server.stop()

    # Wrong password: the tracker's error text becomes the HTTP client's last error.
    server = over_tls(FogBugz(), runner)
    try:
        result = runner.run(mode="init", port=server.port, **dict(base, password="wrong"))
        check(result.get("ok") == "0" and result.get("logonok") == "0" and
              result.get("lasterror") == "Anmeldung fehlgeschlagen \u2013 \u00e4\u00f6\u00fc",
              "fogbugz: <error> text in LastHttpErrorStr (%r)" % result.get("lasterror"))
    finally:
        server.stop()

    # A logon answered by an HTTP failure with a page holding no <error>: the failure keeps the HTTP status.
    for status in (401, 500):
        server = over_tls(FogBugz(logon_status=status), runner)
        try:
            result = runner.run(mode="init", port=server.port, **base)
            named = "HTTP status %d" % status
            check(result.get("ok") == "0" and result.get("logonok") == "0" and
                  [c[1]["cmd"] for c in server.commands] == ["logon"],
                  "fogbugz logon %d: refused, nothing after it" % status)
            check(result.get("lasterror") == named and result.get("error") == named,
                  "fogbugz logon %d: the error names the status (%r, %r)" % (status, result.get("lasterror"),
                                                                             result.get("error")))
        finally:
            server.stop()

    # An API that needs a newer client.
    server = over_tls(FogBugz(minversion=9), runner)
    try:
        result = runner.run(mode="init", port=server.port, **base)
        check(result.get("ok") == "0" and result.get("serverok") == "0" and server.commands == [],
              "fogbugz: minversion 9 refused before any logon")
    finally:
        server.stop()

    # Cases: the files that opened go as File1, File2; the area and category rules.
    files = [make_file(work, "fb1.txt", 2000, 1), os.path.join(work, "missing.bin"),
             make_file(work, "fb3.bin", 70000, 3)]
    shown = ["report.txt", "missing.bin", "shot \u65e5.png"]
    title, description = "Crash in \"M\u00fcller\" <&> \u65e5", "Line 1\r\nLine <2> & \"3\""
    cases = [
        # project, area, assignTo, categories, areas of the tracker, expected project, area, category, person
        ("zun", "Core", "erika m\u00fcller", ("Bug", "Feature"), None, "Zun", "Core", "Bug", "Erika M\u00fcller"),
        ("Zun", "Misc", "Nobody", ("Feature", "bug"), None, "Zun", "not spam", "bug", ""),
        ("Beta", "Misc", "", ("Feature", "Inquiry"), None, "Beta", "", "Feature", ""),
        ("Unknown", "Core", "Admin", ("Bug",), None, "", "", "Bug", "Admin"),
    ]
    for project, area, person, categories, areas, e_project, e_area, e_category, e_person in cases:
        what = "fogbugz case %s/%s" % (project, area)
        server = over_tls(FogBugz(categories=categories, areas=areas), runner)
        try:
            result = runner.run(mode="upload", port=server.port, title=title, description=description,
                                project=project, area=area, assignto=person, version="4.0.1", computer="PC-1",
                                email="user@example.org", crc="1A2B3C4D-00000000",
                                fields=[("Report", "x<y"), ("sVersion", "old")],
                                attachments=list(zip(files, shown)), **base)
            if not check(result.get("ok") == "1" and len(server.cases) == 1,
                         what + ": filed (%r)" % result.get("error")):
                continue
            params, posted, _ = server.cases[0]
            check(params.get("cmd") == "new" and params.get("token") == "tok42" and params.get("sTitle") == title and
                  params.get("sEvent") == description, what + ": cmd, token, title, text")
            # An empty value leaves its field out of the list.
            got = [params.get(k, "") for k in ("sProject", "sArea", "sCategory", "sPersonAssignedTo")]
            check(got == [e_project, e_area, e_category, e_person], what + ": project, area, category, person %r" %
                  got)
            check(params.get("sVersion") == "4.0.1" and params.get("sComputer") == "PC-1" and
                  params.get("sCustomerEmail") == "user@example.org" and params.get("ixMailbox") ==
                  "user@example.org" and params.get("sScoutDescription") == "1A2B3C4D-00000000" and
                  params.get("Report") == "x<y", what + ": the other fields, the report's own kept %r" % params)
            check(params.get("nFileCount") == "2" and [(n, f) for n, f, _ in posted] ==
                  [("File1", "report.txt"), ("File2", "shot \u65e5.png")], what + ": File1, File2 and nFileCount 2")
            for (_, _, payload), path in zip(posted, (files[0], files[2])):
                with open(path, "rb") as f:
                    check(payload == f.read(), what + ": %s identical" % os.path.basename(path))
            check(result.get("callerfields") == "2", what + ": the caller's field list untouched")
            check_steps(what, result.get("progress", ""), [2000, 70000], 2048)
            cmds = [c[1]["cmd"] for c in server.commands]
            check(cmds[-2:] == ["logon", "logoff"] and cmds.count("logoff") == 2,
                  what + ": logged on again for the case and off after it %r" % cmds)
            check(not server.errors, what + ": values percent-encoded %r" % server.errors)
        finally:
            server.stop()


# ---- BugZilla ----

class BugZilla:
    """SimpleXMLRPCServer at /xmlrpc.cgi; `old_fields` names the fields "bug_severity" and "rep_platform"."""

    def __init__(self, old_fields=True, oss=("Windows", "Linux", "other"), fault_on_create=None):
        self.calls, self.lengths, self.attachments = [], [], []
        owner = self

        class Handler(xmlrpc.server.SimpleXMLRPCRequestHandler):
            rpc_paths = ("/xmlrpc.cgi",)

            def log_message(self, *args):
                pass

            def do_POST(self):
                announced = int(self.headers.get("Content-Length", "0"))
                super().do_POST()
                self.connection.settimeout(0.3)
                try:
                    extra = self.rfile.read1(1)
                except (socket.timeout, OSError):
                    extra = b""
                owner.lengths.append((announced, extra))

        self.server = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), requestHandler=Handler, logRequests=False,
                                                       allow_none=True)
        self.port = self.server.server_address[1]

        def logged(name, fn, needs_login=True):
            def call(params):
                owner.calls.append((name, params))
                if needs_login and "Bugzilla_login" in params and (
                        params.get("Bugzilla_login") != USER or params.get("Bugzilla_password") != PASSWORD):
                    raise xmlrpc.client.Fault(300, "The username or password you entered is not valid <&>.")
                return fn(params)
            self.server.register_function(call, name)

        products = [dict(id=1, name="Widget", components=[dict(name="Core"), dict(name="UI")],
                         versions=[dict(name="1.0"), dict(name="2.0")]),
                    dict(id=2, name="G\u00e4rten", components=[dict(name="Beds")],
                         versions=[dict(name="unspecified")])]

        def field(name, values):
            return dict(name=name, display_name=name, values=[dict(name=v, sort_key=i) for i, v in enumerate(values)])

        fields = [field("priority", ["P1", "P2", "P3"]), field("op_sys", list(oss)),
                  field("bug_severity" if old_fields else "severity", ["blocker", "normal"]),
                  field("rep_platform" if old_fields else "platform", ["All", "PC"])]

        def create(params):
            if fault_on_create:
                raise xmlrpc.client.Fault(51, fault_on_create)
            return dict(id=42)

        def attach(params):
            owner.attachments.append(params)
            return dict(ids=[len(owner.attachments)])

        logged("Bugzilla.version", lambda p: dict(version="5.0.4"))
        logged("Product.get_enterable_products", lambda p: dict(ids=[1, 2]))
        logged("Product.get", lambda p: dict(products=[q for q in products if q["id"] in p.get("ids", [])]))
        logged("Bug.fields", lambda p: dict(fields=fields))
        logged("Bug.create", create)
        logged("Bug.add_attachment", attach)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def bugzilla_checks(runner, work):
    base = dict(tracker="bugzilla", url="https://localhost", user=USER, password=PASSWORD)
    for old_fields in (True, False):
        what = "bugzilla %s fields" % ("old" if old_fields else "new")
        server = over_tls(BugZilla(old_fields=old_fields), runner)
        try:
            result = runner.run(mode="init", port=server.port, **base)
            check(result.get("ok") == "1" and result.get("version") == "5.0.4" and result.get("script") ==
                  "/xmlrpc.cgi", what + ": server and logon (%r)" % result.get("error"))
            check(items(result, "projects") == ["Widget", "G\u00e4rten"], what + ": products")
            check(items(result, "areas") == ["Core", "UI", "Beds"] and
                  items(result, "areaprojects") == ["Widget", "Widget", "G\u00e4rten"], what + ": components")
            check(items(result, "versions") == ["1.0", "2.0", "unspecified"] and
                  items(result, "versionprojects") == ["Widget", "Widget", "G\u00e4rten"], what + ": versions")
            check(items(result, "priorities") == ["P1", "P2", "P3"] and
                  items(result, "severities") == ["blocker", "normal"] and items(result, "platforms") == ["All", "PC"]
                  and items(result, "oss") == ["Windows", "Linux", "other"], what + ": field lists")
            check([c[0] for c in server.calls] == ["Bugzilla.version", "Bugzilla.version",
                                                   "Product.get_enterable_products", "Product.get", "Bug.fields"],
                  what + ": calls %r" % [c[0] for c in server.calls])
            check("Bugzilla_login" not in server.calls[0][1] and server.calls[1][1].get("Bugzilla_password") ==
                  PASSWORD and server.calls[3][1].get("ids") == [1, 2], what + ": logon members, ids passed on")
            check(result.get("progress") == "p167 p333 p500 p667 p833 ", what + ": progress %r" %
                  result.get("progress"))
            check(all(a == 0 or e == b"" for a, e in server.lengths) and len(server.lengths) == 5,
                  what + ": every Content-Length as sent")
        finally:
            server.stop()

    files = [make_file(work, "bz0.bin", 0, 4), make_file(work, "bz1.txt", 3000, 5),
             make_file(work, "bz2.bin", 100000, 6)]
    shown = ["empty.bin", "report.txt", "Gr\u00fc\u00dfe <1> & 2.zip"]
    title = "Crash in \"M\u00fcller\" <&> \u65e5"
    for oss, e_os in ((("Windows", "Linux", "other"), "other"), (("Linux", "Mac"), "Linux")):
        what = "bugzilla upload (os list %r)" % (oss,)
        server = over_tls(BugZilla(oss=oss), runner)
        try:
            result = runner.run(mode="upload", port=server.port, title=title,
                                description="Text with \"quotes\" & <tags>\r\n\u00e4", project="widget", area="ui",
                                assignto="dev@example.org", version="2.0", os="Windows 7 build 7601",
                                crc="1A2B 3C4D, 5E6F", attachments=list(zip(files, shown)), **base)
            check(result.get("ok") == "1", what + ": created with its files (%r)" % result.get("error"))
            created = [c[1] for c in server.calls if c[0] == "Bug.create"]
            if not check(len(created) == 1, what + ": one Bug.create"):
                continue
            bug = created[0]
            check({k: v for k, v in bug.items() if not k.startswith("Bugzilla_")} == dict(
                product="Widget", component="UI", summary=title, version="2.0",
                description="Text with quotes  tags\n\u00e4", op_sys=e_os, alias="1A2B3C4D5E6F", priority="P2",
                severity="normal", platform="PC", assigned_to="dev@example.org"), what + ": members %r" % bug)
            check(len(server.attachments) == 2, what + ": the zero-byte file skipped")
            for att, path, name, mime in zip(server.attachments, files[1:], shown[1:], ["text/plain",
                                                                                       "application/zip"]):
                with open(path, "rb") as f:
                    data = f.read()
                check(att.get("ids") == [42] and att.get("exclude_fields") == ["data"] and
                      att.get("file_name") == name and att.get("summary") == name and att.get("content_type") == mime
                      and isinstance(att.get("data"), xmlrpc.client.Binary) and att["data"].data == data,
                      what + ": %s identical after Base64" % name)
            check(all(a == 0 or e == b"" for a, e in server.lengths), what + ": every Content-Length as sent")
            check_steps(what, result.get("progress", ""), [3000, 100000], 1536)
        finally:
            server.stop()

    server = over_tls(BugZilla(fault_on_create="Bug creation is closed <today> & \u00e4"), runner)
    try:
        result = runner.run(mode="upload", port=server.port, title="t", description="d", project="Widget",
                            area="Core", version="1.0", os="Linux", crc="", **base)
        check(result.get("ok") == "0" and result.get("lasterror") == "Bug creation is closed <today> & \u00e4",
              "bugzilla: Fault string in the error text (%r)" % result.get("lasterror"))
    finally:
        server.stop()
    server = over_tls(BugZilla(), runner)
    try:
        result = runner.run(mode="init", port=server.port, **dict(base, password="wrong"))
        check(result.get("ok") == "0" and result.get("serverok") == "1" and result.get("logonok") == "0" and
              result.get("lasterror") == "The username or password you entered is not valid <&>.",
              "bugzilla: refused logon's Fault string (%r)" % result.get("lasterror"))
    finally:
        server.stop()


# ---- Mantis ----

MANTIS_PHP = r"""<?php
// A Mantis SOAP fake: every call is appended to the log as one JSON line.
$log = getenv('MANTIS_LOG');
$conf = json_decode(file_get_contents(getenv('MANTIS_CONF')), true);
function logcall($name, $args) {
    global $log;
    file_put_contents($log, json_encode(array('call' => $name, 'args' => $args)) . "\n", FILE_APPEND);
}
function login($u, $p) {
    global $conf;
    if ($u !== $conf['user'] || $p !== $conf['password'])
        throw new SoapFault('Client', 'Access denied for "' . $u . '" <&> ' . "\u{00e4}");
}
function ref($id, $name) { $o = new stdClass; $o->id = $id; $o->name = $name; return $o; }
function project($id, $name, $subs) {
    $p = new stdClass; $p->id = $id; $p->name = $name; $p->status = ref(10, 'development');
    $p->view_state = ref(10, 'public'); $p->description = 'd'; $p->subprojects = $subs; return $p;
}
function mc_version() { logcall('mc_version', array()); return '1.2.19'; }
function mc_projects_get_user_accessible($u, $p) {
    logcall('mc_projects_get_user_accessible', array($u)); login($u, $p);
    return array(project(1, 'Main', array(project(2, 'Sub', array(project(3, 'Deep', array()))))),
                 project(4, 'Other', array()));
}
function mc_enum_access_levels($u, $p) {
    logcall('mc_enum_access_levels', array()); login($u, $p);
    return array(ref(25, 'reporter'), ref(55, 'developer'), ref(90, 'administrator'));
}
function mc_project_get_categories($u, $p, $project) {
    logcall('mc_project_get_categories', array($project)); login($u, $p);
    $all = array(1 => array('General', 'UI'), 2 => array('Sub stuff'), 3 => array(), 4 => array('Other cat'));
    return $all[(int)$project];
}
function mc_project_get_versions($u, $p, $project) {
    logcall('mc_project_get_versions', array($project)); login($u, $p);
    $v = new stdClass; $v->id = 100 + (int)$project; $v->name = 'v' . $project . '.0';
    $v->project_id = (int)$project; $v->description = 'x';
    return array($v);
}
function mc_project_get_users($u, $p, $project, $access = null) {
    logcall('mc_project_get_users', array($project, $access)); login($u, $p);
    $a = new stdClass; $a->id = 7 + (int)$project; $a->name = 'dev' . $project; $a->real_name = 'Dev';
    $a->email = 'd@x.org';
    return array($a);
}
function mc_enum_priorities($u, $p) {
    global $conf;
    logcall('mc_enum_priorities', array()); login($u, $p);
    $r = array();
    foreach ($conf['priorities'] as $id => $name) $r[] = ref((int)$id, $name);
    return $r;
}
function mc_enum_severities($u, $p) {
    logcall('mc_enum_severities', array()); login($u, $p);
    return array(ref(10, 'feature'), ref(70, 'crash'), ref(80, 'block'));
}
function mc_issue_add($u, $p, $issue) {
    logcall('mc_issue_add', array(json_decode(json_encode($issue), true))); login($u, $p);
    return 1234;
}
function mc_issue_attachment_add($u, $p, $issue_id, $name, $file_type, $content) {
    logcall('mc_issue_attachment_add', array($issue_id, $name, $file_type, base64_encode($content),
            (int)$_SERVER['CONTENT_LENGTH'], strlen(file_get_contents('php://input'))));
    login($u, $p);
    return 77;
}
$server = new SoapServer(null, array('uri' => 'ns1', 'encoding' => 'UTF-8'));
$server->addFunction(SOAP_FUNCTIONS_ALL);
$server->handle();
"""


class Mantis:
    """php -S on 127.0.0.1 serving api/soap/mantisconnect.php from a folder of its own."""

    def __init__(self, work, priorities=None):
        self.root = tempfile.mkdtemp(dir=work)
        os.makedirs(os.path.join(self.root, "api", "soap"))
        with open(os.path.join(self.root, "api", "soap", "mantisconnect.php"), "w") as f:
            f.write(MANTIS_PHP)
        self.log = os.path.join(self.root, "calls.log")
        conf = os.path.join(self.root, "conf.json")
        with open(conf, "w") as f:
            json.dump(dict(user=USER, password=PASSWORD,
                           priorities=priorities or {"10": "none", "30": "normal", "40": "high"}), f)
        self.port = peers.free_port()
        env = dict(os.environ, MANTIS_LOG=self.log, MANTIS_CONF=conf)
        self.proc = subprocess.Popen(["php", "-d", "variables_order=EGPCS", "-S", "127.0.0.1:%d" % self.port,
                                      "-t", self.root], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("php did not start")

    def calls(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def mantis_checks(runner, work):
    base = dict(tracker="mantis", url="https://localhost", user=USER, password=PASSWORD)
    server = over_tls(Mantis(work), runner)
    try:
        result = runner.run(mode="init", port=server.port, **base)
        check(result.get("ok") == "1" and result.get("version") == "1.2.19" and
              result.get("script") == "/api/soap/mantisconnect.php", "mantis init (%r)" % result.get("error"))
        check(items(result, "projects") == ["Main", "Main/Sub", "Main/Sub/Deep", "Other"] and
              items(result, "projectids") == ["1", "2", "3", "4"], "mantis: Main/Sub/Deep flattened with ids %r" %
              items(result, "projects"))
        check(items(result, "areas") == ["General", "UI", "Sub stuff", "Other cat"] and
              items(result, "areaprojects") == ["Main", "Main", "Main/Sub", "Other"], "mantis: categories per project")
        check(items(result, "versions") == ["v1.0", "v2.0", "v3.0", "v4.0"] and
              items(result, "versionprojects") == ["Main", "Main/Sub", "Main/Sub/Deep", "Other"],
              "mantis: versions per project")
        check(items(result, "users") == ["dev1", "dev2", "dev3", "dev4"] and
              items(result, "userids") == ["8", "9", "10", "11"], "mantis: users per project")
        check(items(result, "priorities") == ["none", "normal", "high"] and
              items(result, "priorityids") == ["10", "30", "40"] and
              items(result, "severityids") == ["10", "70", "80"], "mantis: priorities and severities with ids")
        users = [c["args"] for c in server.calls() if c["call"] == "mc_project_get_users"]
        check(users == [[str(i), "55"] for i in range(1, 5)] or users == [[i, 55] for i in range(1, 5)],
              "mantis: users asked with the developer level %r" % users)
        # 150 + (700 div 4 div 3) * (3i + k) for the four projects' three calls.
        check(result.get("progress") == "p50 p100 p150 p208 p266 p324 p382 p440 p498 p556 p614 p672 p730 p788 p846 "
              "p900 p950 ", "mantis init: progress %r" % result.get("progress"))
    finally:
        server.stop()

    files = [make_file(work, "mt0.bin", 0, 7), make_file(work, "mt1.txt", 5000, 8),
             make_file(work, "mt2.bin", 200000, 9)]
    shown = ["empty.bin", "report.txt", "Bild \u65e5 <1>&.png"]
    title = "Crash in \"M\u00fcller\" <&> \u65e5"
    runs = [
        ("Windows 7 Service Pack 1 build 7601", "Windows 7 Service Pack 1", None, "30"),
        ("Windows Server 2008 R2 Datacenter Edition (x64)", "Windows Server 2008 R2 Datacent",
         {"10": "low", "40": "high"}, None),
    ]
    for os_text, e_os, priorities, e_priority in runs:
        what = "mantis upload (%s)" % os_text[:20]
        server = over_tls(Mantis(work, priorities), runner)
        try:
            result = runner.run(mode="upload", port=server.port, title=title, description="Text \"a\" & <b>",
                                project="main/sub", area="sub STUFF", assignto="dev2", version="v2.0", os=os_text,
                                crc="1A2B3C4D", attachments=list(zip(files, shown)), **base)
            check(result.get("ok") == "1" and result.get("mantisid") == "1234",
                  what + ": issue added with its files, id kept (%r)" % result.get("error"))
            added = [c["args"][0] for c in server.calls() if c["call"] == "mc_issue_add"]
            if not check(len(added) == 1, what + ": one mc_issue_add"):
                continue
            issue = added[0]
            check(str(issue.get("project", {}).get("id")) == "2" and str(issue.get("handler", {}).get("id")) == "9"
                  and str(issue.get("severity", {}).get("id")) == "70", what + ": references resolved %r" % issue)
            check((str(issue["priority"]["id"]) if "priority" in issue else None) == e_priority,
                  what + ": priority %r" % issue.get("priority"))
            check(issue.get("summary") == title and issue.get("category") == "Sub stuff" and
                  issue.get("version") == "v2.0" and issue.get("description") == "Text a  b" and
                  issue.get("os") == e_os, what + ": values %r" % {k: issue.get(k) for k in (
                      "summary", "category", "version", "description", "os")})
            atts = [c["args"] for c in server.calls() if c["call"] == "mc_issue_attachment_add"]
            check(len(atts) == 2, what + ": the zero-byte file skipped")
            for att, path, name, mime in zip(atts, files[1:], shown[1:], ["text/plain", "image/png"]):
                with open(path, "rb") as f:
                    data = f.read()
                check(str(att[0]) == "1234" and att[1] == name and att[2] == mime and
                      att[3] == base64.b64encode(data).decode(),
                      what + ": %s identical" % name)
                check(att[4] == att[5], what + ": Content-Length %s as sent (%s)" % (att[4], att[5]))
            check_steps(what, result.get("progress", ""), [5000, 200000], 1536)
        finally:
            server.stop()

    server = over_tls(Mantis(work), runner)
    try:
        result = runner.run(mode="init", port=server.port, **dict(base, password="wrong"))
        check(result.get("ok") == "0" and result.get("serverok") == "1" and
              result.get("lasterror") == "Access denied for \"%s\" <&> \u00e4" % USER,
              "mantis: SoapFault string in the error text (%r)" % result.get("lasterror"))
    finally:
        server.stop()


def plain_logon_checks(runner, work):
    """On a plain connection no log-on leaves the machine: a tracker's calls without the account still go, the
    first log-on fails before it is sent, naming its cause, and no byte the tracker receives holds the password."""
    rows = (("fogbugz", "/fb", lambda: FogBugz(), lambda s: [c[1]["cmd"] for c in s.commands], []),
            ("bugzilla", "", BugZilla, lambda s: [c[0] for c in s.calls], ["Bugzilla.version"]),
            ("mantis", "", lambda: Mantis(work), lambda s: [c["call"] for c in s.calls()], ["mc_version"]))
    for name, path, make, calls, expected in rows:
        for mode in ("init", "upload"):
            what = "%s %s on a plain connection" % (name, mode)
            server = make()
            relay = http_checks.Relay(server.port)
            try:
                result = runner.run(mode=mode, tracker=name, url="http://127.0.0.1" + path, port=relay.port,
                                    user=USER, password=PASSWORD, title="t", description="d")
                check(result.get("ok") == "0" and result.get("logonok") == "0" and
                      result.get("error") == CLEAR_LOGON and result.get("lasterror") == CLEAR_LOGON,
                      what + ": refused with its cause (%r)" % result.get("error"))
                check(calls(server) == expected, what + ": only the calls without the account %r" % calls(server))
                received = relay.received()
                check(received and not http_checks.leaked(received, USER, PASSWORD),
                      what + ": the password in none of the %d bytes received (%r)" % (
                          len(received), http_checks.leaked(received, USER, PASSWORD)))
            finally:
                relay.stop()
                server.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--only", default="", help="fogbugz, bugzilla, mantis or plain")
    args = ap.parse_args()
    if not shutil.which("php"):
        print("skipped: needs php-cli and php-soap")
        return 77
    for name in ("http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"):
        os.environ.pop(name, None)

    def body(work):
        # The test's own authority as the runner's store: the trackers are asked over TLS.
        certs, runner = peers.trusted_runner(args.tool, args.wine_run, work)
        runner.certs = certs
        for name, checks in (("fogbugz", fogbugz_checks), ("bugzilla", bugzilla_checks), ("mantis", mantis_checks),
                             ("plain", plain_logon_checks)):
            if not args.only or args.only == name:
                checks(runner, work)

    return peers.run_as_root(args.work, body, FAILURES)


if __name__ == "__main__":
    sys.exit(main())
