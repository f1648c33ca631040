#!/usr/bin/python3
"""Peer oracles for the toolkit's bitmap: BitmapTool.exe (under Wine) against pngcheck -v, Pillow, python zlib and
the independent transcription in transcription.py (quantiser, lookup, greys, Zoom); BMP files and the loader's
mutation run; a full disk; the screen of the X server."""
import argparse
import io
import os
import random
import shutil
import struct
import subprocess
import sys
import time
import zlib

from PIL import Image

import transcription as tr

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)
    return cond


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def tool(args, *params):
    r = subprocess.run([args.wine_run, args.tool, *params], capture_output=True, timeout=600)
    out = r.stdout.decode("utf-8", "replace")
    check(r.returncode == 0, f"{params[0]} exited {r.returncode}: {out[-300:]} {r.stderr[-300:]!r}")
    return out


# ---- pictures: rows top-down of (r, g, b) ----

def write_raw(path, rows):
    """A 32-bit bottom-up BMP in the layout of the toolkit's own pixels."""
    h, w = len(rows), len(rows[0])
    px = bytearray()
    for row in reversed(rows):
        for r, g, b in row:
            px += bytes((b, g, r, 0))
    head = b"BM" + struct.pack("<IHHI", 54 + len(px), 0, 0, 54)
    head += struct.pack("<IiiHHIIiiII", 40, w, h, 1, 32, 0, len(px), 0, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(head + px)


def read_raw(path):
    data = open(path, "rb").read()
    w, h = struct.unpack_from("<ii", data, 18)
    rows = []
    for y in range(h):
        base = 54 + (h - 1 - y) * w * 4
        rows.append([(data[base + 4 * x + 2], data[base + 4 * x + 1], data[base + 4 * x]) for x in range(w)])
    return rows


def from_image(img):
    img = img.convert("RGB")
    w, h = img.size
    px = list(img.getdata())
    return [px[y * w:(y + 1) * w] for y in range(h)]


def gradient(w, h, seed):
    rnd = random.Random(seed)
    return [[(min(255, max(0, x * 255 // w + rnd.randint(-20, 20))), min(255, max(0, y * 255 // h + rnd.randint(-20, 20))),
              min(255, max(0, (x + y) * 255 // (w + h) + rnd.randint(-20, 20)))) for x in range(w)] for y in range(h)]


def symmetric(w, h):
    """Red and green mirror each other, so red and green cuts score alike."""
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            a, b = (x * 7 + y * 3) % 256, (x * 3 + y * 7) % 256
            row.append((a, b, 60) if (x + y) % 2 else (b, a, 60))
        rows.append(row)
    return rows


def spaced(w, h):
    """Colours on a regular lattice with equal counts, so that cut positions tie."""
    cols = [(r, g, b) for r in (16, 80, 144, 208) for g in (16, 80, 144, 208) for b in (40, 200)]
    return [[cols[(x + y * w) % len(cols)] for x in range(w)] for y in range(h)]


def forty(w, h):
    cols = [((i * 53) % 256, (i * 97) % 256, (i * 151) % 256) for i in range(40)]
    return [[cols[(x // 3 + y) % 40] for x in range(w)] for y in range(h)]


# ---- PNG checks ----

def chunks(png):
    pos, out = 8, []
    while pos < len(png):
        n, = struct.unpack_from(">I", png, pos)
        out.append((png[pos + 4:pos + 8], png[pos + 8:pos + 8 + n]))
        pos += 12 + n
    return out


def check_png(path, label, palette, rows, depth):
    png = open(path, "rb").read()
    r = subprocess.run(["pngcheck", "-v", path], capture_output=True)
    check(r.returncode == 0, f"{label}: pngcheck -v\n{r.stdout.decode()[-600:]}")
    parts = dict(chunks(png))
    if not check(b"IHDR" in parts and b"IDAT" in parts, f"{label}: chunks {list(parts)}"):
        return
    check(parts[b"IHDR"][8] == depth, f"{label}: bit depth {parts[b'IHDR'][8]}, expected {depth}")
    check(parts[b"PLTE"] == bytes(v for e in palette for v in e), f"{label}: PLTE differs from the transcription")
    raw = zlib.decompress(parts[b"IDAT"])  # checks the Adler-32
    expected = b"".join(rows)
    check(raw == expected, f"{label}: IDAT rows differ from the transcription ({len(raw)} / {len(expected)} bytes)")
    img = Image.open(path)
    img.load()
    check(img.mode == "P", f"{label}: Pillow mode {img.mode}")
    check(img.getpalette()[:len(palette) * 3] == [v for e in palette for v in e], f"{label}: Pillow palette")
    if depth == 8:
        check(img.tobytes() == b"".join(row[1:] for row in rows), f"{label}: Pillow index bytes")


def colour_case(args, work, label, rows):
    src = os.path.join(work, label + ".bmp")
    write_raw(src, rows)
    out = os.path.join(work, label + ".png")
    tool(args, "png", win(src), "0", win(out))
    palette, used, found = tr.quantise(p for row in rows for p in row)
    idx = tr.lookup_rows(rows, palette, used)
    check_png(out, label, palette, [b"\0" + r for r in idx], 8)
    return found


def grey_case(args, work, label, rows):
    src = os.path.join(work, label + ".bmp")
    write_raw(src, rows)
    out, after = os.path.join(work, label + "-grey.png"), os.path.join(work, label + "-after.bmp")
    tool(args, "png", win(src), "1", win(out), win(after))
    check_png(out, label + " grey", [(v, v, v) for v in tr.LEVELS], tr.grey_rows(rows), 4)
    greys = [[(tr.grey_of(*p),) * 3 for p in row] for row in rows]
    check(read_raw(after) == greys, f"{label}: the bitmap is not left grey")


def test_png(args, work):
    cases = {
        "gradient": gradient(97, 61, 5),
        "symmetric": symmetric(64, 48),
        "spaced": spaced(32, 32),
        "forty": forty(45, 20),
        "one-colour": [[(200, 30, 90)] * 7 for _ in range(5)],
    }
    if args.screen:
        cases["screen"] = args.screen
    for label, rows in cases.items():
        t0 = time.time()
        found = colour_case(args, work, label, rows)
        print(f"png {label}: {len(rows[0])}x{len(rows)}, {found} boxes, {time.time() - t0:.1f} s")
    check(tr.quantise([(200, 30, 90)])[0][0] == (200, 30, 90), "one colour: first entry")
    for label, rows in {"odd": gradient(13, 9, 7), "tie": [[(14, 14, 14), (0, 0, 0), (28, 28, 28)]],
                        "gradient": cases["gradient"]}.items():
        grey_case(args, work, label, rows)
    check(tr.grey_level(14) == 0, "transcription: grey 14 on level 0")
    # Row length of an odd width: (w + 1) div 2 + 1.
    rows = tr.grey_rows(gradient(13, 2, 1))
    check(all(len(r) == 8 for r in rows), "odd width rows")


def test_fallback(args, work):
    """pf50kb..pf300kb take the grey PNG only when the colour PNG is over the limit and the grey one shorter."""
    limits = {2: 51200, 3: 102400, 4: 204800, 5: 307200}
    pictures = {"noise": [[tuple(random.Random(y).randrange(256) for _ in range(3)) for x in range(200)]
                          for y in range(150)],
                "big-noise": [[tuple(random.Random(x * 977 + y).randrange(256) for _ in range(3)) for x in range(400)]
                              for y in range(300)],
                "flat": spaced(300, 200)}
    for label, rows in pictures.items():
        src = os.path.join(work, "fb-" + label + ".bmp")
        write_raw(src, rows)
        sizes = {}
        for fmt in range(6):
            out = os.path.join(work, f"fb-{label}-{fmt}.png")
            tool(args, "png", win(src), str(fmt), win(out))
            sizes[fmt] = open(out, "rb").read()
        colour, grey = sizes[0], sizes[1]
        for fmt, limit in limits.items():
            expect = grey if len(colour) > limit and len(grey) < len(colour) else colour
            check(sizes[fmt] == expect, f"fallback {label} fmt {fmt}: {len(sizes[fmt])} bytes (colour {len(colour)},"
                                        f" grey {len(grey)}, limit {limit})")
        print(f"fallback {label}: colour {len(colour)}, grey {len(grey)}")
    target = os.path.join(work, "nocompress.png")
    out = tool(args, "savepng", win(os.path.join(work, "fb-flat.bmp")), "0", win(target), "nocompress")
    check(out.split() == ["png", "0", "save", "0"] and not os.path.exists(target), f"failed compress: {out}")


def test_bmp(args, work):
    rows = gradient(23, 11, 3)
    src, out = os.path.join(work, "bmp-src.bmp"), os.path.join(work, "bmp-out.bmp")
    write_raw(src, rows)
    tool(args, "bmp", win(src), win(out))
    check(os.path.getsize(out) == 54 + 4 * 23 * 11, f"BMP size {os.path.getsize(out)}")
    check(from_image(Image.open(out)) == rows, "Pillow decodes the BMP's pixels")

    # The loader: our file, Pillow's 24-bit and 8-bit files and a top-down file, to the same pixels.
    img = Image.new("RGB", (23, 11))
    img.putdata([p for row in rows for p in row])
    files = {"ours": out}
    files["pil24"] = os.path.join(work, "pil24.bmp")
    img.save(files["pil24"])
    pal = img.quantize(64)
    files["pil8"] = os.path.join(work, "pil8.bmp")
    pal.save(files["pil8"])
    data = bytearray(open(files["pil24"], "rb").read())
    stride = (23 * 3 + 3) // 4 * 4
    body = data[54:]
    flipped = b"".join(body[(10 - y) * stride:(11 - y) * stride] for y in range(11))
    struct.pack_into("<i", data, 22, -11)
    files["topdown"] = os.path.join(work, "topdown.bmp")
    open(files["topdown"], "wb").write(bytes(data[:54]) + flipped)
    expected = {"ours": rows, "pil24": rows, "topdown": rows, "pil8": from_image(pal)}
    outdir = os.path.join(work, "loaded")
    os.makedirs(outdir, exist_ok=True)
    names = list(files)
    res = tool(args, "load", win(outdir), *(win(files[n]) for n in names)).splitlines()
    for i, n in enumerate(names):
        if check(res[i].startswith("ok 23 11 save 1"), f"load {n}: {res[i]}"):
            check(read_raw(os.path.join(outdir, f"{i}.bmp")) == expected[n], f"load {n}: pixels")

    # Mutation run: nil or a picture, never a crash, memory bounded.
    rnd = random.Random(11)
    seeds = [open(files[n], "rb").read() for n in names]
    mutants = []
    for k in range(120):
        d = bytearray(rnd.choice(seeds))
        kind = k % 4
        if kind == 0:
            d = d[:rnd.randrange(len(d))]
        elif kind == 1:
            for _ in range(rnd.randint(1, 4)):
                d[rnd.randrange(min(len(d), 70))] = rnd.randrange(256)
        elif kind == 2:
            struct.pack_into("<ii", d, 18, 30000, rnd.choice([30000, -30000]))
        else:
            field = rnd.choice([(10, "<I"), (14, "<I"), (26, "<H"), (28, "<H"), (30, "<I"), (34, "<I"), (46, "<I")])
            values = [0, 1, 2, 3, 4, 5, 255, 0xFFFF] + ([0x7FFFFFFF, 0xFFFFFFFF] if field[1] == "<I" else [])
            struct.pack_into(field[1], d, field[0], rnd.choice(values))
        p = os.path.join(work, f"mutant{k}.bmp")
        open(p, "wb").write(bytes(d))
        mutants.append(p)
    res = tool(args, "load", win(outdir), *(win(p) for p in mutants)).splitlines()
    check(len(res) == len(mutants) + 1, f"mutation run: {len(res)} lines for {len(mutants)} files")
    nil = sum(1 for line in res if line == "nil")
    peak = int(res[-1].split()[1]) if res and res[-1].startswith("peak") else 1 << 40
    check(peak < 400 << 20, f"mutation run: peak memory {peak}")
    print(f"mutation run: {len(mutants)} files, {nil} nil, peak {peak >> 20} MiB")


def test_full_disk(args, work):
    if os.geteuid() != 0:
        print("full disk: skipped (needs root to mount a tmpfs)")
        return
    mnt = os.path.join(work, "full")
    os.makedirs(mnt, exist_ok=True)
    subprocess.run(["umount", mnt], capture_output=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=96k", "tmpfs", mnt], capture_output=True, text=True)
    if mounted.returncode != 0:
        # root without the right to mount (a confined container): the machine cannot stage a full disk
        print(f"full disk: skipped (mount refused: {mounted.stderr.strip()})")
        return
    try:
        target = os.path.join(mnt, "shot.png")
        old = b"old picture" * 100
        open(target, "wb").write(old)
        st = os.statvfs(mnt)
        open(os.path.join(mnt, "filler"), "wb").write(b"\0" * max(0, st.f_bavail * st.f_frsize - 20000))
        src = os.path.join(work, "fb-big-noise.bmp")
        out = tool(args, "savepng", win(src), "0", win(target))
        check(out.split()[-1] == "0", f"full disk: save answered {out}")
        check(open(target, "rb").read() == old, "full disk: old file changed")
        check(sorted(os.listdir(mnt)) == ["filler", "shot.png"], f"full disk: files left {os.listdir(mnt)}")
    finally:
        subprocess.run(["umount", mnt])


def test_zoom(args, work):
    cases = [((1600, 800), (320, 240), (320, 160)), ((800, 1600), (320, 240), (120, 240)),
             ((50, 30), (200, 200), (200, 120)), ((40, 30), (1, 1), (1, 1)), ((40, 30), (2, 2), (2, 2)), ((3, 2), (2, 1), (2, 1)),
             ((1, 1), (5, 4), (4, 4)), ((30, 40), (0, 10), None), ((30, 40), (10, -1), None)]
    for (sw, sh), (w, h), size in cases:
        label = f"zoom {sw}x{sh} into {w}x{h}"
        rows = gradient(sw, sh, sw + sh)
        src, out = os.path.join(work, "zoom-src.bmp"), os.path.join(work, "zoom-out.bmp")
        write_raw(src, rows)
        res = tool(args, "zoom", win(src), str(w), str(h), win(out)).split()
        check(tr.fitted(sw, sh, w, h) == size, f"{label}: transcription fits {tr.fitted(sw, sh, w, h)}")
        if size is None:
            check(res == ["nil"], f"{label}: {res}")
            continue
        if not check(res[:3] == ["ok", str(size[0]), str(size[1])], f"{label}: {res}"):
            continue
        t0 = time.time()
        _, _, expect = tr.zoom(list(reversed(rows)), w, h)  # Zoom walks the pixel memory, bottom row first
        got = list(reversed(read_raw(out)))
        worst = max(abs(a - b) for er, gr in zip(expect, got) for ep, gp in zip(er, gr) for a, b in zip(ep, gp))
        check(worst <= 1, f"{label}: channel off by {worst}")
        print(f"{label}: {size}, worst difference {worst}, transcription {time.time() - t0:.1f} s")


def grab():
    from PIL import ImageGrab
    return ImageGrab.grab(xdisplay=os.environ.get("DISPLAY"))


def test_capture(args, work):
    if not os.environ.get("DISPLAY"):
        print("capture: skipped (no display)")
        return None
    screen = None
    for mode in ("", "hide", "nolookup"):
        out = os.path.join(work, f"shot-{mode or 'plain'}.bmp")
        before = from_image(grab())
        lines = tool(args, "shot", win(out), *([mode] if mode else [])).splitlines()
        after = from_image(grab())
        if not check(before == after, f"capture {mode}: the screen changed while capturing"):
            continue
        if not check(any(line.startswith("ok") and line.endswith("save 1") for line in lines),
                     f"capture {mode}: {lines}"):
            continue
        got = read_raw(out)
        check(len(got) == len(before) and len(got[0]) == len(before[0]), f"capture {mode}: size")
        cur = [line.split() for line in lines if line.startswith("cursor")][0]
        rect = None
        drawable = cur[1] != "none" and int(cur[8]) > 0 and int(cur[7]) & 1
        if cur[1] != "none" and mode != "hide":
            x, y, hx, hy, cw, ch = map(int, cur[1:7])
            rect = (x - hx, y - hy, x - hx + cw, y - hy + ch)
        diff = [(x, yy) for yy in range(len(got)) for x in range(len(got[0])) if got[yy][x] != before[yy][x]]
        outside = [p for p in diff if not rect or not (rect[0] <= p[0] < rect[2] and rect[1] <= p[1] < rect[3])]
        check(not outside, f"capture {mode}: {len(outside)} pixels differ outside the cursor, e.g. {outside[:3]}")
        if rect and drawable:
            check(diff, f"capture {mode}: no cursor drawn in {rect}")
        print(f"capture {mode or 'plain'}: cursor {cur[1:]} (drawable {bool(drawable)}), {len(diff)} pixels differ in"
              " the cursor's rectangle")
        screen = got
    return screen


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--editor", help="a program to show on the display for the screenshot case")
    args = ap.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    editor = None
    if args.editor and os.environ.get("DISPLAY"):
        editor = subprocess.Popen([args.wine_run, args.editor], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(4)
    try:
        args.screen = test_capture(args, args.work)
    finally:
        if editor:
            editor.kill()
            editor.wait()
    test_png(args, args.work)
    test_fallback(args, args.work)
    test_bmp(args, args.work)
    test_full_disk(args, args.work)
    test_zoom(args, args.work)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
