#!/usr/bin/python3
"""Reads back, with Pillow, the pictures the editors saved during the GUI tests and checks their pixels.

Usage: check_gui_pictures.py GUI_WORK_DIR BUILT_IN_PICTURES_DIR

GUI_WORK_DIR/pictures     the sources (make_gui_pictures.py)
GUI_WORK_DIR/out/<prog>   what each program's image panel saved, renamed by the tests
"""

import os
import struct
import sys
import unittest

from PIL import Image

WORK = BUILT_IN = None
PROGRAMS = ("Velmora", "Talvesk")
FORMS = ("1bpp", "4bpp", "4bpp-top-down", "8bpp", "8bpp-short-table", "8bpp-core", "rle4", "rle8", "rle4-odd-runs",
         "rle8-skip", "16bpp-555",
         "16bpp-565", "24bpp", "24bpp-core", "24bpp-top-down", "24bpp-v4", "32bpp", "32bpp-v4-alpha",
         "32bpp-v5-fields")


def rgb(path):
    with Image.open(path) as img:
        img.load()
        return img.convert("RGB")


def source(name):
    return rgb(os.path.join(WORK, "pictures", name))


def saved(program, name):
    return os.path.join(WORK, "out", program, name + ".bmp")


def centred(src, width, height):
    """The expected result of loading a smaller picture: source centred on its bottom-left colour."""
    out = Image.new("RGB", (width, height), src.getpixel((0, src.height - 1)))
    out.paste(src, ((width - src.width) // 2, (height - src.height) // 2))
    return out


class SavedPictures(unittest.TestCase):
    def assertSamePixels(self, path, expected):
        got = rgb(path)
        self.assertEqual(got.size, expected.size, path)
        diff = [(i % got.width, i // got.width) for i, (a, b) in enumerate(zip(got.getdata(), expected.getdata()))
                if a != b]
        self.assertEqual(diff[:5], [], "%s: %d pixels differ" % (path, len(diff)))

    def test_files_are_plain_24_bit_bitmaps(self):
        for program in PROGRAMS:
            folder = os.path.join(WORK, "out", program)
            names = sorted(os.listdir(folder))
            self.assertTrue(names, folder)
            for name in names:
                with self.subTest(program=program, name=name), open(os.path.join(folder, name), "rb") as f:
                    head = f.read(54)
                    size = os.fstat(f.fileno()).st_size
                magic, file_size, offset, header, w, h, planes, bpp, compression = struct.unpack(
                    "<2sI4xIIiiHHI", head[:34])
                self.assertEqual((magic, offset, header, planes, bpp, compression), (b"BM", 54, 40, 1, 24, 0))
                self.assertEqual(file_size, size)
                self.assertEqual(size, 54 + ((w * 3 + 3) // 4 * 4) * h)

    def test_sizes_taken_unchanged_or_centred(self):
        cases = [
            ("lcd-155x77", "155x77.bmp", None),
            ("lcd-100x50", "100x50.bmp", (155, 77)),
            ("startup-500x300", "500x300.bmp", None),
            ("startup-400x200", "400x200.bmp", (465, 281)),
            ("glyph-20x10", "20x10.bmp", (32, 16)),
        ]
        for program in PROGRAMS:
            for out, src_name, into in cases:
                with self.subTest(program=program, case=out):
                    src = source(os.path.join("sizes", src_name))
                    self.assertSamePixels(saved(program, out), centred(src, *into) if into else src)

    def test_lcd_logo_centring_by_hand(self):
        # Independent of centred(): the source at (27, 13), the bottom-left colour everywhere else.
        src = source(os.path.join("sizes", "100x50.bmp"))
        background = src.getpixel((0, 49))
        for program in PROGRAMS:
            got = rgb(saved(program, "lcd-100x50"))
            self.assertEqual(got.size, (155, 77))
            for x, y in [(27, 13), (126, 13), (27, 62), (126, 62), (60, 40)]:
                self.assertEqual(got.getpixel((x, y)), src.getpixel((x - 27, y - 13)), (program, x, y))
            for x, y in [(0, 0), (26, 13), (127, 13), (27, 12), (27, 63), (154, 76), (0, 76)]:
                self.assertEqual(got.getpixel((x, y)), background, (program, x, y))

    def test_built_in_defaults(self):
        for program in PROGRAMS:
            for tag in ("IDB_2D_OK", "IDB_MOVEUP"):
                with self.subTest(program=program, tag=tag):
                    self.assertSamePixels(saved(program, tag), rgb(os.path.join(BUILT_IN, tag.upper() + ".bmp")))
            self.assertEqual(rgb(saved(program, "IDB_2D_OK")).size, (24, 24))

    def test_every_form_as_pillow_decodes_it(self):
        # Where Pillow misreads a legal form, the generator's intended pixels stand in.
        for program in ("Velmora",):  # the loader is shared: the GUI test loads the forms in Velmora only
            for form in FORMS:
                with self.subTest(program=program, form=form):
                    expected = os.path.join("forms", form + ".expected.bmp")
                    if not os.path.exists(os.path.join(WORK, "pictures", expected)):
                        expected = os.path.join("forms", form + ".bmp")
                    self.assertSamePixels(saved(program, "form-" + form), source(expected))


if __name__ == "__main__":
    WORK, BUILT_IN = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
