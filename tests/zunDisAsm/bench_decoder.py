#!/usr/bin/python3
"""Decoder throughput, not a test: instructions per second of a linear sweep over the same code sections (as
loaded under Wine by the dump program and written to files), all in one run:
  - the decoder in the dump program under Wine: decode-only without a snapshot, decode-only with one, text form;
  - Zydis and capstone decode-only, native (tools/bench_peers.c, built here with the host compiler against
    libzydis-dev and libcapstone-dev);
  - objdump -d over the module file (a process per section, text output).
Each figure is reported as instructions/s and as a ratio to Zydis.

  bench_decoder.py --dump build/tests/zunDisAsm/DisAsmDump.exe --wine tools/wine-run [--module comctl32.dll]
                   [--seconds 3]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oracle_compare import run, wine_path  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--wine", required=True)
    ap.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    ap.add_argument("--cc", default="cc")
    ap.add_argument("--module", default="comctl32.dll")
    ap.add_argument("--seconds", type=float, default=3.0)
    args = ap.parse_args()
    args.dump = os.path.abspath(args.dump)
    build = os.environ.get("ZUN_BINARY_DIR", os.path.dirname(os.path.dirname(os.path.dirname(args.dump))))
    prefix = os.environ.get("WINEPREFIX", os.path.join(build, "wineprefix"))
    env = dict(os.environ, BUILD_DIR=build)
    path = args.dump if args.module == "self" else os.path.join(prefix, "drive_c/windows/system32", args.module)
    results = []
    with tempfile.TemporaryDirectory(dir=build) as tmp:
        sec_file = os.path.join(tmp, "sections.txt")
        run([args.wine, args.dump, "sections", args.module, wine_path(sec_file)], env=env)
        sections = []
        for line in open(sec_file):
            base, file_base, start, size, bin_path = line.split(None, 4)
            bin_path = bin_path.strip()
            unix = bin_path[2:].replace("\\", "/") if bin_path.startswith("Z:") else bin_path
            sections.append((int(base, 16), int(file_base, 16), int(start, 16), int(size, 16), unix))
        total_bytes = sum(s[3] for s in sections)

        out = os.path.join(tmp, "bench.txt")
        run([args.wine, args.dump, "bench", args.module, str(args.seconds), wine_path(out)], env=env)
        labels = {"plain": "ours, decode-only, no snapshot", "snapshot": "ours, decode-only, snapshot",
                  "text": "ours, text form"}
        for line in open(out):
            kind, count, secs = line.split()
            results.append((labels[kind], int(count), float(secs)))

        peers = os.path.join(tmp, "bench_peers")
        run([args.cc, "-O2", "-o", peers, os.path.join(SOURCE, "tools", "bench_peers.c"), "-lZydis", "-lcapstone"])
        totals = {}
        for _base, _fb, start, _size, bin_path in sections:
            res = subprocess.run([peers, bin_path, "%x" % start, str(args.seconds / len(sections))],
                                 capture_output=True, text=True, check=True)
            for line in res.stdout.splitlines():
                name, count, secs = line.split()
                c, t = totals.get(name, (0, 0.0))
                totals[name] = (c + int(count), t + float(secs))
        results.append(("Zydis, decode-only (native)",) + totals["zydis"])
        results.append(("capstone, decode-only (native)",) + totals["capstone"])

        count = 0
        t0 = time.perf_counter()
        while True:
            for base, file_base, start, size, _bin in sections:
                lo = start - base + file_base
                res = subprocess.run([args.objdump, "-d", "-z", "-M", "intel", "--no-show-raw-insn",
                                      "--start-address=%#x" % lo, "--stop-address=%#x" % (lo + size), path],
                                     capture_output=True, text=True)
                count += sum(1 for ln in res.stdout.splitlines() if re.match(r"\s*[0-9a-f]+:\t", ln))
            elapsed = time.perf_counter() - t0
            if elapsed >= args.seconds:
                break
        results.append(("objdump -d (process, text output)", count, elapsed))

    print("module %s: %d bytes of code" % (args.module, total_bytes))
    zydis = totals["zydis"][0] / totals["zydis"][1]
    for label, count, secs in results:
        rate = count / secs
        print("%-36s %12.0f instructions/s   %6.2f x Zydis" % (label, rate, rate / zydis))
    return 0


if __name__ == "__main__":
    sys.exit(main())
