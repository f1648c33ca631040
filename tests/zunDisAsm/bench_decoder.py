#!/usr/bin/python3
"""Decoder throughput, not a test: instructions per second of a linear sweep over the same code sections, by
the decoder (in the dump program under Wine: without and with the text form), by capstone's Python binding
(disasm_lite, and disasm with instruction objects) and by objdump -d, all in one run.

  bench_decoder.py --dump build/tests/zunDisAsm/DisAsmDump.exe --wine tools/wine-run [--module self] [--seconds 3]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

import capstone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oracle_compare import run, wine_path  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--wine", required=True)
    ap.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    ap.add_argument("--module", default="self")
    ap.add_argument("--seconds", type=float, default=3.0)
    args = ap.parse_args()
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
            sections.append((int(base, 16), int(file_base, 16), int(start, 16), int(size, 16), open(unix, "rb").read()))
        total_bytes = sum(len(s[4]) for s in sections)

        out = os.path.join(tmp, "bench.txt")
        run([args.wine, args.dump, "bench", args.module, str(args.seconds), wine_path(out)], env=env)
        for line in open(out):
            kind, count, secs = line.split()
            results.append(("decoder, " + ("no text" if kind == "plain" else "with text form"), int(count),
                            float(secs)))

        md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
        for label, lite in (("capstone disasm_lite", True), ("capstone disasm (objects)", False)):
            count = 0
            t0 = time.perf_counter()
            while True:
                for _b, _fb, start, _size, code in sections:
                    off = 0
                    n = len(code)
                    while off < n:
                        got = False
                        it = md.disasm_lite(code[off:off + 4096], start + off) if lite else \
                            ((i.address, i.size) for i in md.disasm(code[off:off + 4096], start + off))
                        for insn in it:
                            off = insn[0] + insn[1] - start
                            count += 1
                            got = True
                            if off >= n:
                                break
                        if not got:
                            off += 1
                            count += 1
                elapsed = time.perf_counter() - t0
                if elapsed >= args.seconds:
                    break
            results.append((label, count, elapsed))

        count = 0
        t0 = time.perf_counter()
        while True:
            for base, file_base, start, size, _code in sections:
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
    ref = results[0][1] / results[0][2]
    for label, count, secs in results:
        rate = count / secs
        print("%-36s %12.0f instructions/s   (decoder no-text / this = %6.2f)" % (label, rate, ref / rate))
    return 0


if __name__ == "__main__":
    sys.exit(main())
