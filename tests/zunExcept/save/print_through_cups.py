#!/usr/bin/env python3
"""Printing a report through a real printer. The check starts a cupsd of its own (configuration, spool and a
socket in a temporary folder; no network listener) with a cups-pdf queue as its default, whose PDF files go to
that folder too (cups-pdf reads its settings only from a fixed system path: the daemon runs in a mount namespace
of its own where a private settings file is bound over that path). The test program, pointed at this daemon by
CUPS_SERVER, calls PrintBugReport with a report of several pages and presses OK in Wine's print dialog. Oracle:
pdftotext of the PDF gives the report's lines in order, spread over several pages."""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

QUEUE = "ZunPdf"
PPD = "/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd"
BACKEND = "/usr/lib/cups/backend/cups-pdf"
SYSTEM_CONF = "/etc/cups/cups-pdf.conf"  # the only settings file cups-pdf reads for a plain "cups-pdf:/" queue
TOOLS = ("cupsd", "lpadmin", "lpstat", "pdftotext", "pdfinfo", "unshare", "mount")


def report_lines():
    """A report of about four pages: numbered lines, blank lines between sections, one line long enough to
    wrap. Every non-blank line is unique, so its place in the extracted text is unambiguous."""
    lines = ["date/time          : 2026-12-13, 09:41:00", "executable         : PrintThroughPrinter.exe",
             "version            : 1.2.3.4", ""]
    for section in range(5):
        lines.append("section %d:" % section)
        for i in range(60):
            lines.append("s%d line %03d 0041%04X call stack entry" % (section, i, section * 256 + i))
        lines.append("")
    lines.append("tail " + " ".join("word%02d" % w for w in range(60)))
    return lines


def wait_for(condition, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.1)
    return False


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def start_cupsd(root):
    for d in ("spool", "cache", "state", "out", "cups-pdf-spool"):
        os.mkdir(os.path.join(root, d))
        os.chmod(os.path.join(root, d), 0o755)
    write(os.path.join(root, "cups-files.conf"),
          "ServerRoot {0}\nRequestRoot {0}/spool\nCacheDir {0}/cache\nStateDir {0}/state\n"
          "ErrorLog {0}/error_log\nAccessLog {0}/access_log\nPageLog {0}/page_log\nFileDevice No\n".format(root))
    write(os.path.join(root, "cupsd.conf"),
          "Listen {0}/cups.sock\nBrowsing Off\nBrowseLocalProtocols none\nWebInterface No\nLogLevel info\n"
          "DefaultAuthType None\n<Location />\n  Order allow,deny\n  Allow from all\n</Location>\n"
          "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n".format(root))
    write(os.path.join(root, "cups-pdf.conf"),
          "Out {0}/out\nAnonDirName {0}/out\nSpool {0}/cups-pdf-spool\nGrp root\n".format(root))
    script = 'mount --bind "$1/cups-pdf.conf" "$2" && exec cupsd -f -c "$1/cupsd.conf" -s "$1/cups-files.conf"'
    with open(os.path.join(root, "cupsd.out"), "w") as log:
        daemon = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh", root, SYSTEM_CONF],
            stdout=log, stderr=subprocess.STDOUT)
    sock = os.path.join(root, "cups.sock")
    if not wait_for(lambda: os.path.exists(sock) or daemon.poll() is not None, 30) or daemon.poll() is not None:
        stop(daemon)
        raise RuntimeError("cupsd did not start: " + open(os.path.join(root, "cupsd.out")).read())
    return daemon, sock


def stop(daemon):
    if daemon.poll() is None:
        daemon.terminate()
        try:
            daemon.wait(timeout=30)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()


def squeeze(line):
    return " ".join(line.split())


def check_text(text, lines):
    """Failures: a report line missing or out of order, the wrapped line's words out of order, fewer than three
    pages. Runs of spaces count as one (pdftotext sets them by position)."""
    flat = [squeeze(line) for line in text.splitlines() if line.strip()]
    failures = []
    at = 0
    for line in map(squeeze, lines):
        if not line or line.startswith("tail "):
            continue
        found = next((k for k in range(at, len(flat)) if flat[k] == line), None)
        if found is None:
            failures.append("line missing or out of order: %r" % line)
        else:
            at = found + 1
    wrapped = next(l for l in lines if l.startswith("tail ")).split()
    words = " ".join(flat[at:]).split()
    if words[:len(wrapped)] != wrapped:
        failures.append("the wrapped line's words are not in order: %r" % " ".join(words[:len(wrapped)]))
    pages = len([p for p in text.split("\f") if p.strip()])
    if pages < 3:
        failures.append("%d pages, expected at least 3" % pages)
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--wine-run", required=True)
    args = ap.parse_args()
    missing = [t for t in TOOLS if not shutil.which(t)]
    missing += [p for p in (PPD, BACKEND, SYSTEM_CONF) if not os.path.exists(p)]
    if missing:
        print("FAIL: missing %s (tools/setup.sh test installs them)" % ", ".join(missing))
        return 1
    if os.geteuid() != 0:
        print("SKIP: the private cupsd and its cups-pdf backend need root")
        return 77
    lines = report_lines()
    with tempfile.TemporaryDirectory(prefix="zun-cups-") as root:
        os.chmod(root, 0o755)  # the daemon's filters run as its own user
        daemon, sock = start_cupsd(root)
        try:
            env = dict(os.environ, CUPS_SERVER=sock)
            for cmd in (["lpadmin", "-p", QUEUE, "-E", "-v", "cups-pdf:/", "-P", PPD], ["lpadmin", "-d", QUEUE]):
                subprocess.run(cmd, env=env, check=True, capture_output=True, timeout=60)
            report = os.path.join(root, "report.txt")
            with open(report, "w", encoding="utf-8", newline="") as f:
                f.write("\r\n".join(lines))
            run = subprocess.run([args.wine_run, args.exe, "Z:" + report.replace("/", "\\")], env=env,
                                 capture_output=True, text=True, timeout=180)
            print(run.stdout, end="")
            if run.returncode != 0:
                print("FAIL: exit code %d (1: PrintBugReport false, 2: no print dialog)" % run.returncode)
                return 1
            out = os.path.join(root, "out")
            done = wait_for(lambda: glob.glob(out + "/*.pdf") and subprocess.run(
                ["lpstat", "-o", QUEUE], env=env, capture_output=True, text=True).stdout.strip() == "", 120)
            pdfs = glob.glob(out + "/*.pdf")
            if not done or len(pdfs) != 1:
                print("FAIL: %d PDF files; cupsd log:\n" % len(pdfs) +
                      open(os.path.join(root, "error_log"), errors="replace").read()[-4000:])
                return 1
            text = subprocess.run(["pdftotext", "-layout", pdfs[0], "-"], capture_output=True, text=True, check=True,
                                  timeout=60).stdout
        finally:
            stop(daemon)
    failures = check_text(text, lines)
    for f in failures[:20]:
        print("FAIL: " + f)
    if failures:
        print("pdftotext gave:\n" + text[:3000])
        return 1
    print("OK: %d report lines in order over %d pages" % (len([l for l in lines if l]),
                                                          len([p for p in text.split("\f") if p.strip()])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
