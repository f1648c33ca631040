#!/usr/bin/python3
"""Checks the layer's BMP reader and writer against Pillow (Debian's python3-pil).

Each picture is written here (by Pillow, or by hand for the forms Pillow does not write: 4 and 16 bits, RLE,
the 12-byte core header, V4/V5 headers, top-down rows), loaded and saved again by `BrandingTool bmp` under
Wine, and the saved 24-bit file must hold, as Pillow reads it, exactly the pixels Pillow reads from the input.
Corrupt and short files must be refused with EInvalidGraphic.
"""
import argparse
import io
import os
import random
import struct
import subprocess
import sys

from PIL import Image


def winpath(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def test_image(w, h, seed, colours=None):
    rnd = random.Random(seed)
    im = Image.new("RGB", (w, h))
    palette = colours or [(rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)) for _ in range(256)]
    im.putdata([palette[(x * 3 + y * 5 + rnd.randrange(3)) % len(palette)] for y in range(h) for x in range(w)])
    return im


def file_header(pixel_offset, total):
    return b"BM" + struct.pack("<IHHI", total, 0, 0, pixel_offset)


def info_header(w, h, bpp, compression=0, image_size=0, colours=0, size=40, masks=(0, 0, 0, 0)):
    hdr = struct.pack("<IiiHHIIiiII", size, w, h, 1, bpp, compression, image_size, 2835, 2835, colours, 0)
    if size >= 52:
        hdr += struct.pack("<III", *masks[:3])
    if size >= 56:
        hdr += struct.pack("<I", masks[3])
    if size >= 108:
        hdr += b"BGRs" + bytes(36) + bytes(12)  # colour space, end points, gamma
    if size == 124:
        hdr += struct.pack("<IIII", 4, 0, 0, 0)  # intent, profile data, profile size, reserved
    assert len(hdr) == size, (len(hdr), size)
    return hdr


def assemble(info, table, pixels):
    offset = 14 + len(info) + len(table)
    return file_header(offset, offset + len(pixels)) + info + table + pixels


def indexed_rows(im, bpp, top_down=False):
    """Rows of palette indexes packed to bpp bits, each padded to 4 bytes."""
    w, h = im.size
    px = im.load()
    rows = []
    for y in range(h):
        bits = "".join(format(px[x, y], "0%db" % bpp) for x in range(w))
        bits += "0" * (-len(bits) % 32)
        rows.append(int(bits, 2).to_bytes(len(bits) // 8, "big") if bits else b"")
    return b"".join(rows if top_down else rows[::-1])


def palette_table(im, entries, entry_size=4):
    pal = im.getpalette()[: entries * 3]
    pal += [0] * (entries * 3 - len(pal))
    return b"".join(bytes([pal[3 * i + 2], pal[3 * i + 1], pal[3 * i]]) + (b"\0" if entry_size == 4 else b"")
                    for i in range(entries))


def rgb_rows(im, fmt, top_down=False):
    """Rows of direct colour pixels; fmt(r, g, b) gives the pixel bytes."""
    w, h = im.size
    px = im.load()
    rows = []
    for y in range(h):
        row = b"".join(fmt(*px[x, y][:3]) for x in range(w))
        rows.append(row + bytes(-len(row) % 4))
    return b"".join(rows if top_down else rows[::-1])


def rle_encode(im, rle4):
    """RLE8 / RLE4: encoded runs and absolute runs (even lengths for RLE4), line ends, end of bitmap."""
    w, h = im.size
    px = im.load()
    out = bytearray()
    for y in range(h - 1, -1, -1):
        row = [px[x, y] for x in range(w)]
        x = 0
        while x < w:
            run = 1
            while x + run < w and run < 255 and row[x + run] == row[x]:
                run += 1
            if run >= 3 or w - x < 4:
                take = run if not rle4 else min(run, 254)
                out += bytes([take, row[x] * 17 if rle4 else row[x]])
                x += take
            else:
                n = min(w - x, 8 if rle4 else 5)
                n -= n % 2 if rle4 else 0
                chunk = row[x:x + n]
                if rle4:
                    data = bytes((chunk[i] << 4) | chunk[i + 1] for i in range(0, n, 2))
                else:
                    data = bytes(chunk)
                out += bytes([0, n]) + data + bytes(len(data) % 2)
                x += n
        out += b"\0\0"
    out += b"\0\1"
    return bytes(out)


def quantised(im, colours):
    return im.quantize(colours)


def cases():
    rnd = random.Random(7)
    base = test_image(37, 23, 1)  # odd width: row padding everywhere

    def pil(mode_im, **kw):
        buf = io.BytesIO()
        mode_im.save(buf, "BMP", **kw)
        return buf.getvalue()

    yield "pil 1 bpp", pil(base.convert("1"))
    yield "pil 8 bpp grey", pil(base.convert("L"))
    yield "pil 8 bpp palette", pil(quantised(base, 200))
    yield "pil 24 bpp", pil(base)
    rgba = base.convert("RGBA")
    rgba.putalpha(128)
    yield "pil 32 bpp", pil(rgba)

    p16 = quantised(base, 16)
    yield "4 bpp", assemble(info_header(37, 23, 4), palette_table(p16, 16), indexed_rows(p16, 4))
    p10 = quantised(base, 10)
    yield "4 bpp short table", assemble(info_header(37, 23, 4, colours=10), palette_table(p10, 10),
                                        indexed_rows(p10, 4))
    p256 = quantised(base, 256)
    yield "8 bpp top-down", assemble(info_header(37, -23, 8), palette_table(p256, 256),
                                     indexed_rows(p256, 8, top_down=True))
    yield "24 bpp top-down", assemble(info_header(37, -23, 24), b"",
                                      rgb_rows(base, lambda r, g, b: bytes([b, g, r]), top_down=True))
    yield "16 bpp 555", assemble(info_header(37, 23, 16), b"",
                                 rgb_rows(base, lambda r, g, b: struct.pack("<H", (r >> 3) << 10 | (g >> 3) << 5 | b >> 3)))
    yield "16 bpp 565 bit fields", assemble(info_header(37, 23, 16, compression=3),
                                            struct.pack("<III", 0xF800, 0x07E0, 0x001F),
                                            rgb_rows(base, lambda r, g, b: struct.pack("<H", (r >> 3) << 11 | (g >> 2) << 5 | b >> 3)))
    yield "32 bpp bit fields V4", assemble(info_header(37, 23, 32, compression=3, size=108,
                                                       masks=(0xFF000000, 0xFF0000, 0xFF00, 0)), b"",
                                           rgb_rows(base, lambda r, g, b: bytes([0, b, g, r])))
    yield "24 bpp V5", assemble(info_header(37, 23, 24, size=124), b"",
                                rgb_rows(base, lambda r, g, b: bytes([b, g, r])))
    p_small = quantised(test_image(40, 20, 3, colours=[(255, 0, 0), (0, 0, 255), (0, 128, 0), (9, 9, 9)]), 4)
    yield "RLE8", assemble(info_header(40, 20, 8, compression=1), palette_table(p_small, 256),
                           rle_encode(p_small, False))
    yield "RLE4", assemble(info_header(40, 20, 4, compression=2), palette_table(p_small, 16),
                           rle_encode(p_small, True))
    # Core header: 16-bit sizes, 3-byte table entries.
    core8 = struct.pack("<IHHHH", 12, 37, 23, 1, 8)
    yield "core 8 bpp", assemble(core8, palette_table(p256, 256, 3), indexed_rows(p256, 8))
    core24 = struct.pack("<IHHHH", 12, 37, 23, 1, 24)
    yield "core 24 bpp", assemble(core24, b"", rgb_rows(base, lambda r, g, b: bytes([b, g, r])))
    big = test_image(640, 480, 9)
    yield "pil 24 bpp large", pil(big)


def corrupt_cases():
    good = io.BytesIO()
    test_image(20, 10, 2).save(good, "BMP")
    good = good.getvalue()
    for n in (0, 2, 13, 14, 20, 53, 54, 100, len(good) - 20):
        yield "cut at %d" % n, good[:n]
    yield "not BMP", b"GIF89a" + bytes(100)
    bad = bytearray(good)
    bad[18:26] = struct.pack("<ii", 23000, 23000)
    yield "huge claim", bytes(bad)
    bad = bytearray(good)
    bad[28] = 7
    yield "7 bpp", bytes(bad)
    bad = bytearray(good)
    bad[14:18] = struct.pack("<I", 99)
    yield "odd header size", bytes(bad)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    passed = failed = 0

    def check(ok, what, detail=""):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            print("FAIL: %s %s" % (what, detail))

    def run(src, dst):
        r = subprocess.run([args.wine, args.tool, "bmp", winpath(src), winpath(dst)], capture_output=True,
                           timeout=120)
        return r.returncode, r.stdout.decode("latin-1").strip()

    for i, (name, data) in enumerate(cases()):
        src = os.path.join(args.work, "in%02d.bmp" % i)
        dst = os.path.join(args.work, "out%02d.bmp" % i)
        with open(src, "wb") as f:
            f.write(data)
        want = Image.open(src)
        want.load()
        want = want.convert("RGB")
        rc, out = run(src, dst)
        if rc != 0:
            check(False, name, out)
            continue
        with open(dst, "rb") as f:
            saved = f.read()
        bpp, height = struct.unpack_from("<H", saved, 28)[0], struct.unpack_from("<i", saved, 22)[0]
        check(bpp == 24 and height == want.size[1] and saved[:2] == b"BM", name + " saved as 24-bit bottom-up")
        got = Image.open(dst)
        got.load()
        if got.size != want.size or list(got.getdata()) != list(want.getdata()):
            diffs = [(i, a, b) for i, (a, b) in enumerate(zip(got.getdata(), want.getdata())) if a != b][:5]
            check(False, name, "size %s vs %s, first differences %s" % (got.size, want.size, diffs))
        else:
            check(True, name)
    for i, (name, data) in enumerate(corrupt_cases()):
        src = os.path.join(args.work, "bad%02d.bmp" % i)
        with open(src, "wb") as f:
            f.write(data)
        rc, out = run(src, os.path.join(args.work, "never.bmp"))
        check(rc == 3 and out.startswith("exception EInvalidGraphic"), "refuses " + name, out)
    check(not os.path.exists(os.path.join(args.work, "never.bmp")), "nothing saved for refused input")
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
