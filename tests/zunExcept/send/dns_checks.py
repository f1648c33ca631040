#!/usr/bin/python3
"""The mail-exchanger lookup against dnslib servers on port 53 of 127.0.0.2-4: DnsTool.exe (and SmtpTool.exe in
mail-exchanger mode) run under Wine in a mount namespace whose resolv.conf names the case's servers. Compressed
names, CNAME before MX, an error reply then an answer, silence, cut replies, the retry with the last three labels,
forged replies, the walk from the root servers (set to 127.0.0.x) and the servers of resolv.conf and of the
registry of Windows 95 and NT 4. Needs root for the mount namespace and port 53 (exit 77 without)."""
import argparse
import os
import shutil
import socket
import sys
import threading
import traceback

from dnslib import CNAME, DNSRecord, MX, NS, QTYPE, RCODE, RR

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smtp_peers as peers  # noqa: E402

FAILURES = []
IDS = []  # (run, id, name, type) of every query received; one query sent to several servers counts once
RUN = [0]


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILURES.append(what)
    return cond


class DnsPeer(threading.Thread):
    """A UDP server on port 53 of addr; handler(peer, request, client) answers (or not) and may send anything."""

    def __init__(self, addr, handler):
        super().__init__(daemon=True)
        self.addr, self.handler, self.log, self.stopped = addr, handler, [], False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((addr, 53))
        self.sock.settimeout(0.2)
        self.start()

    def run(self):
        while not self.stopped:
            try:
                data, client = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            request = DNSRecord.parse(data)
            self.log.append((str(request.q.qname).rstrip("."), QTYPE[request.q.qtype]))
            IDS.append((RUN[0], request.header.id, str(request.q.qname), request.q.qtype))
            try:
                self.handler(self, request, client)
            except Exception:
                traceback.print_exc()

    def send(self, client, record_or_bytes, delay=0.0):
        data = bytes(record_or_bytes) if isinstance(record_or_bytes, (bytes, bytearray)) else record_or_bytes.pack()
        if delay:
            threading.Timer(delay, lambda: self.sock.sendto(data, client)).start()
        else:
            self.sock.sendto(data, client)

    def stop(self):
        self.stopped = True
        self.join()
        self.sock.close()


def reply(request, answers=(), authority=(), rcode=0):
    r = request.reply()
    r.header.rcode = rcode
    for rr in answers:
        r.add_answer(rr)
    for rr in authority:
        r.add_auth(rr)
    return r


def mx(owner, name, pref=10):
    return RR(owner, QTYPE.MX, rdata=MX(name, pref), ttl=60)


def ns(owner, name):
    return RR(owner, QTYPE.NS, rdata=NS(name), ttl=60)


def mx_server(table, delay=0.0, rcode=0):
    """Answers MX queries from table (name -> exchangers); other names get an empty answer."""
    def handler(peer, request, client):
        name = str(request.q.qname).rstrip(".")
        peer.send(client, reply(request, [mx(request.q.qname, n) for n in table.get(name, ())], rcode=rcode), delay)
    return handler


def silent(peer, request, client):
    pass


class Case:
    def __init__(self, runner, work):
        self.runner, self.work = runner, work

    def resolv(self, *servers):
        with open(self.runner.resolv, "w") as f:
            f.write("".join("nameserver %s\n" % s for s in servers) + "options timeout:1 attempts:1\n")

    def run(self, tool, **job):
        self.runner.tool = tool
        RUN[0] += 1
        return self.runner.run(**job)


def with_peers(specs, body):
    started = []
    try:
        for addr, handler in specs:
            started.append(DnsPeer(addr, handler))
        return body(*started)
    finally:
        for p in started:
            p.stop()


def run_lookup_rows(case, tool):
    case.resolv("127.0.0.2")

    def compressed(peer):
        packed = reply(DNSRecord.question("example.org", "MX"), [mx("example.org", "mx1.example.org")]).pack()
        check(b"\x03mx1\xc0\x0c" in packed, "dnslib compresses the exchanger's name")
        result = case.run(tool, op="mx", addr="Erika <erika@example.org>")
        check(result.get("mx") == "mx1.example.org", "compressed MX name: %r" % result.get("mx"))
        check(peer.log == [("example.org", "MX")], "one MX query for the domain without the bracket: %r" % peer.log)
    with_peers([("127.0.0.2", mx_server({"example.org": ["mx1.example.org"]}))], compressed)

    def cname_first(peer, request, client):
        peer.send(client, reply(request, [RR(request.q.qname, QTYPE.CNAME, rdata=CNAME("alias.example.net")),
                                          mx("alias.example.net", "mx2.example.net")]))
    with_peers([("127.0.0.2", cname_first)],
               lambda p: check(case.run(tool, op="mx", addr="a@example.org").get("mx") == "mx2.example.net",
                               "CNAME before MX: the MX record's name"))

    case.resolv("127.0.0.2", "127.0.0.3", "127.0.0.4")

    def three(first, second, third):
        result = case.run(tool, op="mx", addr="a@example.org")
        check(result.get("mx") == "mx3.example.org", "SERVFAIL, then MX from the second server: %r" % result.get("mx"))
        check(len(first.log) == len(second.log) == len(third.log) == 1, "one query to each of the three servers")
        check(int(result["lookup_ms"]) < 4500, "the second server's answer ends the lookup (%s ms)" % result["lookup_ms"])
    with_peers([("127.0.0.2", mx_server({"example.org": ["bad.example.org"]}, rcode=RCODE.SERVFAIL)),
                ("127.0.0.3", mx_server({"example.org": ["mx3.example.org"]}, delay=0.3)),
                ("127.0.0.4", silent)], three)

    case.resolv("127.0.0.2")

    def silence(peer):
        result = case.run(tool, op="mx", addr="a@example.org")
        check(result.get("mx") == "", "silence: empty result")
        check(4900 <= int(result["lookup_ms"]) < 20000, "silence: one 5-second wait (%s ms)" % result["lookup_ms"])
    with_peers([("127.0.0.2", silent)], silence)

    def cut_server(cut):
        def handler(peer, request, client):
            data = reply(request, [mx(request.q.qname, "first.example.org"),
                                   mx(request.q.qname, "second.example.org")]).pack()
            peer.send(client, data[:len(data) - cut])
        return handler
    # 3 bytes off: the second record is cut; 30 bytes off: both are (a record is about 25 bytes).
    for cut, want in ((3, "first.example.org"), (50, "")):
        with_peers([("127.0.0.2", cut_server(cut))],
                   lambda p: check(case.run(tool, op="mx", addr="a@example.org").get("mx") == want,
                                   "truncated reply, %d bytes off: %r" % (cut, want)))

    def five(peer):
        result = case.run(tool, op="mx", addr="a@a.b.c.example.org")
        check(result.get("mx") == "mx.c.example.org", "five labels: answer for the last three: %r" % result.get("mx"))
        check(peer.log == [("a.b.c.example.org", "MX"), ("c.example.org", "MX")], "five labels: queries %r" % peer.log)
    with_peers([("127.0.0.2", mx_server({"c.example.org": ["mx.c.example.org"]}))], five)

    for bad in ("a@example..org", "a@" + "x" * 64 + ".org", "a@" + ("y" * 60 + ".") * 5 + "org"):
        def no_query(peer):
            result = case.run(tool, op="mx", addr=bad)
            check(result.get("mx") == "" and peer.log == [], "no query for %s..." % bad[:20])
        with_peers([("127.0.0.2", mx_server({}))], no_query)


def run_forged_rows(case, tool):
    case.resolv("127.0.0.2")
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.9", 53))
    side = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    side.bind(("127.0.0.2", 0))
    try:
        def forging(peer, request, client):
            good = reply(request, [mx(request.q.qname, "forged.example.org")]).pack()
            other.sendto(good, client)  # another address
            side.sendto(good, client)  # the server's address, another port
            wrong_id = DNSRecord.parse(good)
            wrong_id.header.id ^= 0x5A5A
            peer.send(client, wrong_id.pack())
            other_question = reply(DNSRecord.question("example.com", "MX"), [mx("example.com", "forged.example.org")])
            other_question.header.id = request.header.id
            peer.send(client, other_question)
            query_not_reply = bytearray(good)
            query_not_reply[2] &= 0x7F
            peer.send(client, bytes(query_not_reply))
            peer.send(client, reply(request, [mx(request.q.qname, "genuine.example.org")]), delay=0.5)
        result = with_peers([("127.0.0.2", forging)], lambda p: case.run(tool, op="mx", addr="a@example.org"))
        check(result.get("mx") == "genuine.example.org", "forged replies first are ignored: %r" % result.get("mx"))

        def oversized(peer, request, client):
            big = reply(request, [mx(request.q.qname, "forged%d.example.org" % i) for i in range(40)]).pack()
            other.sendto(big, client)
            peer.send(client, reply(request, [mx(request.q.qname, "genuine%d.example.org" % i) for i in range(40)]),
                      delay=0.3)
        result = with_peers([("127.0.0.2", oversized)], lambda p: case.run(tool, op="mx", addr="a@example.org"))
        check(result.get("mx") == "genuine0.example.org",
              "a datagram over 512 bytes from elsewhere is dropped; the server's own is read to 512 bytes: %r" %
              result.get("mx"))

        stop = threading.Event()

        def flood(peer, request, client):
            def loop():
                while not stop.wait(0.8):
                    other.sendto(reply(request, [mx(request.q.qname, "forged.example.org")]).pack(), client)
            threading.Thread(target=loop, daemon=True).start()
        try:
            result = with_peers([("127.0.0.2", flood)], lambda p: case.run(tool, op="mx", addr="a@example.org"))
        finally:
            stop.set()
        check(result.get("mx") == "" and int(result["lookup_ms"]) < 8000,
              "forged datagrams do not extend the wait (%s ms)" % result.get("lookup_ms"))
    finally:
        other.close()
        side.close()


def run_root_rows(case, nt4):
    """No server in the registry of the NT 4 copy: the walk from the root servers, set to 127.0.0.2."""
    case.resolv("127.0.0.1")
    clear = dict(regkey="Tcpip\\Parameters", dhcp="-", nameserver="-")
    check(case.run(nt4, op="ips", **clear).get("ips") == "", "NT 4 without registry servers: none")

    def walk(answer_ns):
        def root(peer, request, client):
            peer.send(client, reply(request, authority=[ns(request.q.qname, "127.0.0.3")]))

        def tld(peer, request, client):
            if request.q.qtype == QTYPE.MX:
                peer.send(client, reply(request, [mx(request.q.qname, "mx-root.example.org")]))
            else:
                peer.send(client, reply(request, authority=[ns(request.q.qname, "127.0.0.4")]))

        def zone(peer, request, client):
            if request.q.qtype == QTYPE.MX:
                peer.send(client, reply(request, [mx(request.q.qname, "mx-root.example.org")]))
            elif answer_ns:
                peer.send(client, reply(request, [ns(request.q.qname, "127.0.0.4")]))
            else:  # refers back: a loop of referrals
                peer.send(client, reply(request, authority=[ns(request.q.qname, "127.0.0.3")]))
        return [("127.0.0.2", root), ("127.0.0.3", tld), ("127.0.0.4", zone)]

    def direct(root, tld, zone):
        result = case.run(nt4, op="mx", addr="a@example.org", roots="127.0.0.2", **clear)
        check(result.get("mx") == "mx-root.example.org", "root path: %r" % result.get("mx"))
        check(root.log == [("example.org", "NS")] and tld.log == [("example.org", "NS")] and
              zone.log == [("example.org", "NS"), ("example.org", "MX")], "root path: queries %r %r %r" %
              (root.log, tld.log, zone.log))
    with_peers(walk(True), direct)

    def looping(root, tld, zone):
        result = case.run(nt4, op="mx", addr="a@example.org", roots="127.0.0.2")
        ns_queries = sum(1 for p in (root, tld, zone) for entry in p.log if entry[1] == "NS")
        check(ns_queries == 12, "referral loop: the root, the first referral and 10 more (%d)" % ns_queries)
        check(result.get("mx") == "mx-root.example.org", "referral loop: the referral left is asked for MX: %r" %
              result.get("mx"))
    with_peers(walk(False), looping)


def run_server_list_rows(case, tool, win95, nt4):
    case.resolv("127.0.0.2", "127.0.0.3")
    check(case.run(tool, op="ips").get("ips") == "127.0.0.2|127.0.0.3", "resolv.conf with two servers: both")
    case.resolv()
    check(case.run(tool, op="ips").get("ips") == "127.0.0.1", "empty resolv.conf: Wine's 127.0.0.1")
    for copy, os_enum, key, other in ((win95, "1", "VxD\\MSTCP", "Tcpip\\Parameters"),
                                      (nt4, "8", "Tcpip\\Parameters", "VxD\\MSTCP")):
        name = os.path.basename(copy)
        rows = (
            (dict(dhcp="10.0.0.1,10.0.0.2", nameserver="10.9.9.9"), "10.0.0.1|10.0.0.2"),
            (dict(dhcp="-", nameserver="10.0.0.3 10.0.0.4"), "10.0.0.3|10.0.0.4"),
            (dict(dhcp="", nameserver=" 10.0.0.5 , 10.0.0.6,"), "10.0.0.5|10.0.0.6"),
            (dict(dhcp="-", nameserver="-"), ""),
        )
        for values, want in rows:
            result = case.run(copy, op="ips", regkey=key, **values)
            check(result.get("os") == os_enum, "%s: the system's kind %r" % (name, result.get("os")))
            check(result.get("ips") == want, "%s: %r gives %r (%r)" % (name, values, want, result.get("ips")))
        case.run(copy, op="ips", regkey=key, dhcp="-", nameserver="-")
        result = case.run(copy, op="ips", regkey=other, dhcp="10.1.1.1", nameserver="-")
        check(result.get("ips") == "", "%s: the other line's key is not read" % name)
        case.run(copy, op="ips", regkey=other, dhcp="-", nameserver="-")


def run_exchanger_mode(case, smtp_tool):
    case.resolv("127.0.0.2")
    servers = [peers.SmtpServer(host="127.0.0.5", port=25), peers.SmtpServer(host="127.0.0.6", port=25)]
    try:
        def deliver(peer):
            return case.run(smtp_tool, driver=True, server="", port=25, timeout=10, to="a@one.test; b@two.test",
                            **{"from": "Zun <sender@example.com>"}, subject="Bug report", body="line\r\n")
        result = with_peers([("127.0.0.2", mx_server({"one.test": ["127.0.0.5"], "two.test": ["127.0.0.6"]}))],
                            deliver)
        check(result.get("sent") == "1", "mail-exchanger mode: sent")
        got = [[(e.mail_from, e.rcpt_tos) for e in s.envelopes] for s in servers]
        check(got == [[("sender@example.com", ["a@one.test"])], [("sender@example.com", ["b@two.test"])]],
              "mail-exchanger mode: a mail at each exchanger %r" % got)
    finally:
        for s in servers:
            s.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--smtp-tool", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    folder = os.path.dirname(os.path.abspath(args.tool))
    win95, nt4 = os.path.join(folder, "DnsTool95.exe"), os.path.join(folder, "DnsToolNt4.exe")

    def body(work):
        bundle = os.path.join(work, "bundle.crt")
        shutil.copy("/etc/ssl/certs/ca-certificates.crt", bundle)
        case = Case(peers.Runner(args.tool, args.wine_run, work, bundle), work)
        for rows in (lambda: run_lookup_rows(case, args.tool), lambda: run_forged_rows(case, args.tool),
                     lambda: run_root_rows(case, nt4), lambda: run_server_list_rows(case, args.tool, win95, nt4),
                     lambda: run_exchanger_mode(case, args.smtp_tool)):
            try:
                rows()
            except Exception:
                traceback.print_exc()
                FAILURES.append("exception")
        ids = [entry[1] for entry in set(IDS)]
        check(len(ids) >= 10 and len(set(ids)) >= len(ids) - 1, "a random id per query (%d queries, %d ids)" %
              (len(ids), len(set(ids))))
    return peers.run_as_root(args.work, body, FAILURES)

if __name__ == "__main__":
    sys.exit(main())
