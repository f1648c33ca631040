#!/usr/bin/env python3
"""Draws the exception box's button pictures and writes them as BMP files plus an .rc that embeds them.

Each picture is a 32-bit bitmap with alpha (straight, not premultiplied): 16 x 16 for the seven buttons and
the continue button that cannot continue, 32 x 32 for the big picture beside the text and
the progress boxes' pictures. The resource is the
40-byte information header followed by the pixels, which is what windres keeps of a BMP file.

usage: make_box_glyphs.py <output folder>
"""
import math
import os
import struct
import sys

SUB = 4  # samples per pixel along each axis


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_poly(px, py, pts):
    inside = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def arrow(px, py, color):
    body = 5.5 <= py <= 10.5 and 2 <= px <= 8.5
    head = in_poly(px, py, [(8, 2), (14.5, 8), (8, 14)])
    if body or head:
        edge = seg_dist(px, py, 8, 2, 14.5, 8) < 0.7 or seg_dist(px, py, 14.5, 8, 8, 14) < 0.7
        return shade(color, 0.7) if edge else color
    return None


def shade(c, f):
    return tuple(int(v * f) for v in c)


def send(px, py):
    if 1.5 <= px <= 14.5 and 3.5 <= py <= 12.5:
        if (seg_dist(px, py, 1.5, 3.5, 8, 9) < 0.8 or seg_dist(px, py, 14.5, 3.5, 8, 9) < 0.8 or
                px < 2.3 or px > 13.7 or py < 4.3 or py > 11.7):
            return (40, 70, 150)
        return (250, 250, 235)
    return None


def save(px, py):
    if 1.5 <= px <= 14.5 and 1.5 <= py <= 14.5:
        if 4 <= px <= 12 and 2.5 <= py <= 7:
            return (245, 245, 245)
        if 5 <= px <= 11 and 10 <= py <= 14.5:
            return (170, 170, 180)
        return (40, 60, 140)
    return None


def print_(px, py):
    if 4 <= px <= 12 and 1.5 <= py <= 6:
        return (250, 250, 250)
    if 1.5 <= px <= 14.5 and 6 <= py <= 11.5:
        return (110, 110, 120) if py > 6.8 else (80, 80, 90)
    if 4 <= px <= 12 and 11.5 <= py <= 14.5:
        return (250, 250, 250) if (py - 11.5) % 1.5 > 0.5 else (90, 90, 90)
    return None


def show(px, py):
    d = math.hypot(px - 6.5, py - 6.5)
    if d <= 5.2:
        return (60, 60, 70) if d > 3.9 else (200, 225, 250)
    if seg_dist(px, py, 10, 10, 14.5, 14.5) < 1.5:
        return (120, 80, 40)
    return None


def cont(px, py):
    return arrow(px, py, (40, 160, 60))


def restart(px, py):
    d = math.hypot(px - 8, py - 8.5)
    ang = math.degrees(math.atan2(py - 8.5, px - 8))
    if 3.8 <= d <= 6.0 and not (-100 < ang < -40):
        return (40, 120, 190)
    if in_poly(px, py, [(8.5, 0.8), (13.5, 3.0), (9.0, 6.5)]):
        return (40, 120, 190)
    return None


def close(px, py):
    if seg_dist(px, py, 3, 3, 13, 13) < 1.8 or seg_dist(px, py, 13, 3, 3, 13) < 1.8:
        return (200, 40, 40)
    return None


def cant(px, py):
    c = arrow(px, py, (150, 150, 150))
    if seg_dist(px, py, 2, 14, 14, 2) < 1.2:
        return (200, 40, 40)
    return c


def big(px, py):
    d = math.hypot(px - 16, py - 16)
    if d <= 14.5:
        if (14 <= px <= 18 and 6 <= py <= 19) or math.hypot(px - 16, py - 24) <= 2.3:
            return (255, 255, 255)
        return (200, 40, 40) if d < 13.7 else (150, 25, 25)
    return None


def send_big(px, py):
    # An envelope with an arrow leaving it towards the upper right: the send progress box.
    if in_poly(px, py, [(16, 4), (24, 4), (24, 0.5), (31.5, 6), (24, 11.5), (24, 8), (16, 8)]):
        return (40, 140, 60) if seg_dist(px, py, 24, 0.5, 31.5, 6) > 0.8 else (25, 95, 40)
    if 2.5 <= px <= 27.5 and 11.5 <= py <= 29.5:
        if (seg_dist(px, py, 2.5, 11.5, 15, 22) < 1.1 or seg_dist(px, py, 27.5, 11.5, 15, 22) < 1.1 or
                px < 3.6 or px > 26.4 or py < 12.6 or py > 28.4):
            return (40, 70, 150)
        return (250, 250, 235)
    return None


def hourglass(px, py):
    # Two glass bulbs joined at the waist, sand in the lower one, wooden caps at top and bottom.
    if 5 <= px <= 27 and (3 <= py <= 6 or 26 <= py <= 29):
        return (140, 90, 40) if 4 <= py <= 5 or 27 <= py <= 28 else (100, 60, 25)
    if 6 < py < 26:
        half = 1.5 + 9.5 * abs(py - 16) / 10.0
        d = abs(px - 16)
        if d <= half:
            if half - d < 1.1:
                return (70, 100, 150)
            if py >= 20 and d <= half - 1 and py - 20 >= d * 0.6:
                return (220, 180, 80)
            if 9 <= py <= 12 and d <= half - 1:
                return (220, 180, 80)
            return (225, 235, 250)
    return None


GLYPHS = [
    ("ZEISEND", 16, send), ("ZEISAVE", 16, save), ("ZEIPRINT", 16, print_), ("ZEISHOW", 16, show),
    ("ZEICONTINUE", 16, cont), ("ZEIRESTART", 16, restart), ("ZEICLOSE", 16, close),
    ("ZEICANTCONTINUE", 16, cant), ("ZEIBIG", 32, big), ("ZEIPLWAIT", 32, hourglass),
    ("ZEISEND32", 32, send_big),
]


def render(size, fn):
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SUB):
                for sx in range(SUB):
                    c = fn(x + (sx + 0.5) / SUB, y + (sy + 0.5) / SUB)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            alpha = hits * 255 // (SUB * SUB)
            rgb = [a // hits for a in acc] if hits else [0, 0, 0]
            row.append((rgb[0], rgb[1], rgb[2], alpha))
        rows.append(row)
    return rows


def bmp_bytes(size, rows):
    pixels = b"".join(struct.pack("<BBBB", b, g, r, a) for row in reversed(rows) for (r, g, b, a) in row)
    info = struct.pack("<IiiHHIIiiII", 40, size, size, 1, 32, 0, len(pixels), 0, 0, 0, 0)
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return head + info + pixels


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rc = []
    for name, size, fn in GLYPHS:
        path = os.path.join(out, name.lower() + ".bmp")
        data = bmp_bytes(size, render(size, fn))
        old = open(path, "rb").read() if os.path.exists(path) else None
        if old != data:
            with open(path, "wb") as f:
                f.write(data)
        rc.append('%s BITMAP "%s"\n' % (name, path))
    text = "".join(rc)
    rc_path = os.path.join(out, "zunExceptBox.rc")
    if not os.path.exists(rc_path) or open(rc_path).read() != text:
        with open(rc_path, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
