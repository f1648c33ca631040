#!/usr/bin/python3
"""Benchmark, not a test: the image sum of a program file by CalcCheckSum (FileCheckTool bench, timed inside the
process, under Wine) against pefile's generate_checksum() on the same file, both in this run.

    bench_checksum.py <build dir> [program] [rounds]
"""
import os
import subprocess
import sys
import time

import pefile


def main():
    build = os.path.abspath(sys.argv[1])
    program = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else os.path.join(build, "Velmora.exe")
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 20
    tool = os.path.join(build, "tests", "zunExcept", "checks", "FileCheckTool.exe")
    wine_run = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "wine-run")
    env = dict(os.environ, BUILD_DIR=build, WINEDEBUG="-all")
    out = subprocess.run([wine_run, tool, "bench", "Z:" + program.replace("/", "\\"), str(rounds)], env=env,
                         capture_output=True, text=True, check=True, timeout=600).stdout.split()
    ours_ms = float(out[0]) / rounds
    pe = pefile.PE(program, fast_load=True)
    start = time.perf_counter()
    for _ in range(rounds):
        want = pe.generate_checksum()
    peer_ms = (time.perf_counter() - start) * 1000 / rounds
    ours_sum = int(out[1], 16) if rounds % 2 else None  # the tool xors the sums of all rounds
    size = os.path.getsize(program)
    print("%s: %d bytes, %d rounds" % (os.path.basename(program), size, rounds))
    print("CalcCheckSum (Wine): %.3f ms per sum" % ours_ms)
    print("pefile:              %.3f ms per sum" % peer_ms)
    print("ratio pefile/CalcCheckSum: %.1f" % (peer_ms / ours_ms))
    if ours_sum is not None and ours_sum != want:
        print("sums differ: %#x against pefile %#x" % (ours_sum, want))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
