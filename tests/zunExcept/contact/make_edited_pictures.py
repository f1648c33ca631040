"""Writes the two pictures the recording editor saves: 24-bit BMP files of one size, in two colours, by Pillow."""
import sys

from PIL import Image

out = sys.argv[1]
Image.new("RGB", (64, 48), (200, 30, 30)).save(out + "/edited1.bmp")
Image.new("RGB", (64, 48), (30, 30, 200)).save(out + "/edited2.bmp")
