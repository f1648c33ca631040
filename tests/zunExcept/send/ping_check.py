#!/usr/bin/python3
"""The online check against the kernel's echo replies on 127.0.0.1, inside the network namespace the test run
made (tools/run-tests.sh; ZUN_TEST_NETNS). A raw ICMP socket here captures every packet: the program's requests are
checked byte by byte (32 bytes, type 8, the checksum recomputed, the identifier the low 16 bits of the process id,
the sequence PingCount rising and wrapping, six 0xDEADBEEF words, time to live 30). With the kernel's replies off
(net.ipv4.icmp_echo_ignore_all of this namespace only) the same socket answers, answers wrongly or sends foreign
replies every 100 ms. Times are judged only to catch a wait that never ends or never happens."""
import argparse
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Reusable"))
import test_netns  # noqa: E402

IGNORE_ALL = "/proc/sys/net/ipv4/icmp_echo_ignore_all"
FILLER = 0xDEADBEEF
SECOND_MS = 1000
HANG_MS = 5000  # far beyond one second: a wait restarted by foreign packets never ends while they come
FOREIGN_FOR = 8  # seconds of foreign replies: longer than HANG_MS, short enough to let a restarting wait end


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def icmp(kind, ident, seq, payload=struct.pack("!6I", *[FILLER] * 6)):
    head = struct.pack("!BBHHH", kind, 0, 0, ident, seq)
    return struct.pack("!BBHHH", kind, 0, checksum(head + payload), ident, seq) + payload


class Peer:
    """Captures every ICMP packet of the namespace and plays the answering host as `mode` says:
    None (the kernel answers or nobody), "answer", "answer-other-id", "answer-other-seq", "answer-short",
    "foreign" (echo replies of someone else every 100 ms)."""

    def __init__(self, mode):
        self.mode, self.pid = mode, None
        self.packets = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.sock.settimeout(0.05)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def send(self, data):
        self.sock.sendto(data, ("127.0.0.1", 0))

    def run(self):
        next_foreign, n = time.monotonic(), 0
        foreign_end = next_foreign + FOREIGN_FOR
        while not self.stop.is_set():
            if self.mode == "foreign" and next_foreign <= time.monotonic() < foreign_end:
                n += 1
                self.send(icmp(0, 0x5A5A ^ n, 0xA000 + n))
                next_foreign += 0.1
            try:
                packet = self.sock.recv(2048)
            except socket.timeout:
                continue
            self.packets.append(packet)
            ihl = (packet[0] & 15) * 4
            msg = packet[ihl:]
            if self.pid is None or len(msg) < 8 or msg[0] != 8:
                continue
            _, _, _, ident, seq = struct.unpack("!BBHHH", msg[:8])
            if ident != self.pid & 0xFFFF:
                continue
            if self.mode == "answer":
                self.send(icmp(0, ident, seq, msg[8:]))
            elif self.mode == "answer-other-id":
                self.send(icmp(0, ident ^ 0x8000, seq, msg[8:]))
            elif self.mode == "answer-other-seq":
                self.send(icmp(0, ident, (seq + 1) & 0xFFFF, msg[8:]))
            elif self.mode == "answer-short":
                self.send(icmp(0, ident, seq, b"\0" * 4))

    def close(self):
        self.stop.set()
        self.thread.join()
        self.sock.close()

    def requests(self):
        """The program's echo requests: (IP packet, ICMP message)."""
        out = []
        for p in self.packets:
            msg = p[(p[0] & 15) * 4:]
            if len(msg) >= 8 and msg[0] == 8 and struct.unpack("!H", msg[4:6])[0] == self.pid & 0xFFFF:
                out.append((p, msg))
        return out


# (name, kernel replies, peer mode, steps after "wait", expected results, expected request count, time check)
CASES = [
    ("rising and wrapping", True, None, ["count=65533", "ping", "ping", "ping", "ping"], [1, 1, 1, 1], 4, None),
    ("AmOnline asks", True, None, ["amonline"], [1], 1, None),
    ("NoOnlineCheck", True, None, ["nocheck=1", "amonline", "amonline-try"], [1, 1], 0, None),
    ("NoOnlineCheck while offline", False, None, ["nocheck=1", "amonline-try"], [1], 0, None),
    ("no reply", False, None, ["ping"], [0], 1, "second"),
    ("foreign replies every 100 ms", False, "foreign", ["ping"], [0], 1, "second"),
    ("answered by the peer", False, "answer", ["ping"], [1], 1, None),
    ("answered with another identifier", False, "answer-other-id", ["ping"], [0], 1, "second"),
    ("answered with another sequence", False, "answer-other-seq", ["ping"], [0], 1, "second"),
    ("answered too short", False, "answer-short", ["ping"], [0], 1, "early"),
    ("offline, no connection attempt", False, None, ["amonline"], [0], 1, "second"),
    # The connection attempt (Wine's wininet answers success) is followed by one more check, no more.
    ("offline, connection attempt", False, None, ["amonline-try"], [0], 2, "seconds"),
]


def set_ignore(value):
    with open(IGNORE_ALL, "w") as f:
        f.write("1\n" if value else "0\n")


def run_case(args, case, fail):
    name, replies, mode, steps, results, count, timing = case
    set_ignore(not replies)
    peer = Peer(mode)
    try:
        tool = subprocess.Popen([args.wine_run, args.tool, "host=127.0.0.1", "nocheck=0", "wait"] + steps,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = tool.stdout.readline().split()
        if first[:1] != ["pid"]:
            tool.kill()
            fail("%s: no process id from the tool (%r)" % (name, first))
            return
        peer.pid = int(first[1])
        tool.stdin.write("go\n")
        tool.stdin.flush()
        try:
            out, _ = tool.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            tool.kill()
            fail("%s: the tool hung" % name)
            return
        time.sleep(0.2)  # the last packets into the capture
    finally:
        peer.close()
    lines = [l.split() for l in out.splitlines() if l.strip()]
    got = [int(l[4]) for l in lines]
    times = [int(l[6]) for l in lines]
    print("%s: results %s, %s ms, %d request(s)" % (name, got, times, len(peer.requests())))
    if tool.returncode != 0 or got != results:
        fail("%s: exit code %d, results %s, expected %s" % (name, tool.returncode, got, results))
    requests = peer.requests()
    if len(requests) != count:
        fail("%s: %d request(s) captured, expected %d" % (name, len(requests), count))
    seqs = [int(l[2]) for l in lines if l[0] == "ping"]
    for i, (packet, msg) in enumerate(requests):
        kind, code, _, ident, seq = struct.unpack("!BBHHH", msg[:8])
        problems = []
        if len(msg) != 32:
            problems.append("%d bytes" % len(msg))
        if (kind, code) != (8, 0):
            problems.append("type %d code %d" % (kind, code))
        if checksum(msg) != 0:
            problems.append("checksum %04x wrong" % struct.unpack("!H", msg[2:4]))
        if ident != peer.pid & 0xFFFF:
            problems.append("identifier %04x" % ident)
        if msg[8:] != struct.pack("!6I", *[FILLER] * 6):
            problems.append("payload %s" % msg[8:].hex())
        if packet[8] != 30:
            problems.append("time to live %d" % packet[8])
        if i < len(seqs) and seq != seqs[i]:
            problems.append("sequence %d, PingCount %d" % (seq, seqs[i]))
        if problems:
            fail("%s: request %d: %s" % (name, i, ", ".join(problems)))
    if name == "rising and wrapping" and seqs != [65534, 65535, 0, 1]:
        fail("%s: PingCount after each call %s" % (name, seqs))
    for ms in times:
        if timing == "second" and not SECOND_MS * 0.9 <= ms < HANG_MS:
            fail("%s: gave up after %d ms, not about one second" % (name, ms))
        if timing == "seconds" and not 2 * SECOND_MS * 0.9 <= ms < 2 * HANG_MS:
            fail("%s: gave up after %d ms, not about two seconds" % (name, ms))
        if timing == "early" and ms >= SECOND_MS * 0.9:
            fail("%s: waited %d ms after a packet that ends the check" % (name, ms))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--wine-run", required=True)
    args = ap.parse_args()
    why = test_netns.isolated()
    if why:
        print("SKIP: " + why)
        return test_netns.SKIP
    try:
        before = open(IGNORE_ALL).read().strip()
        set_ignore(before == "1")
        socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP).close()
    except OSError as e:
        print("SKIP: the namespace allows no raw ICMP socket or setting change here (%s)" % e)
        return test_netns.SKIP
    failures = []
    try:
        for case in CASES:
            run_case(args, case, failures.append)
    finally:
        set_ignore(before == "1")
    for f in failures:
        print("FAIL: " + f)
    print("%d case(s), %d failure(s)" % (len(CASES), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
