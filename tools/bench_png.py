#!/usr/bin/python3
"""Benchmark, run by hand (not a test): PNG encoding of a 1920 x 1080 screenshot by the toolkit's bitmap
(pf256Colors and pf16Grays, through BitmapTool.exe under Wine) against Pillow quantising to 256 colours and saving
with optimize=False, and the size of our file after `optipng -o2`.

The screenshot: a 1920 x 1080 Xvfb of its own with Velmora and Talvesk open, captured by the toolkit's ScreenShot,
with a seeded noisy photo-like picture pasted over its right half (no image viewer is needed on the display).

Usage: tools/bench_png.py [BUILD_DIR] [--runs N]   (run inside nothing: it starts its own Xvfb)"""
import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import time

from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def inner(args):
    """Inside the 1920 x 1080 Xvfb: open the programs, capture, compose, encode, compare."""
    build, work = args.build, args.work
    env = dict(os.environ, BUILD_DIR=build)
    wine = [os.path.join(HERE, "wine-run")]
    tool = os.path.join(build, "tests/zunExcept/dialogs/BitmapTool.exe")
    # Wine's background services keep inherited pipes open: their output goes nowhere.
    subprocess.run(["bash", "-c", f'source "{HERE}/wine-env.sh"; wineserver -p; wine cmd /c exit 0'],
                   env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    apps = [subprocess.Popen(wine + [os.path.join(build, p)], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL) for p in ("Velmora.exe", "Talvesk.exe")]
    time.sleep(6)
    shot = os.path.join(work, "screen.bmp")
    try:
        r = subprocess.run(wine + [tool, "shot", win(shot)], env=env, capture_output=True, text=True, timeout=120)
    finally:
        for a in apps:
            a.kill()
            a.wait()
    if not os.path.exists(shot):
        sys.exit(f"no screenshot: {r.stdout} {r.stderr[-500:]}")
    screen = Image.open(shot).convert("RGB")
    assert screen.size == (1920, 1080), screen.size

    # A photo-like picture: smooth colour fields with seeded noise, over the right half of the screen.
    rnd = random.Random(17)
    pw, ph = 900, 860
    noise = bytearray()
    for y in range(ph):
        for x in range(pw):
            n = rnd.randint(-24, 24)
            noise += bytes((max(0, min(255, (x * 255) // pw + n)), max(0, min(255, (y * 255) // ph + n)),
                            max(0, min(255, 128 + ((x + y) % 97) + n // 2))))
    screen.paste(Image.frombytes("RGB", (pw, ph), bytes(noise)), (980, 110))

    # The picture as a 32-bit bottom-up BMP, the toolkit's own layout, for BitmapTool's reader.
    src = os.path.join(work, "bench.bmp")
    w, h = screen.size
    px = screen.tobytes()
    body = bytearray()
    for y in range(h - 1, -1, -1):
        row = px[y * w * 3:(y + 1) * w * 3]
        for x in range(w):
            body += bytes((row[3 * x + 2], row[3 * x + 1], row[3 * x], 0))
    with open(src, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 54 + len(body), 0, 0, 54) +
                struct.pack("<IiiHHIIiiII", 40, w, h, 1, 32, 0, len(body), 0, 0, 0, 0) + body)
    screen.save(os.path.join(work, "bench-source.png"))

    results = {}
    for name, fmt in (("ours 256", 0), ("ours 16 greys", 1)):
        out = os.path.join(work, f"ours-{fmt}.png")
        r = subprocess.run(wine + [tool, "bench", win(src), str(fmt), win(out), str(args.runs)], env=env,
                           capture_output=True, text=True, timeout=600)
        ms = float(r.stdout.split()[1])
        results[name] = (ms, os.path.getsize(out), out)

    best_q = best_s = 1e30
    pil_out = os.path.join(work, "pillow-256.png")
    for _ in range(args.runs):
        t0 = time.perf_counter()
        q = screen.quantize(256)
        t1 = time.perf_counter()
        q.save(pil_out, optimize=False)
        t2 = time.perf_counter()
        best_q, best_s = min(best_q, t1 - t0), min(best_s, t2 - t1)
    results["Pillow 256"] = (1000 * (best_q + best_s), os.path.getsize(pil_out), pil_out)

    opt = os.path.join(work, "ours-0-optipng.png")
    shutil.copy(results["ours 256"][2], opt)
    t0 = time.perf_counter()
    subprocess.run(["optipng", "-o2", "-quiet", opt], check=True)
    opt_ms = 1000 * (time.perf_counter() - t0)

    pt, ps, _ = results["Pillow 256"]
    print(f"screenshot 1920 x 1080 ({len(set(screen.getdata()))} colours), fastest of {args.runs} runs")
    print(f"{'':16}{'ms':>9}{'bytes':>11}{'time/Pillow':>13}{'size/Pillow':>13}")
    for name, (ms, size, _) in results.items():
        print(f"{name:16}{ms:9.1f}{size:11d}{ms / pt:13.2f}{size / ps:13.2f}")
    print(f"  (Pillow: quantize {1000 * best_q:.1f} ms, save {1000 * best_s:.1f} ms)")
    osize, ours = os.path.getsize(opt), results["ours 256"][1]
    print(f"ours 256 after optipng -o2: {osize} bytes ({osize / ours:.2f} of ours, {osize / ps:.2f} of Pillow's),"
          f" optipng {opt_ms:.0f} ms")
    print(f"files in {work}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--work")
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if args.inner:
        return inner(args)
    args.work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="bench-png-"))
    os.makedirs(args.work, exist_ok=True)
    subprocess.run([os.path.join(HERE, "wine-prefix.sh"), args.build], check=True)
    # A display of its own, so the tests' 1280 x 1024 display is not needed; its wineserver is stopped at the end.
    cmd = (f'/usr/bin/python3 "{os.path.abspath(__file__)}" "{args.build}" --inner --runs {args.runs} '
           f'--work "{args.work}"; rc=$?; source "{HERE}/wine-env.sh"; wineserver -k 2>/dev/null; exit $rc')
    return subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24", "bash", "-c", cmd],
                          env=dict(os.environ, BUILD_DIR=args.build)).returncode


if __name__ == "__main__":
    sys.exit(main())
