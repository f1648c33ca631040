#!/usr/bin/python3
"""Benchmark by hand (not a test): throw to the complete call-stack text of 20 threads in the demo program,
against winedbg's backtrace of all threads of the same process, as a ratio of one run; and what the capture adds
to a throw and catch.
  bench_stacks.py BUILD_DIR/tests/zunStackTrace/StackDemo.exe tools/wine-run [threads]"""
import re
import subprocess
import sys
import time


def main():
    demo, wine_run = sys.argv[1], sys.argv[2]
    threads = sys.argv[3] if len(sys.argv) > 3 else "20"
    p = subprocess.Popen([wine_run, demo, "bench", threads, "120000"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    lines, pid = [], None
    while True:
        line = p.stdout.readline()
        if not line:
            break
        if line.startswith("BENCH"):
            print(line.rstrip())
            lines.append(line)
        if line.startswith("READY"):
            pid = line.split()[1]
            break
    ours = []
    for l in lines:
        m = re.search(r"BENCH walk (\d+) threads \((cold|warm)\): ([\d.]+) ms", l)
        if m:
            ours.append((m.group(2), float(m.group(3))))
    t0 = time.monotonic()
    bt = subprocess.run([wine_run, "winedbg", "--command", "bt all", pid], capture_output=True, text=True)
    theirs = (time.monotonic() - t0) * 1000
    p.kill()
    p.wait()
    frames = len(re.findall(r"^\s*(=>)?\s*\d+ 0x", bt.stdout, re.M))
    print("winedbg bt all on the same process: %.0f ms (%d frames)" % (theirs, frames))
    for kind, ms in ours:
        print("ratio ours (%s) / winedbg: %.3f" % (kind, ms / theirs))


if __name__ == "__main__":
    main()
