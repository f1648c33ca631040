#!/usr/bin/python3
"""Peer oracles for the delivery library: SendTool.exe (under Wine) hands subject and body to the registered
"mailto:" command, whose recorder writes its command line; urllib.parse.unquote of the URL must give them back
exactly (or the body's cut head when the line would pass 32766 characters). Attachments packed into a zip group
must pass unzip -t and read back byte-identical through python's zipfile."""
import argparse
import os
import random
import shutil
import subprocess
import sys
import time
import urllib.parse
import zipfile

failures = []
LIMIT = 32766


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def unix(path):
    """A Windows path of the Z: drive or of the prefix's C: drive as a host path."""
    drive, rest = path[:2].upper(), path[2:].replace("\\", "/")
    if drive == "C:":
        prefix = os.environ.get("WINEPREFIX") or os.path.join(os.environ["BUILD_DIR"], "wineprefix")
        return os.path.join(prefix, "drive_c") + rest
    assert drive == "Z:", path
    return rest


def tool(args, *params, env=None):
    r = subprocess.run([args.wine_run, args.tool, *params], capture_output=True, timeout=300,
                       env=dict(os.environ, **(env or {})))
    out = r.stdout.decode("utf-8", "replace")
    return r.returncode, out


def take(path):
    """The recorder's file, waited for (a hang guard of 30 s)."""
    for _ in range(600):
        if os.path.exists(path):
            with open(path, "rb") as f:
                data = f.read()
            os.remove(path)
            return data.decode("utf-8")
        time.sleep(0.05)
    return None


def mailto(args, work, label, subject, body, rcpt="bugs@example.com", command="-"):
    d = os.path.join(work, "mailto-" + label)
    os.makedirs(d, exist_ok=True)
    for name, text in (("subject.txt", subject), ("body.txt", body)):
        with open(os.path.join(d, name), "wb") as f:
            f.write(text.encode("utf-8"))
    record = os.path.join(d, "record.txt")
    if os.path.exists(record):
        os.remove(record)
    rc, out = tool(args, "mailto", win(os.path.join(d, "subject.txt")), win(os.path.join(d, "body.txt")), rcpt,
                   command, env={"ZUN_MAILTO_RECORD": win(record)})
    check(rc == 0 and "started" in out, f"mailto {label}: SendShellMail failed ({rc}, {out!r})")
    line = take(record)
    check(line is not None, f"mailto {label}: the recorder wrote nothing")
    return line or ""


def parse(line):
    """Recipients, subject and body of the URL in a recorded line, and the URL itself."""
    start = line.find("mailto:")
    check(start >= 0, f"no URL in the recorded line {line[:200]!r}")
    if start < 0:
        return "", "", "", ""
    url = line[start:]
    if url.endswith('"'):
        url = url[:-1]
    check(" " not in url and '"' not in url, f"the URL holds a blank or quote: {url[:200]!r}")
    head, _, query = url[len("mailto:"):].partition("?subject=")
    subject, _, body = query.partition("&body=")
    return url, urllib.parse.unquote(head, errors="strict"), urllib.parse.unquote(subject, errors="strict"), \
        urllib.parse.unquote(body, errors="strict")


def test_mailto(args, work):
    specials = 'Line 1\r\nLine 2\n\ttab  two blanks " & | % ^ %PATH% < > ! \' ; , = + ? # / \\ ~ \u00e4\u00f6\u00fc ' \
               '\u20ac \u4e2d\u6587 \U0001F600 @ . end'
    cases = [("plain", "Bug report", "Hello"), ("specials", "Subj \" & | % ^ %PATH% \u00e9", specials),
             ("empty", "", "")]
    for label, subject, body in cases:
        line = mailto(args, work, label, subject, body)
        if not line:
            continue
        url, rcpt, s, b = parse(line)
        check(rcpt == "bugs@example.com", f"mailto {label}: recipients {rcpt!r}")
        check(s == subject, f"mailto {label}: subject {s!r} != {subject!r}")
        check(b == body, f"mailto {label}: body {b!r} != {body!r}")
        check("bugs@example.com" in url, f"mailto {label}: '@' and '.' escaped in {url[:80]!r}")
        check(line.startswith('"C:\\windows\\system32\\zunmailto.exe" "mailto:') and line.endswith('"'),
              f"mailto {label}: command around the URL changed: {line[:80]!r}...{line[-20:]!r}")

    # Recipients: "," normally, ";" for a command holding OUTLOOK.
    _, rcpt, _, _ = parse(mailto(args, work, "rcpt", "s", "b", rcpt="a@b.c; d@e.f ,g@h.i"))
    check(rcpt == "a@b.c,d@e.f,g@h.i", f"recipients for a plain command: {rcpt!r}")
    outlook = os.path.join(work, "Office", "OUTLOOK.EXE")
    os.makedirs(os.path.dirname(outlook), exist_ok=True)
    shutil.copy(os.path.join(os.path.dirname(args.tool), "zunmailto.exe"), outlook)
    line = mailto(args, work, "outlook", "s", "b", rcpt="a@b.c; d@e.f ,g@h.i",
                  command=f'"{win(outlook)}" /c ipm.note /m "%1"')
    _, rcpt, _, _ = parse(line)
    check(rcpt == "a@b.c;d@e.f;g@h.i", f"recipients for OUTLOOK: {rcpt!r}")

    # Bodies past the limit: the line is cut to at most 32766 characters inside the URL, never inside an escape
    # or a character, and the command's text after "%1" stays.
    rnd = random.Random(7)
    alphabet = ["a", " ", "\r\n", "\u00fc", "\u20ac", "\U0001F600", "%", "&"]
    for label, unit in (("ascii", "x"), ("umlauts", "\u00fc"), ("euro", "\u20ac"), ("emoji", "\U0001F600"),
                        ("mixed", None)):
        body = "".join(rnd.choice(alphabet) for _ in range(20000)) if unit is None else unit * 40000
        line = mailto(args, work, "long-" + label, "long", body)
        if not line:
            continue
        check(len(line) <= LIMIT, f"long {label}: line of {len(line)} characters")
        check(len(line) >= LIMIT - 12, f"long {label}: cut too much ({len(line)})")
        check(line.endswith('"'), f"long {label}: the closing quote of the command went")
        _, _, s, b = parse(line)
        check(s == "long", f"long {label}: subject {s!r}")
        check(body.startswith(b) and len(b) < len(body), f"long {label}: body is not the cut head")


def test_attach(args, work):
    d = os.path.abspath(os.path.join(work, "attach"))
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    rnd = random.Random(11)
    members = {"first.txt": b"first member\r\n" * 300, "second.bin": rnd.randbytes(70000)}
    with open(os.path.join(d, "one.txt"), "wb") as f:
        f.write(members["first.txt"])
    with open(os.path.join(d, "two.bin"), "wb") as f:
        f.write(members["second.bin"])
    with open(os.path.join(d, "plain.txt"), "wb") as f:
        f.write(b"plain")
    rc, out = tool(args, "attach", win(d), "one.txt|first.txt|Report.zip|Zip1", "missing.txt|m.txt||M",
                   "plain.txt|plain.txt||Plain", "two.bin|second.bin|report.ZIP|Zip2", "gone.bin|gone.bin|REPORT.zip|Z")
    check(rc == 0, f"attach: tool exited {rc}")
    lines = [line.split("|") for line in out.splitlines() if line]
    check(len(lines) == 2, f"attach: {len(lines)} files instead of two: {out!r}")
    if len(lines) != 2:
        return
    archive = unix(lines[0][0])
    check(lines[0][1:] == ["Report.zip", "Report.zip"], f"attach: archive names {lines[0]}")
    check(unix(lines[1][0]) == os.path.join(d, "plain.txt") and lines[1][1:] == ["plain.txt", "Plain"],
          f"attach: plain file {lines[1]}")
    r = subprocess.run(["unzip", "-t", archive], capture_output=True, timeout=60)
    check(r.returncode == 0, f"unzip -t: {r.stdout.decode(errors='replace')}")
    with zipfile.ZipFile(archive) as z:
        check(sorted(z.namelist()) == sorted(members), f"zip members {z.namelist()}")
        for name, data in members.items():
            check(z.read(name) == data, f"zip member {name} differs")
    os.remove(archive)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--wine-run", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    test_mailto(args, args.work)
    test_attach(args, args.work)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("all oracles agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
