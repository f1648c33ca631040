#!/usr/bin/python3
"""Converts screenshots saved as BMP files into PNG files beside them (NAME.bmp -> NAME.png).

Usage: bmp2png.py FILE.bmp...
"""
import sys

from PIL import Image


def main():
    if len(sys.argv) < 2 or not all(a.lower().endswith(".bmp") for a in sys.argv[1:]):
        sys.exit(__doc__)
    for name in sys.argv[1:]:
        Image.open(name).save(name[:-4] + ".png")


if __name__ == "__main__":
    main()
