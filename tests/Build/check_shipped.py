#!/usr/bin/python3
"""The shipped programs are stripped and still name their routines.

    check_shipped.py --nm NM --cxxfilt CXXFILT [--max-size BYTES] <program> ...

For each program:
  stripped   no debug section (.debug_*, .zdebug_*), no symbol table (nm finds no symbols), at most --max-size bytes
  debuglink  a ".gnu_debuglink" names "<base name>.debug" beside the program, and its CRC-32 is that file's
  routines   the routines of the resource "EXCEPT" are the code symbols that nm names in the debug file (the
             generator's rules: one name per address, a global before a local), at the same addresses
  identity   word 2 of the resource is the CRC-32 of the stripped program's first code section
"""
import argparse
import os
import subprocess
import sys
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import check_relink  # noqa: E402
import make_symbols  # noqa: E402
import pefile  # noqa: E402

ARGS = None


def nm(path):
    r = subprocess.run([ARGS.nm, "-C", path], capture_output=True, text=True, errors="replace")
    return r.returncode, r.stdout, r.stderr


class Shipped(unittest.TestCase):
    def each(self):
        for path in ARGS.programs:
            with self.subTest(program=os.path.basename(path)):
                yield path, pefile.PE(path, fast_load=True)

    def test_stripped(self):
        for path, pe in self.each():
            names = [check_relink.section_name(pe, s) for s in pe.sections]
            self.assertEqual([n for n in names if check_relink.is_debug(n)], [])
            self.assertEqual(pe.FILE_HEADER.NumberOfSymbols, 0)
            self.assertIn("no symbols", nm(path)[2])
            self.assertLessEqual(os.path.getsize(path), ARGS.max_size)

    def test_debuglink(self):
        for path, pe in self.each():
            link = check_relink.debug_link(pe, path)
            self.assertIsNotNone(link)
            debug, crc = link
            self.assertEqual(debug, os.path.splitext(os.path.abspath(path))[0] + ".debug")
            self.assertEqual(check_relink.file_crc(debug), crc)

    def test_routines_are_nm_symbols_of_the_debug_file(self):
        for path, pe in self.each():
            image = make_symbols.Image(path)
            where = make_symbols.find_resource(pe, "ZUN", "EXCEPT")
            self.assertIsNotNone(where)
            data = pe.__data__[where[0]:where[0] + where[1]]
            flags, plain = make_symbols.read_symbol_data(data)
            _, pubs, _, _ = make_symbols.decode_plain(plain, bool(flags & make_symbols.FLAG_MINIMAL))
            debug = os.path.splitext(path)[0] + ".debug"
            rc, text, err = nm(debug)
            self.assertEqual(rc, 0, err)
            want = make_symbols.routines(text, image, ARGS.cxxfilt)
            self.assertGreater(len(want), 1000)
            got = [(image.code_base + a, n) for a, n in pubs]
            self.assertEqual(len(got), len(want))
            bad = [(hex(g[0]), g[1], hex(w[0]), w[1].decode("utf-8", "replace"))
                   for g, w in zip(got, want) if g != (w[0], w[1].decode("utf-8", "replace"))]
            self.assertEqual(bad[:5], [])
            self.assertIn("CalibrateCode()", [n for _, n in got])

    def test_identity_is_the_stripped_code(self):
        for path, pe in self.each():
            image = make_symbols.Image(path)
            where = make_symbols.find_resource(pe, "ZUN", "EXCEPT")
            data = pe.__data__[where[0]:where[0] + where[1]]
            self.assertEqual(int.from_bytes(data[24:28], "little"), zlib.crc32(image.code_bytes))


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--nm", default="i686-w64-mingw32-nm")
    p.add_argument("--cxxfilt", default="i686-w64-mingw32-c++filt")
    p.add_argument("--max-size", type=int, default=5 * 1000 * 1000)
    p.add_argument("programs", nargs="+")
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
