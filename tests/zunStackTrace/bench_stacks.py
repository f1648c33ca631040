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
    results = []
    for command in ("bt", "bt all"):
        t0 = time.monotonic()
        bt = subprocess.run([wine_run, "winedbg", "--command", command, pid], capture_output=True, text=True)
        ms = (time.monotonic() - t0) * 1000
        frames = len(re.findall(r"^\s*(=>)?\s*\d+ 0x", bt.stdout, re.M))
        print("winedbg --command \"%s\" on the same process: %.0f ms (%d frames)" % (command, ms, frames))
        results.append((command, ms))
    p.kill()
    p.wait()
    # The uncaught fault of the crash mode: the process's whole life, the system's debugger included.
    t0 = time.monotonic()
    subprocess.run([wine_run, demo, "crash"], capture_output=True, text=True)
    crash = (time.monotonic() - t0) * 1000
    t0 = time.monotonic()
    subprocess.run([wine_run, demo, "none"], capture_output=True, text=True)
    plain = (time.monotonic() - t0) * 1000
    print("winedbg --auto of the uncaught fault: %.0f ms (crash run %.0f ms less a plain run %.0f ms)" %
          (crash - plain, crash, plain))
    results.append(("--auto", crash - plain))
    for kind, ms in ours:
        for command, theirs in results:
            print("ratio ours (%s) / winedbg %s: %.4f" % (kind, command, ms / theirs))


if __name__ == "__main__":
    main()
