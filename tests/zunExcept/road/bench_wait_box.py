#!/usr/bin/python3
"""Benchmark by hand (not a test): raise to finished report with 20 parked threads, the please-wait box on against
off, and both against winedbg's "bt all" of the same process (its 20 parked threads and the main thread), all in
one run. WaitBoxBench.exe raises 2 x runs times (box on and off in turn, after one uncounted warm-up) and then
holds still; this script times winedbg on it and prints the medians and the ratios. The box may add at most a
quarter to the time without it (ratio on/off at most 1.25).
  BUILD_DIR=$PWD/build xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 \\
      tests/zunExcept/road/bench_wait_box.py build/tests/zunExcept/road/WaitBoxBench.exe tools/wine-run [runs]"""
import re
import statistics
import subprocess
import sys
import time


def main():
    bench, wine_run = sys.argv[1], sys.argv[2]
    runs = sys.argv[3] if len(sys.argv) > 3 else "7"
    subprocess.run(["bash", "-c", 'source "$(dirname "$1")/wine-env.sh"; wineserver -p', "bash", wine_run])
    p = subprocess.Popen([wine_run, bench, runs], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    times = {"on": [], "off": []}
    pid = None
    for line in p.stdout:
        m = re.match(r"BENCH box (on|off) ([\d.]+) ms (\d+) threads", line)
        if m:
            print(line.rstrip())
            times[m.group(1)].append(float(m.group(2)))
        if line.startswith("READY"):
            pid = line.split()[1]
            break
    if pid is None:
        print("the benchmark program ended early")
        return 1
    bts = []
    for _ in range(3):
        t0 = time.monotonic()
        bt = subprocess.run([wine_run, "winedbg", "--command", "bt all", pid], capture_output=True, text=True)
        bts.append((time.monotonic() - t0) * 1000)
    frames = len(re.findall(r"^\s*(=>)?\s*\d+ 0x", bt.stdout, re.M))
    p.stdin.close()
    p.wait(timeout=60)
    on, off, dbg = (statistics.median(v) for v in (times["on"], times["off"], bts))
    print("raise to finished report, box on:  median %.1f ms (%.1f..%.1f)" % (on, min(times["on"]), max(times["on"])))
    print("raise to finished report, box off: median %.1f ms (%.1f..%.1f)" % (off, min(times["off"]),
                                                                                max(times["off"])))
    print("winedbg --command \"bt all\" of the same process: median %.0f ms (%d frames)" % (dbg, frames))
    print("ratio box on / box off: %.3f (at most 1.25)" % (on / off))
    print("ratio box on / winedbg bt all: %.3f" % (on / dbg))
    print("ratio box off / winedbg bt all: %.3f" % (off / dbg))
    return 0


if __name__ == "__main__":
    sys.exit(main())
