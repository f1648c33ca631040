#!/usr/bin/python3
"""Writes the progress alert's test pictures and their resource script into <dir>:
ALERTPIC32, 32x32 32-bit with alpha (left half opaque red, right half transparent blue), and
ALERTPIC16, a 16x16 picture whose resource has the wrong size."""
import os
import struct
import sys


def bmp(width, pixel):
    info = struct.pack("<IiiHHIIiiII", 40, width, width, 1, 32, 0, 4 * width * width, 0, 0, 0, 0)
    pixels = b"".join(struct.pack("<I", pixel(x, y)) for y in range(width) for x in range(width))
    head = struct.pack("<2sIHHI", b"BM", 14 + len(info) + len(pixels), 0, 0, 14 + len(info))
    return head + info + pixels


out = sys.argv[1]
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, "alertpic32.bmp"), "wb") as f:
    f.write(bmp(32, lambda x, y: 0xFFFF0000 if x < 16 else 0x000000FF))
with open(os.path.join(out, "alertpic16.bmp"), "wb") as f:
    f.write(bmp(16, lambda x, y: 0xFF00FF00))
with open(os.path.join(out, "AlertPictures.rc"), "w") as f:
    f.write('ALERTPIC32 BITMAP "%s/alertpic32.bmp"\n' % out)
    f.write('ALERTPIC16 BITMAP "%s/alertpic16.bmp"\n' % out)
