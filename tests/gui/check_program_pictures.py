#!/usr/bin/python3
"""Lists the BITMAP resources of the built programs and checks them against the drawn pictures.

Usage: check_program_pictures.py PICTURES_DIR MAKE_PICTURES_PY PROGRAM.exe...

Every program carries one picture per glyph tag (named after the tag in upper case), IDB_INTERN_OPEN and
IDB_INTERN_SAVE (222 in all), and the tree icons; each resource holds exactly the drawn picture.
"""

import importlib.util
import io
import os
import struct
import sys
import unittest

import pefile
from PIL import Image

PICTURES = GEN = None
PROGRAMS = []


def load_generator(path):
    found = importlib.util.spec_from_file_location("make_pictures", path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def bitmap_resources(exe):
    """{name: DIB bytes} of the RT_BITMAP resources."""
    pe = pefile.PE(exe)
    found = {}
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if kind.id != pefile.RESOURCE_TYPE["RT_BITMAP"]:
            continue
        for entry in kind.directory.entries:
            name = str(entry.name) if entry.name is not None else "#%d" % entry.id
            for lang in entry.directory.entries:
                data = lang.data.struct
                found[name] = pe.get_data(data.OffsetToData, data.Size)
    return found


def as_image(dib):
    header_size = struct.unpack("<I", dib[:4])[0]
    bpp = struct.unpack("<H", dib[14:16])[0]
    colours = struct.unpack("<I", dib[32:36])[0] if header_size >= 40 else 0
    table = (colours or (1 << bpp)) * 4 if bpp <= 8 else 0
    offset = 14 + header_size + table
    img = Image.open(io.BytesIO(b"BM" + struct.pack("<IHHI", 14 + len(dib), 0, 0, offset) + dib))
    img.load()
    return img


# The crash-report library's exception box pictures, checked with the library's own tests.
EXCEPTION_BOX_PICTURES = {"ZEISEND", "ZEISAVE", "ZEIPRINT", "ZEISHOW", "ZEICONTINUE", "ZEIRESTART", "ZEICLOSE",
                          "ZEICANTCONTINUE", "ZEIBIG", "ZEIPLWAIT", "ZEISEND32"}


class ProgramPictures(unittest.TestCase):
    def expected(self):
        sizes = {tag.upper(): GEN.default_size(tag, w, h) for tag, w, h in GEN.GLYPH_TAGS}
        sizes.update({name: (w, h) for name, w, h in GEN.INTERN_GLYPHS})
        return sizes

    def test_every_picture_present_with_its_size(self):
        expected = self.expected()
        self.assertEqual(len(expected), 222)
        for exe in PROGRAMS:
            with self.subTest(program=os.path.basename(exe)):
                found = bitmap_resources(exe)
                self.assertEqual(sorted(set(found) - {GEN.TREE_ICONS_NAME} - EXCEPTION_BOX_PICTURES), sorted(expected))
                for name, size in expected.items():
                    self.assertEqual(as_image(found[name]).size, size, name)
                self.assertEqual(as_image(found["IDB_2D_OK"]).size, (24, 24), "deliberately not 32 x 16")

    def test_resources_hold_the_drawn_pictures(self):
        for exe in PROGRAMS:
            found = bitmap_resources(exe)
            for name in list(self.expected()) + [GEN.TREE_ICONS_NAME]:
                with self.subTest(program=os.path.basename(exe), name=name):
                    with open(os.path.join(PICTURES, name + ".bmp"), "rb") as f:
                        drawn = f.read()
                    self.assertEqual(found[name], drawn[14:])
                    with Image.open(io.BytesIO(drawn)) as img:
                        self.assertEqual(list(as_image(found[name]).convert("RGB").getdata()),
                                         list(img.convert("RGB").getdata()))


if __name__ == "__main__":
    PICTURES, GEN = sys.argv[1], load_generator(sys.argv[2])
    PROGRAMS[:] = sys.argv[3:]
    unittest.main(argv=sys.argv[:1], verbosity=1)
