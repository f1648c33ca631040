#!/usr/bin/python3
"""Mail headers within the format's limits: SmtpTool.exe (under Wine) sends mails whose subject, display names and
attachment names are long, non-ASCII or outside the BMP to aiosmtpd on 127.0.0.1. Every line of what arrived is
checked (at most 998 octets; encoded words at most 75 characters, on lines of at most 76), and Python's email
package (policy.default) must decode each subject and attachment name back to the original, its RFC 2047 decoder each
display name."""
import argparse
import email
import email.header
import email.policy
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from smtp_peers import SmtpServer  # noqa: E402

FAILURES = []
ENCODED_WORD = re.compile(rb"=\?[^?\s]+\?[BbQq]\?[^?\s]*\?=")


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILURES.append(what)
    return cond


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_tool(args, work, label, job, attachments):
    """One SmtpTool session; its result lines as a dict."""
    job_file, result_file = os.path.join(work, label + ".job"), os.path.join(work, label + ".result")
    with open(job_file, "w") as f:
        for key, value in job.items():
            f.write("%s %s\n" % (key, str(value).encode("utf-8").hex()))
        for path, shown in attachments:
            f.write("attach %s\nsendas %s\n" % (windows_path(path).encode("utf-8").hex(), shown.encode("utf-8").hex()))
    # Wine's output goes to a log: a process it starts on the way would otherwise hold the test's output pipe.
    with open(os.path.join(work, "wine-output.log"), "ab") as log:
        subprocess.run([args.wine_run, args.tool, windows_path(job_file), windows_path(result_file)], timeout=300,
                       stdout=log, stderr=subprocess.STDOUT)
    result = {}
    if os.path.exists(result_file):
        with open(result_file, encoding="utf-8") as f:
            for line in f:
                key, _, value = line.rstrip("\n").partition("=")
                result[key] = value
    return result


def check_lines(what, content):
    """Every line within 998 octets; every encoded word within 75 characters, on a line within 76."""
    head = content.split(b"\r\n\r\n", 1)[0]
    lines = content.split(b"\r\n")
    longest = max(len(line) for line in lines)
    check(longest <= 998, what + ": longest line %d octets" % longest)
    words = ENCODED_WORD.findall(content)
    check(words != [], what + ": the headers hold encoded words")
    too_long = [w for w in words if len(w) > 75]
    check(too_long == [], what + ": encoded words over 75 characters: %r" % too_long[:3])
    wide = [line for line in lines if ENCODED_WORD.search(line) and len(line) > 76]
    check(wide == [], what + ": lines with encoded words over 76 characters: %r" % wide[:3])
    # Nothing but folding puts a line of the header's first block at its start with a blank or a tab.
    check(b"\r\n\r\n" in content and not head.startswith((b" ", b"\t")), what + ": header block ends")


def display_name(header):
    return header.addresses[0].display_name if header is not None and header.addresses else None


def ansi_plain(text):
    """A text the writer sends as it is, in the ANSI code page (8-bit, not decodable by the package)."""
    try:
        return not text.isascii() and text.encode("cp1252") and not any(ord(c) < 32 or c == '"' for c in text)
    except UnicodeEncodeError:
        return False


def check_mail(what, server, row, attachments):
    if not check(len(server.envelopes) == 1, what + ": one mail arrived"):
        return
    content = server.envelopes[0].content
    check_lines(what, content)
    msg = email.message_from_bytes(content, policy=email.policy.default)
    check(str(msg["Subject"]) == row["subject"], what + ": subject decodes to the original (%d characters)" %
          len(row["subject"]))
    for header, key in (("From", "from"), ("To", "to"), ("Reply-To", "reply")):
        name, address = row[key][:row[key].index("<")].rstrip(" "), row[key][row[key].index("<"):]
        if ansi_plain(name):
            check(b"\r\n%s: %s %s\r\n" % (header.encode(), name.encode("cp1252"), address.encode()) in b"\r\n" + content,
                  what + ": %s display name in the ANSI code page" % header)
            continue
        # The package's RFC 2047 decoder drops the folding between adjacent encoded words; the address parser of
        # policy.default (Python 3.11) keeps a blank there, as it does for the package's own folded names.
        raw = re.sub(r"\r\n([ \t])", r"\1", dict(msg.raw_items())[header])
        decoded = str(email.header.make_header(email.header.decode_header(raw)))
        check(decoded == name + " " + address, what + ": %s display name decodes to the original: %r" %
              (header, decoded[:40]))
        if any(ord(c) < 32 for c in name):
            continue  # policy.default refuses a decoded name holding CR or LF
        got = display_name(msg[header]) or ""
        check(got.replace(" ", "") == name.replace(" ", ""), what + ": %s display name of policy.default %r" %
              (header, got[:40]))
        check(msg[header].addresses[0].addr_spec == address[1:-1], what + ": %s address" % header)
    check(msg["Bcc"] is None and len(msg.get_all("To")) == 1, what + ": no header made from a name's text")
    parts = list(msg.iter_parts())
    if not check(len(parts) == 1 + len(attachments), what + ": %d parts" % len(parts)):
        return
    for part, (path, shown) in zip(parts[1:], attachments):
        with open(path, "rb") as f:
            data = f.read()
        if ansi_plain(shown):
            check(b'filename="%s"' % shown.encode("cp1252") in content, what + ": attachment name in the ANSI code page")
        else:
            check(part.get_filename() == shown, what + ": attachment name %r" % str(part.get_filename())[:40])
            check(part.get_param("name") == shown, what + ": the type's name %r" % str(part.get_param("name"))[:40])
        check(part.get_payload(decode=True) == data, what + ": attachment %r intact" % shown[:20])


def rows():
    rnd = random.Random(5)
    message = ('Access violation at address 0040A1B2 in module "Velmora.exe". Read of address 00000000. '
               "Pr\u00fcfsumme \u65e5\u672c\u8a9e \u0416\u0443\u043a \U0001F600\U0001F4A5 ")
    exception_msg = (message * 20)[:1200]
    mixed = "".join(rnd.choice(["a", " ", "\u00e9", "\u20ac", "\u65e5", "\U0001F600", "=", "?", "_", '"'])
                    for _ in range(700))
    ansi_msg = ("Gr\u00fc\u00dfe aus K\u00f6ln: Zugriffsverletzung bei Adresse 0040A1B2 = 100% ?_ " * 20)[:1200]
    return [
        ("exception message", dict(
            subject=exception_msg,
            **{"from": "\u041e\u0442\u0434\u0435\u043b \u043a\u0430\u0447\u0435\u0441\u0442\u0432\u0430 "
                       "\U0001F600 " * 6 + "<sender@example.com>"},
            to="\U0001F4E7 Bugs \u65e5\u672c <bugs@example.org>",
            reply="Reply " + "x" * 1000 + " <reply@example.net>"),
         ["\u65e5\u672c\u8a9e\u306e\u5831\u544a \U0001F600 " * 8 + ".txt", 'quote " and back\\slash.txt',
          "plain-" + "n" * 1000 + ".zip", "report.txt", "Gr\u00fc\u00dfe.txt"]),
        ("characters at word ends", dict(
            subject=mixed, **{"from": mixed[:300] + " <sender@example.com>"}, to="Ann <ann@example.org>",
            reply="\u00c4rger \u00fc <r@example.net>"), [mixed[:200] + ".bin"]),
        ("ANSI text", dict(
            subject=ansi_msg, **{"from": "Zun Sender <sender@example.com>"},
            to="Erika M\u00fcller <erika@example.org>", reply="J\u00fcrgen <j@example.net>"),
         ["Gr\u00fc\u00dfe aus K\u00f6ln.txt"]),
        ("a hundred characters", dict(
            subject="Zugriffsverletzung bei Adresse 0040A1B2 im Modul Velmora.exe \u65e5\u672c, Lesen von Adresse 0000",
            **{"from": "Zun \u00c9quipe Qualit\u00e9 \u65e5\u672c\u8a9e <sender@example.com>"},
            to="Ann <ann@example.org>", reply="R <r@example.net>"),
         ["Fehlerbericht \u65e5\u672c\u8a9e Velmora 2026-12-07.txt"]),
        ("short", dict(
            subject="\U0001F600", **{"from": "\U0001F600 <sender@example.com>"}, to="A <a@example.org>",
            reply="Jon\r\nBcc: evil@example.com <r@example.net>"), ["\U0001F600"]),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(dir=args.work)
    try:
        for index, (what, row, names) in enumerate(rows()):
            attachments = []
            for n, shown in enumerate(names):
                path = os.path.join(work, "file%d-%d.bin" % (index, n))
                with open(path, "wb") as f:
                    f.write(random.Random(n).randbytes(300 + n))
                attachments.append((path, shown))
            server = SmtpServer("plain")
            try:
                job = dict(server="127.0.0.1", port=server.port, timeout=10, body="Report\r\n", **row)
                result = run_tool(args, work, "row%d" % index, job, attachments)
                if check(result.get("sent") == "1", what + ": sent (error %r)" % result.get("error")):
                    check_mail(what, server, row, attachments)
            finally:
                server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d failures" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
