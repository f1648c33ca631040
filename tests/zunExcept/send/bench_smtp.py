#!/usr/bin/python3
"""Benchmark, not a test: a 5 MB attachment to aiosmtpd on 127.0.0.1, plain and with STARTTLS, sent by
SmtpTool.exe (one TSmtp session under Wine) and by Python's smtplib sending the same message bytes in the same
run. Prints the median of each and the ratio. Needs root (the tool runs in a mount namespace with the test
authority as the only root).
Usage (under xvfb-run or with a display): bench_smtp.py <build dir> [rounds]"""
import os
import random
import shutil
import smtplib
import ssl
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import smtp_peers as peers  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    os.environ["BUILD_DIR"] = build
    source = os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))
    work = tempfile.mkdtemp()
    try:
        certs, runner = peers.trusted_runner(os.path.join(build, "tests/zunExcept/send/SmtpTool.exe"),
                                             os.path.join(source, "tools/wine-run"), work)
        attachment = os.path.join(work, "report.bin")
        with open(attachment, "wb") as f:
            f.write(random.Random(5).randbytes(5 * 1024 * 1024))
        client = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))
        for kind in ("plain", "starttls"):
            ours, wine_total, theirs = [], [], []
            for _ in range(rounds):
                server = peers.SmtpServer(kind, certs)
                try:
                    result = runner.run(attachments=[(attachment, "report.bin")], server="localhost",
                                        port=server.port, tls=kind == "starttls", to="a@example.org",
                                        subject="bench", body="report", **{"from": "b@example.org"})
                    assert result.get("sent") == "1", result
                    ours.append(int(result["session_ms"]) / 1000)
                    wine_total.append(result["elapsed"])
                    message = server.envelopes[0].content
                    started = time.monotonic()
                    with smtplib.SMTP("localhost", server.port) as s:
                        if kind == "starttls":
                            s.starttls(context=client)
                        s.sendmail("b@example.org", ["a@example.org"], message)
                    theirs.append(time.monotonic() - started)
                finally:
                    server.stop()
            a, w, b = statistics.median(ours), statistics.median(wine_total), statistics.median(theirs)
            print("%-8s TSmtp session %.2f s (process under Wine %.2f s), smtplib %.2f s, ratio %.2f" %
                  (kind, a, w, b, a / b))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
