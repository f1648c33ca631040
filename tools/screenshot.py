#!/usr/bin/python3
"""Captures the X display named by $DISPLAY (the Xvfb screen) to a PNG file.

Usage: screenshot.py OUT.png
"""
import sys

from PIL import ImageGrab


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    ImageGrab.grab(xdisplay=None).save(sys.argv[1])


if __name__ == "__main__":
    main()
