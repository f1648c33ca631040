#!/usr/bin/python3
"""Runs HostileInputTests.exe under Wine and compares the results it accepted with the Python models.

  * form streams: texts written here are turned into streams by tools/form2bin.py and given to the program as
    seeds; the properties it reads back must be the values of the text;
  * inflate and compressed strings: every accepted input must inflate in zlib to the same bytes;
  * branding files: the saved inputs read by branding_oracle.py must give the program's dump;
  * echo replies: every judged packet must get the model's verdict.
  * SMTP replies: every judged reply must get the model's completeness, code, EHLO scans and first line.
Extra arguments (--seed, --iterations, --mode) go to the program.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import zlib

# (name, form text value, kind, expected value as the program dumps it)
FORM_CASES = [
    ("Enabled", "True", 2, "1"),
    ("Disabled", "False", 2, "0"),
    ("Small", "-5", 1, "-5"),
    ("Word", "1000", 1, "1000"),
    ("Big", "-2147483648", 1, "-2147483648"),
    ("Plain", "'crash report'", 0, "crash report"),
    ("Quote", "'it''s'", 0, "it's"),
    ("Long", "'" + "x" * 300 + "'", 0, "x" * 300),
    ("Wide", "'a'#1234'b'", 0, "a\u04d2b"),
    ("Utf8", "u8'caf'#233", 0, "caf\u00e9"),
    ("Empty", "''", 0, ""),
]


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def utf16hex(text):
    return "".join("%04x" % u for u in struct.unpack("<%dH" % len(text), text.encode("utf-16-le"))) if text else ""


def make_form_seeds(source, seeds):
    sys.path.insert(0, os.path.join(source, "tools"))
    import form2bin
    expected = {}
    body = "".join("  %s = %s\n" % (n, v) for n, v, _, _ in FORM_CASES)
    streams = {"values": body}
    for name, text in streams.items():
        data = form2bin.convert("object zunExcept: TZunExcept\n%send\n" % text)
        with open(os.path.join(seeds, name + ".bin"), "wb") as f:
            f.write(data)
        expected[name + ".bin"] = ["%s\t%d\t%s" % (n, k, v if k else utf16hex(v)) for n, _, k, v in FORM_CASES]
    return expected


def check_form(out, expected, fail):
    for name, want in expected.items():
        path = os.path.join(out, "form", name + ".got")
        if not os.path.exists(path):
            fail("form %s: no result" % name)
            continue
        got = open(path, encoding="latin-1").read().replace("\r\n", "\n").rstrip("\n").split("\n")
        if got != want:
            fail("form %s:\n  program: %s\n  form2bin: %s" % (name, got, want))


def check_zip(out, fail):
    folder = os.path.join(out, "zip")
    count = 0
    for meta in sorted(f for f in os.listdir(folder) if f.endswith(".meta")) if os.path.isdir(folder) else []:
        base = os.path.join(folder, meta[:-5])
        kind = open(base + ".meta").read().split()[0]
        data, got = open(base + ".in", "rb").read(), open(base + ".out", "rb").read()
        count += 1
        if kind == "cstr":
            length, _, crc = struct.unpack("<III", data[:12])
            stream = data[12:]
        else:
            stream = data
        d = zlib.decompressobj(-15)
        try:
            want = d.decompress(stream)
        except zlib.error as e:
            fail("zip %s: the program accepted what zlib refuses (%s)" % (meta[:-5], e))
            continue
        if want != got or not d.eof:
            fail("zip %s (%s): the program's %d bytes differ from zlib's %d" % (meta[:-5], kind, len(got), len(want)))
        elif kind == "cstr" and (len(got) != length or zlib.crc32(got) != crc):
            fail("zip %s: accepted with a wrong length or CRC" % meta[:-5])
    return count


ECHO_ID, ECHO_SEQ = 0x4D2A, 0xFFFF  # EchoMode.cpp's request


def echo_verdict(packet):
    """The reply test: refused when shorter than the IP header length (low 4 bits of the first byte, in words)
    plus a whole request; ours for an echo reply (type 0) with our identifier and sequence; otherwise foreign."""
    if not packet:
        return "refused"
    header = (packet[0] & 15) * 4
    if len(packet) < header + 32:
        return "refused"
    kind, _, _, ident, seq = struct.unpack("!BBHHH", packet[header:header + 8])
    return "ours" if (kind, ident, seq) == (0, ECHO_ID, ECHO_SEQ) else "foreign"


def smtp_verdicts(reply):
    """The reply reader and EHLO scans: complete (over 2 bytes, ends with CR LF, the fourth character of the last
    line a blank), begins with "250", STARTTLS and AUTH lines, LOGIN on the AUTH line after a CR LF ("-" and "="
    as blanks), and the first line without its break and outer blanks."""
    complete = False
    if len(reply) > 2 and reply.endswith(b"\r\n"):
        body = reply[:-2]
        last = body[body.rfind(b"\r\n") + 2:] if b"\r\n" in body else body
        complete = len(last) > 3 and last[3:4] == b" "
    upper = reply.upper()
    start_tls = b"250-STARTTLS\r\n" in upper or b"250 STARTTLS\r\n" in upper
    auth = b"250-AUTH" in upper or b"250 AUTH" in upper
    text = upper.replace(b"-", b" ").replace(b"=", b" ")
    at = text.find(b"\r\n250 AUTH")
    login = False
    if at >= 0:
        end = text.find(b"\r\n", at + 2)
        login = b" LOGIN " in text[at + 2:end if end >= 0 else len(text)] + b" "
    cut = min([i for i in (reply.find(b"\r"), reply.find(b"\n")) if i >= 0] + [len(reply)])
    first = reply[:cut].strip(b" \t\r\n")
    flags = "".join(str(int(v)) for v in (complete, reply.startswith(b"250"), start_tls, auth, login))
    return flags, first


def check_smtp(out, fail):
    path = os.path.join(out, "smtp", "verdicts.txt")
    lines = open(path).read().split("\n") if os.path.exists(path) else []
    count = 0
    seen = [set() for _ in range(5)]
    for line in filter(None, lines):
        hexbytes, flags, first = (line.split(" ") + ["", ""])[:3]
        want_flags, want_first = smtp_verdicts(bytes.fromhex(hexbytes))
        count += 1
        for i, f in enumerate(flags):
            seen[i].add(f)
        if (flags, bytes.fromhex(first)) != (want_flags, want_first):
            fail("smtp %s: the program says %s %r, the model %s %r" % (
                hexbytes or "(empty)", flags, bytes.fromhex(first), want_flags, want_first))
    if count and any(s != {"0", "1"} for s in seen):
        fail("smtp: not every verdict was reached both ways")
    return count


def check_echo(out, fail):
    path = os.path.join(out, "echo", "verdicts.txt")
    lines = open(path).read().split("\n") if os.path.exists(path) else []
    count = 0
    seen = set()
    for line in filter(None, lines):
        hexbytes, _, got = line.partition(" ")
        want = echo_verdict(bytes.fromhex(hexbytes))
        count += 1
        seen.add(got)
        if got != want:
            fail("echo %s: the program says %s, the model %s" % (hexbytes or "(empty)", got, want))
    if count and seen != {"ours", "foreign", "refused"}:
        fail("echo: only the verdicts %s were reached" % sorted(seen))
    return count


def check_branding(out, source, fail):
    sys.path.insert(0, os.path.join(source, "tests", "Reusable"))
    import branding_oracle
    count = 0
    for label, ed in (("branding", branding_oracle.FIRST), ("branding2/branding", branding_oracle.SECOND)):
        folder = os.path.join(out, label)
        for name in sorted(f for f in os.listdir(folder) if f.endswith(".qbx")) if os.path.isdir(folder) else []:
            data = open(os.path.join(folder, name), "rb").read()
            got = open(os.path.join(folder, name[:-4] + ".txt"), encoding="latin-1").read().rstrip("\n").split("\n")
            status, doc = branding_oracle.read(data, ed)
            want = [status] + doc.dump(ed)
            count += 1
            if got != want:
                fail("%s %s:\n  program: %s\n  oracle:  %s" % (label, name, got[:6], want[:6]))
    return count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--source", required=True)
    args, rest = ap.parse_known_args()
    shutil.rmtree(args.work, ignore_errors=True)
    out, seeds = os.path.join(args.work, "out"), os.path.join(args.work, "seeds")
    os.makedirs(out)
    os.makedirs(seeds)
    expected = make_form_seeds(args.source, seeds)
    run = subprocess.run([args.wine, args.exe, "--out", winpath(out), "--seeds", winpath(seeds)] + rest,
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=850)
    sys.stdout.write(run.stdout.decode("latin-1").replace("\r\n", "\n"))
    failures = []
    fail = failures.append
    check_form(out, expected, fail)
    zips = check_zip(out, fail)
    brandings = check_branding(out, args.source, fail)
    echoes = check_echo(out, fail)
    replies = check_smtp(out, fail)
    for f in failures:
        print("MODEL FAIL: " + f)
    print("models: %d form seed(s), %d inflate results, %d branding files, %d echo replies, %d SMTP replies "
          "compared; %d disagreement(s)" % (len(expected), zips, brandings, echoes, replies, len(failures)))
    return 1 if run.returncode or failures else 0


if __name__ == "__main__":
    sys.exit(main())
