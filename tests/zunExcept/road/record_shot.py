#!/usr/bin/python3
"""The record's screenshot end to end: RecordShotDemo.exe (settings: a 24-bit screenshot of its own windows, no
box) raises; its exception handler saves the record's screenshot. The picture must equal the program's window as
the X server shows it (Pillow's ImageGrab), pixel for pixel, and hold the bands the program painted."""
import argparse
import os
import struct
import subprocess
import sys
import time

from PIL import ImageGrab


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def read_bmp(path):
    """Our 32-bit bottom-up BMP as top-down rows of (r, g, b)."""
    data = open(path, "rb").read()
    w, h = struct.unpack_from("<ii", data, 18)
    bits, = struct.unpack_from("<H", data, 28)
    assert bits == 32 and h > 0 and len(data) == 54 + 4 * w * h, (bits, w, h, len(data))
    rows = []
    for y in range(h):
        base = 54 + (h - 1 - y) * w * 4
        rows.append([(data[base + 4 * x + 2], data[base + 4 * x + 1], data[base + 4 * x]) for x in range(w)])
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--demo", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        print("no display")
        return 1
    os.makedirs(args.work, exist_ok=True)
    out = os.path.join(args.work, "record-shot.bmp")
    for f in (out, out + ".txt", out + ".done"):
        if os.path.exists(f):
            os.remove(f)
    demo = subprocess.Popen([args.wine_run, args.demo, win(out)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 60
        while not os.path.exists(out + ".txt") and time.time() < deadline and demo.poll() is None:
            time.sleep(0.1)
        time.sleep(0.3)  # the text file is complete once written; give the handler its close
        if not os.path.exists(out + ".txt"):
            print(f"FAIL: no screenshot written (exit {demo.poll()})")
            return 1
        info = dict(line.split(" ", 1) for line in open(out + ".txt").read().splitlines())
        left, top, right, bottom = map(int, info["rect"].split())
        screen = ImageGrab.grab(xdisplay=os.environ["DISPLAY"]).convert("RGB")
    finally:
        open(out + ".done", "w").close()
        try:
            demo.wait(timeout=30)
        except subprocess.TimeoutExpired:
            demo.kill()
            demo.wait()
    failures = []
    if info.get("saved") != "1":
        failures.append(f"the handler saved no screenshot: {info}")
    else:
        got = read_bmp(out)
        # Only the program's window is shown: the picture is that rectangle, clipped to the screen.
        sl, st = max(left, 0), max(top, 0)
        sr, sb = min(right, screen.width), min(bottom, screen.height)
        if (len(got[0]), len(got)) != (sr - sl, sb - st):
            failures.append(f"size {len(got[0])}x{len(got)}, window {sr - sl}x{sb - st} at {sl},{st}")
        else:
            px = screen.load()
            diff = [(x, y) for y in range(len(got)) for x in range(len(got[0])) if got[y][x] != px[sl + x, st + y]]
            if diff:
                failures.append(f"{len(diff)} pixels differ from the screen, e.g. {diff[:5]}")
            colours = {p for row in got for p in row}
            for band in ((200, 30, 40), (20, 160, 60), (30, 60, 210)):
                if band not in colours:
                    failures.append(f"the painted band {band} is missing")
        print(f"window {left},{top}-{right},{bottom}; picture {len(got[0])}x{len(got)}")
    for f in failures:
        print("FAIL:", f)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
