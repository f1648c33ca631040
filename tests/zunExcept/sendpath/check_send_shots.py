#!/usr/bin/python3
"""The screenshot file of the send path as Pillow reads it: "ScrShotDepth" 4 gives 16 grey levels, 0 a 256-colour
palette. ZunSendPathTests.exe writes the files it attached into --work."""
import argparse
import os
import shutil
import subprocess
import sys

from PIL import Image


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    env = dict(os.environ, ZUN_SHOT_DIR="Z:" + os.path.abspath(args.work).replace("/", "\\"))
    r = subprocess.run([args.wine_run, args.exe, "--gtest_filter=SendPath.ScreenShotDepths", "--gtest_color=no"],
                       env=env, capture_output=True, timeout=240)
    out = r.stdout.decode("utf-8", "replace")
    print(out[-3000:])
    failures = []
    if r.returncode != 0 or "[  SKIPPED ]" in out:
        failures.append(f"the test program exited {r.returncode}")

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what)

    def ihdr(path):
        data = open(path, "rb").read()
        check(data[12:16] == b"IHDR", f"{path}: IHDR first")
        return data[24], data[25]  # bit depth, colour type

    grey = os.path.join(args.work, "depth4.png")
    colour = os.path.join(args.work, "depth0.png")
    for path in (grey, colour):
        check(os.path.exists(path), f"{path} written")
    if os.path.exists(grey):
        im = Image.open(grey)
        im.load()
        check(im.size == (64, 48), f"depth 4: size {im.size}")
        check(ihdr(grey) == (4, 3), f"depth 4: a 4-bit palette image, IHDR {ihdr(grey)}")
        palette = im.getpalette()[:16 * 3]
        entries = [tuple(palette[i:i + 3]) for i in range(0, len(palette), 3)]
        check(all(r == g == b for r, g, b in entries), "depth 4: 16 grey palette entries")
        check(len(set(entries)) == 16, f"depth 4: 16 different levels, {len(set(entries))}")
        used = {px for px in im.convert("RGB").getdata()}
        check(all(r == g == b for r, g, b in used) and len(used) > 8, f"depth 4: {len(used)} grey levels used")
    if os.path.exists(colour):
        im = Image.open(colour)
        im.load()
        check(im.size == (64, 48), f"depth 0: size {im.size}")
        check(ihdr(colour) == (8, 3), f"depth 0: an 8-bit palette image, IHDR {ihdr(colour)}")
        check(len(im.getpalette()) // 3 <= 256, "depth 0: at most 256 palette entries")
        used = {px for px in im.convert("RGB").getdata()}
        check(len(used) > 16 and any(not (r == g == b) for r, g, b in used), f"depth 0: {len(used)} colours")
    print("screenshot files:", "ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
