#!/usr/bin/python3
"""Writes the picture files the GUI tests load into the editors.

Usage: make_gui_pictures.py OUTDIR

OUTDIR/sizes/  24-bit pictures for the size checks (names give the size; every picture has a distinct
               bottom-left colour and a border so that centring and cropping show).
OUTDIR/forms/  one 155 x 77 picture in each BMP form real files use, written byte by byte here, since
               Pillow writes only a few of them; Pillow's decoding of these files is the tests' reference.
               Pillow 9.4 misreads two legal RLE forms (the skip escape, and RLE4 absolute runs of odd length):
               those files come with <name>.expected.bmp, the intended pixels written by Pillow as 24-bit.
OUTDIR/bad/    files that are not readable pictures.
"""

import os
import struct
import sys

W, H = 155, 77


def pattern(w, h, seed):
    """RGB rows, top-down: gradients, a frame and a diagonal, bottom-left pixel unlike the rest."""
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            r = (x * 255 // max(w - 1, 1) + seed * 40) % 256
            g = (y * 255 // max(h - 1, 1) + seed * 70) % 256
            b = ((x + y) * 7 + seed * 90) % 256
            if x == 0 or y == 0 or x == w - 1 or y == h - 1:
                r, g, b = 20, 30 + seed, 200
            if x == y:
                r, g, b = 250, 250, 0
            row.append((r, g, b))
        rows.append(row)
    rows[h - 1][0] = (200 - seed, 40, 120 + seed)
    return rows


def index_rows(w, h, colours, runs):
    """Palette indexes, top-down. With runs, long stretches of one index (for the RLE forms)."""
    rows = []
    for y in range(h):
        if runs:
            rows.append([((x // (7 + y % 5)) + y // 6) % colours for x in range(w)])
        else:
            rows.append([(x * 3 + y * 5 + (x * y) // 11) % colours for x in range(w)])
    return rows


def palette(n):
    return [((i * 97) % 256, (i * 53 + 40) % 256, (255 - i * 29) % 256) for i in range(n)]


def pack_indexes(row, bpp):
    bits = 0
    count = 0
    out = bytearray()
    for v in row:
        bits = (bits << bpp) | v
        count += bpp
        if count == 8:
            out.append(bits)
            bits = count = 0
    if count:
        out.append(bits << (8 - count))
    return bytes(out)


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def rle8(rows_bottom_up, delta):
    out = bytearray()
    for y, row in enumerate(rows_bottom_up):
        x = 0
        if delta and y == 10:
            # A skip: 4 pixels right, no rows down; the skipped pixels keep index 0.
            out += bytes([0, 2, 4, 0])
            x = 4
        while x < len(row):
            run = 1
            while x + run < len(row) and row[x + run] == row[x] and run < 255:
                run += 1
            if run >= 3 or len(row) - x < 3:
                out += bytes([run, row[x]])
                x += run
                continue
            start = x
            while x < len(row) and x - start < 255:
                if x + 2 < len(row) and row[x] == row[x + 1] == row[x + 2]:
                    break
                x += 1
            lit = row[start:x]
            if len(lit) < 3:
                for v in lit:
                    out += bytes([1, v])
            else:
                out += bytes([0, len(lit)]) + bytes(lit) + (b"\0" if len(lit) % 2 else b"")
        out += bytes([0, 0])
    out += bytes([0, 1])
    return bytes(out)


def rle4(rows_bottom_up, odd):
    out = bytearray()
    for row in rows_bottom_up:
        x = 0
        while x < len(row):
            run = 1
            while x + run < len(row) and row[x + run] == row[x] and run < 255:
                run += 1
            if run >= 4:
                out += bytes([run, row[x] << 4 | row[x]])
                x += run
                continue
            lit = row[x:x + min(16, len(row) - x)]
            if not odd and len(lit) >= 3 and len(lit) % 2:
                lit = lit[:-1]
            if len(lit) < 3:
                out += bytes([len(lit), lit[0] << 4 | (lit[1] if len(lit) > 1 else 0)])
                x += len(lit)
                continue
            packed = pack_indexes(lit, 4)
            out += bytes([0, len(lit)]) + packed + (b"\0" if len(packed) % 2 else b"")
            x += len(lit)
        out += bytes([0, 0])
    out += bytes([0, 1])
    return bytes(out)


def info_header(kind, w, h, bpp, compression, image_size, colours, masks=(0, 0, 0, 0)):
    if kind == "core":
        return struct.pack("<IHHHH", 12, w, h, 1, bpp)
    base = struct.pack("<IiiHHIIiiII", {"info": 40, "v4": 108, "v5": 124}[kind], w, h, 1, bpp, compression,
                       image_size, 2835, 2835, colours, 0)
    if kind == "info":
        return base
    extra = struct.pack("<4I", *masks) + b"BGRs" + b"\0" * 36 + b"\0" * 12
    if kind == "v5":
        extra += struct.pack("<4I", 4, 0, 0, 0)
    return base + extra


def write_bmp(path, kind, w, h, bpp, compression, pixel_data, table=b"", colours=0, masks=(0, 0, 0, 0),
              info_masks=b""):
    header = info_header(kind, w, h, bpp, compression, len(pixel_data), colours, masks)
    offset = 14 + len(header) + len(info_masks) + len(table)
    data = header + info_masks + table + pixel_data
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 14 + len(data), 0, 0, offset) + data)


def table_bytes(pal, entry=4):
    return b"".join(bytes([b, g, r]) + (b"\0" if entry == 4 else b"") for r, g, b in pal)


def indexed(path, kind, bpp, runs=False, colours_used=0, top_down=False):
    n = 1 << bpp
    pal = palette(n)
    rows = index_rows(W, H, colours_used or n, runs)
    order = rows if top_down else rows[::-1]
    data = b"".join(pad4(pack_indexes(r, bpp)) for r in order)
    entries = colours_used or n
    write_bmp(path, kind, W, -H if top_down else H, bpp, 0, data,
              table_bytes(pal[:entries], 3 if kind == "core" else 4), colours_used)


def rle(path, bpp, odd_or_delta=False):
    n = 1 << bpp
    rows = index_rows(W, H, n, True)
    data = (rle8 if bpp == 8 else rle4)(rows[::-1], odd_or_delta)
    write_bmp(path, "info", W, H, bpp, 1 if bpp == 8 else 2, data, table_bytes(palette(n)), n)
    if odd_or_delta:
        from PIL import Image
        pal = palette(n)
        if bpp == 8:
            for x in range(4):  # skipped by the escape: colour 0
                rows[H - 1 - 10][x] = 0
        img = Image.new("RGB", (W, H))
        img.putdata([pal[v] for row in rows for v in row])
        img.save(path[:-4] + ".expected.bmp")


def truecolour(path, kind, bpp, top_down=False, fields=None, alpha=False):
    rows = pattern(W, H, 3)
    order = rows if top_down else rows[::-1]
    out = bytearray()
    for row in order:
        line = bytearray()
        for r, g, b in row:
            if bpp == 24:
                line += bytes([b, g, r])
            elif bpp == 32:
                if fields:
                    mr, mg, mb = fields[:3]
                    v = (r << shift(mr)) | (g << shift(mg)) | (b << shift(mb))
                    if alpha:
                        v |= 0xFF << shift(fields[3])
                    line += struct.pack("<I", v)
                else:
                    line += bytes([b, g, r, 0])
            else:  # 16
                if fields == (0xF800, 0x07E0, 0x001F, 0):
                    v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)
                else:
                    v = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)
                line += struct.pack("<H", v)
        out += pad4(bytes(line))
    height = -H if top_down else H
    if fields and kind == "info":
        write_bmp(path, kind, W, height, bpp, 3, bytes(out), info_masks=struct.pack("<3I", *fields[:3]))
    elif fields:
        write_bmp(path, kind, W, height, bpp, 3, bytes(out), masks=fields)
    else:
        write_bmp(path, kind, W, height, bpp, 0, bytes(out))


def shift(mask):
    return (mask & -mask).bit_length() - 1


def write_24(path, w, h, seed):
    rows = pattern(w, h, seed)
    data = b"".join(pad4(b"".join(bytes([b, g, r]) for r, g, b in row)) for row in rows[::-1])
    write_bmp(path, "info", w, h, 24, 0, data)


def main():
    out = sys.argv[1]
    for sub in ("sizes", "forms", "bad"):
        os.makedirs(os.path.join(out, sub), exist_ok=True)
    for seed, (w, h) in enumerate([(155, 77), (100, 50), (156, 77), (500, 300), (400, 200), (700, 300),
                                   (20, 10)]):
        write_24(os.path.join(out, "sizes", "%dx%d.bmp" % (w, h)), w, h, seed)

    forms = os.path.join(out, "forms")
    indexed(os.path.join(forms, "1bpp.bmp"), "info", 1)
    indexed(os.path.join(forms, "4bpp.bmp"), "info", 4)
    indexed(os.path.join(forms, "8bpp.bmp"), "info", 8)
    indexed(os.path.join(forms, "8bpp-short-table.bmp"), "info", 8, colours_used=100)
    indexed(os.path.join(forms, "8bpp-core.bmp"), "core", 8)
    indexed(os.path.join(forms, "4bpp-top-down.bmp"), "info", 4, top_down=True)
    rle(os.path.join(forms, "rle4.bmp"), 4)
    rle(os.path.join(forms, "rle8.bmp"), 8)
    rle(os.path.join(forms, "rle4-odd-runs.bmp"), 4, True)
    rle(os.path.join(forms, "rle8-skip.bmp"), 8, True)
    truecolour(os.path.join(forms, "16bpp-555.bmp"), "info", 16)
    truecolour(os.path.join(forms, "16bpp-565.bmp"), "info", 16, fields=(0xF800, 0x07E0, 0x001F, 0))
    truecolour(os.path.join(forms, "24bpp.bmp"), "info", 24)
    truecolour(os.path.join(forms, "24bpp-core.bmp"), "core", 24)
    truecolour(os.path.join(forms, "24bpp-top-down.bmp"), "info", 24, top_down=True)
    truecolour(os.path.join(forms, "24bpp-v4.bmp"), "v4", 24)
    truecolour(os.path.join(forms, "32bpp.bmp"), "info", 32)
    truecolour(os.path.join(forms, "32bpp-v5-fields.bmp"), "v5", 32, fields=(0xFF0000, 0xFF00, 0xFF, 0))
    truecolour(os.path.join(forms, "32bpp-v4-alpha.bmp"), "v4", 32, fields=(0xFF0000, 0xFF00, 0xFF, 0xFF000000),
               alpha=True)

    bad = os.path.join(out, "bad")
    with open(os.path.join(bad, "text.bmp"), "wb") as f:
        f.write(b"This is not a picture.\r\n" * 20)
    with open(os.path.join(out, "sizes", "155x77.bmp"), "rb") as f:
        whole = f.read()
    with open(os.path.join(bad, "truncated.bmp"), "wb") as f:
        f.write(whole[:len(whole) // 2])


if __name__ == "__main__":
    main()
