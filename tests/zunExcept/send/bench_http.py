#!/usr/bin/python3
"""Benchmark, not a test: a 5 MB multipart Post to http.server on 127.0.0.1, plain and TLS, sent by HttpTool.exe
(one TWinHttp Post under Wine) and by Python's urllib.request posting the same body bytes in the same run. Prints
the median of each and the ratio, and the same for the request without the file (its fixed part). Needs root (the
tool runs in a mount namespace with the test authority as the only root).
Usage (under xvfb-run or with a display): bench_http.py <build dir> [rounds] [HttpTool.exe to time instead]"""
import os
import random
import shutil
import ssl
import statistics
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_checks as checks  # noqa: E402
import smtp_peers as peers  # noqa: E402


def main():
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    tool = os.path.abspath(sys.argv[3]) if len(sys.argv) > 3 else os.path.join(build,
                                                                                "tests/zunExcept/send/HttpTool.exe")
    os.environ["BUILD_DIR"] = build
    for name in ("http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY"):
        os.environ.pop(name, None)
    source = os.path.abspath(os.path.join(os.path.dirname(__file__), "../../.."))
    work = tempfile.mkdtemp()
    try:
        certs, runner = peers.trusted_runner(tool, os.path.join(source, "tools/wine-run"), work)
        attachment = os.path.join(work, "report.bin")
        with open(attachment, "wb") as f:
            f.write(random.Random(5).randbytes(5 * 1024 * 1024))
        client = ssl.create_default_context(cafile=os.path.join(certs, "ca.pem"))
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}),
                                             urllib.request.HTTPSHandler(context=client))
        def measure(kind, attachments):
            """Medians of the tool's Post, its whole process and urllib.request posting the same body."""
            ours, wine_total, theirs = [], [], []
            scheme = "https" if kind == "tls" else "http"
            for _ in range(rounds):
                server = checks.Server(certs=certs, cert="good" if kind == "tls" else None, probe_extra=False)
                try:
                    result = runner.run(attachments=attachments, url=scheme + "://localhost/up", port=server.port,
                                        ssl=kind == "tls", fields=[("a", "b")])
                    assert result.get("ok") == "1", result
                    ours.append(int(result["request_ms"]) / 1000)
                    wine_total.append(result["elapsed"])
                    request = server.requests[0]
                    body, content_type = request["body"], request["headers"]["Content-Type"]
                    started = time.monotonic()
                    with opener.open(urllib.request.Request("%s://localhost:%d/up" % (scheme, server.port),
                                                            data=body, headers={"Content-Type": content_type})) as r:
                        r.read()
                    theirs.append(time.monotonic() - started)
                finally:
                    server.stop()
            return statistics.median(ours), statistics.median(wine_total), statistics.median(theirs)

        for kind in ("plain", "tls"):
            a, w, b = measure(kind, [(attachment, "report.bin", "file")])
            print("%-6s TWinHttp Post %.3f s (process under Wine %.2f s), urllib.request %.3f s, ratio %.2f" %
                  (kind, a, w, b, a / b))
            # The fixed part of each request (connection, and under Wine the process's first TLS handshake).
            a, w, b = measure(kind, [])
            print("%-6s   without the file: TWinHttp Post %.3f s, urllib.request %.3f s, ratio %.2f" %
                  (kind, a, b, a / b))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
