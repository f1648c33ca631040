#!/usr/bin/python3
"""An exception shown by a console program (ShowConsoleDemo.exe), its standard output redirected to a pipe:
- the text: the expanded message, an empty line, the complete report (as the program's handler saved it);
  UTF-8, or on the 9x line (the same program under another name, taken as Windows 98) the ANSI code page;
- show setting ssNothing: nothing at all;
- a CGI program: the header, an empty line, and an HTML page that xmllint parses, whose text area holds the
  report and which has no script element, although the message and the report hold "</textarea><script>"."""
import argparse
import os
import subprocess
import sys

MESSAGE = "Gr\u00fc\u00dfe </textarea><script>alert(1)</script> & more."
EXCEPTION = "Range </textarea><script>alert(2)</script> error."  # the message gains its full stop


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run(wine_run, demo, mode, work):
    report_file = os.path.join(work, f"{os.path.basename(demo)}-{mode}.txt")
    if os.path.exists(report_file):
        os.remove(report_file)
    try:
        out = subprocess.run([wine_run, demo, mode, win(report_file)], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=120).stdout
    except subprocess.TimeoutExpired as e:
        out = b"(hung) " + (e.stdout or b"")
    report = open(report_file, "rb").read().decode("utf-8") if os.path.exists(report_file) else None
    return out, report


def xpath(page, expr):
    return subprocess.run(["xmllint", "--html", "--xpath", expr, "-"], input=page, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=60).stdout


def check(failures, cond, what):
    if not cond:
        failures.append(what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--demo", required=True)
    ap.add_argument("--demo9x", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    failures = []

    for demo, encoding in ((args.demo, "utf-8"), (args.demo9x, "cp1252")):
        name = os.path.basename(demo)
        out, report = run(args.wine_run, demo, "text", args.work)
        check(failures, report, f"{name}: no report saved")
        if report:
            expected = f"{MESSAGE}\r\n{EXCEPTION}\r\n\r\n{report}\r\n"
            check(failures, out == expected.encode(encoding),
                  f"{name}: text differs from message, empty line, report ({encoding}):\n{out[:300]!r}")
        out, report = run(args.wine_run, demo, "nothing", args.work)
        check(failures, out == b"", f"{name}: ssNothing wrote {out[:200]!r}")

    out, report = run(args.wine_run, args.demo, "cgi", args.work)
    head = b"Content-Type: text/html\r\n\r\n"
    check(failures, out.startswith(head), f"cgi: header missing: {out[:80]!r}")
    check(failures, out.endswith(b"</html>\r\n"), f"cgi: page end: {out[-80:]!r}")
    page = out[len(head):]
    # Without a charset the HTML parser reads the page as ISO-8859-1: undo that for the UTF-8 page.
    def text_of(expr):
        return xpath(page, expr).decode("utf-8").encode("latin-1").decode("utf-8")
    area = text_of("string(//textarea[@id='bugReport'])")
    if report is None:
        failures.append("cgi: no report saved")
    else:
        check(failures, area.replace("\r\n", "\n").strip("\n") == report.replace("\r\n", "\n").strip("\n"),
              f"cgi: text area differs from the report:\n{area[:300]!r}")
        check(failures, "</textarea><script>alert(2)</script>" in area, "cgi: the report's markup is not text")
    check(failures, xpath(page, "count(//script)").strip() == b"0", "cgi: the page has a script element")
    check(failures, xpath(page, "count(//textarea)").strip() == b"1", "cgi: not exactly one text area")
    para = text_of("string(//p)")
    check(failures, MESSAGE in para and EXCEPTION in para, f"cgi: message paragraph: {para!r}")
    check(failures, text_of("string(//title)") != "", "cgi: no title")
    check(failures, b"<br>\r\n" in page, "cgi: message pieces not joined by <br>")

    for f in failures:
        print("FAIL:", f)
    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
