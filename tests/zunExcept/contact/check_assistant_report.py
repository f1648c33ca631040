"""Reads the report saved after the save assistant (AssistantRoadTests) and finds the typed inputs: the header fields
"contact name" and "contact email" and the two-line section "error details"."""
import re
import sys

text = open(sys.argv[1], "rb").read().decode("utf-8")
lines = text.split("\r\n")


def header(name):
    for line in lines:
        m = re.match(re.escape(name) + r" *: (.*)$", line)
        if m:
            return m.group(1)
    return None


def section(name):
    try:
        start = lines.index(name + ":")
    except ValueError:
        return None
    body = []
    for line in lines[start + 1:]:
        if not line.strip():
            break
        body.append(line.strip())
    return body


failures = []
if header("contact name") != "Zo\u00eb \u041f\u0451\u0442\u0440":
    failures.append("contact name: %r" % header("contact name"))
if header("contact email") != "zoe@example.com":
    failures.append("contact email: %r" % header("contact email"))
details = section("error details")
if details != ["Clicked \u00c4ndern twice.", "Then \u0417\u0430\u043a\u0440\u044b\u0442\u044c."]:
    failures.append("error details: %r" % details)
for f in failures:
    print("FAIL", f)
sys.exit(1 if failures else 0)
