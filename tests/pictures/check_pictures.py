#!/usr/bin/python3
"""Checks the pictures written by tools/make_pictures.py.

Usage: check_pictures.py PICTURES_DIR MAKE_PICTURES_PY
"""

import colorsys
import importlib.util
import math
import os
import re
import struct
import sys
import unittest

from PIL import Image

PICTURES = None
GEN = None


def load_generator(path):
    found = importlib.util.spec_from_file_location("make_pictures", path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def picture(name):
    with Image.open(os.path.join(PICTURES, name + ".bmp")) as img:
        img.load()
        return img


def pixels(img):
    return list(img.convert("RGB").getdata())


def is_grey(c):
    return c[0] == c[1] == c[2]


def mean_hue(img):
    """Circular mean hue of the clearly coloured pixels, or None when there are none."""
    x = y = 0.0
    n = 0
    for r, g, b in pixels(img):
        h, s, v = colorsys.rgb_to_hsv(r / 255, g / 255, b / 255)
        if s > 0.35 and v > 0.2:
            x += math.cos(2 * math.pi * h)
            y += math.sin(2 * math.pi * h)
            n += 1
    if n == 0:
        return None
    return (math.atan2(y, x) / (2 * math.pi)) % 1.0


def hue_distance(a, b):
    d = abs(a - b) % 1.0
    return min(d, 1.0 - d)


def mean_difference(a, b):
    pa, pb = pixels(a), pixels(b)
    return sum(abs(u - v) for p, q in zip(pa, pb) for u, v in zip(p, q)) / (3 * len(pa))


class TagTable(unittest.TestCase):
    def test_rows_of_the_tag_table(self):
        tags = [t for t, _, _ in GEN.GLYPH_TAGS]
        self.assertEqual(len(tags), 220)
        self.assertEqual(len(set(tags)), 220)
        first = 7  # glyph rows start after the seven named pictures
        for row, tag in ((7, "IDB_SEARCH"), (38, "IDB_2D_HAND"), (39, "IDB_NEWGUI_AddGroup_BS"),
                         (114, "IDB_NEWGUI_Key_Blue"), (213, "IDB_NEWGUI_Repeat_GS"), (214, "IDB_Q77_CANCEL"),
                         (226, "IDB_Q77_ZOOMOUT")):
            self.assertEqual(tags[row - first], tag)

    def test_sizes_by_family(self):
        for tag, w, h in GEN.GLYPH_TAGS:
            if tag.startswith("IDB_NEWGUI_"):
                expected = (42, 32)
            elif tag.startswith("IDB_Q77_"):
                expected = (28, 28)
            else:
                expected = (32, 16)
            self.assertEqual((w, h), expected, tag)


class Files(unittest.TestCase):
    def expected(self):
        names = {t.upper(): (w, h) for t, w, h in GEN.GLYPH_TAGS}
        names["IDB_2D_OK"] = None  # its default deliberately has another size
        names.update({"IDB_INTERN_OPEN": (16, 15), "IDB_INTERN_SAVE": (16, 15), "TREEICONS": (80, 16)})
        return names

    def test_resource_script_lists_every_picture_once(self):
        with open(os.path.join(PICTURES, "Pictures.rc")) as f:
            entries = [l.strip() for l in f if l.strip() and not l.startswith("//")]
        names = []
        for e in entries:
            m = re.fullmatch(r'([A-Z0-9_]+) BITMAP "([A-Z0-9_]+)\.bmp"', e)
            self.assertIsNotNone(m, e)
            self.assertEqual(m.group(1), m.group(2))
            names.append(m.group(1))
        self.assertEqual(len(names), 223)
        self.assertEqual(set(names), set(self.expected()))

    def test_uncompressed_24_bit_files_of_the_right_size(self):
        for name, size in self.expected().items():
            with self.subTest(name=name):
                with open(os.path.join(PICTURES, name + ".bmp"), "rb") as f:
                    head = f.read(54)
                self.assertEqual(head[:2], b"BM")
                bits, compression = struct.unpack_from("<HI", head, 28)
                self.assertEqual((bits, compression), (24, 0))
                img = picture(name)
                if size is None:
                    self.assertNotEqual(img.size, (32, 16))
                    self.assertEqual(img.size, (24, 24))
                else:
                    self.assertEqual(img.size, size)

    def test_no_picture_is_blank(self):
        for name in self.expected():
            with self.subTest(name=name):
                colours = picture(name).convert("RGB").getcolors(1 << 16)
                self.assertGreater(len(colours), 2)

    def test_tree_strip_has_five_icons_on_the_mask_colour(self):
        img = picture("TREEICONS").convert("RGB")
        for i in range(5):
            cell = img.crop((16 * i, 0, 16 * i + 16, 16))
            self.assertGreater(sum(1 for c in pixels(cell) if c != (255, 0, 255)), 10, "icon %d" % i)
        self.assertEqual(img.getpixel((0, 15)), (255, 0, 255))

    def test_disabled_half_of_button_glyphs_is_grey(self):
        for tag, w, h in GEN.GLYPH_TAGS:
            if (w, h) == (32, 16) and tag != "IDB_2D_OK":
                with self.subTest(tag=tag):
                    img = picture(tag).convert("RGB")
                    self.assertTrue(all(is_grey(c) for c in pixels(img.crop((16, 0, 32, 16)))))
                    self.assertFalse(all(is_grey(c) for c in pixels(img.crop((0, 0, 16, 16)))))


class Variants(unittest.TestCase):
    BLUE = 0.6

    def test_blue_colour_grey_variants(self):
        for base in GEN.NEWGUI_BASES:
            if base in ("Key", "Lock"):
                continue
            with self.subTest(base=base):
                bs, cs, gs = (picture(("IDB_NEWGUI_%s_%s" % (base, v)).upper()) for v in ("BS", "CS", "GS"))
                self.assertTrue(all(is_grey(c) for c in pixels(gs)))
                self.assertLess(hue_distance(mean_hue(bs), self.BLUE), 0.06)
                self.assertIsNotNone(mean_hue(cs))
                for a, b in ((bs, cs), (bs, gs), (cs, gs)):
                    self.assertGreater(mean_difference(a, b), 2.0)

    def test_key_and_lock_variants_carry_their_colour(self):
        hues = {"Blue": 0.64, "BS": 0.6, "Green": 0.36, "LightGreen": 0.3, "Orange": 0.09, "Red": 0.0,
                "Yellow": 0.14}
        for base in ("Key", "Lock"):
            imgs = {v: picture(("IDB_NEWGUI_%s_%s" % (base, v)).upper()) for v in GEN.METAL_VARIANTS}
            with self.subTest(base=base, variant="GS"):
                self.assertTrue(all(is_grey(c) for c in pixels(imgs["GS"])))
            for v, hue in hues.items():
                with self.subTest(base=base, variant=v):
                    self.assertLess(hue_distance(mean_hue(imgs[v]), hue), 0.05)
            for a in imgs:
                for b in imgs:
                    if a < b:
                        with self.subTest(base=base, pair=(a, b)):
                            self.assertGreater(mean_difference(imgs[a], imgs[b]), 2.0)


if __name__ == "__main__":
    PICTURES = sys.argv[1]
    GEN = load_generator(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=1)
