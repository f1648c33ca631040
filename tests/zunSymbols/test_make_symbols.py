#!/usr/bin/python3
"""The generator's rules on small fixtures: the cases that real modules rarely show (packed-integer limits, a cut
inside a UTF-8 character, rows sharing an address, sequences of discarded code, aliases and lone section
symbols) and the settings text."""
import os
import re
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import make_symbols as ms  # noqa: E402


class FakeImage:
    image_base = 0x400000
    code_base = 0x401000
    code_top = 0x402000
    entry_rva = 0x1010


class Packing(unittest.TestCase):
    def test_packed_integers(self):
        for v, want in [(0, b"\x00"), (127, b"\x7f"), (-127, b"\x81"), (-1, b"\xff"),
                        (128, b"\x80" + struct.pack("<i", 128)), (-128, b"\x80" + struct.pack("<i", -128)),
                        (-(2 ** 31), b"\x80" + struct.pack("<i", -(2 ** 31)))]:
            self.assertEqual(ms.packed_int(v), want, v)

    def test_names_cut_at_255_bytes_on_a_character_boundary(self):
        for name, want in [("a" * 255, 255), ("a" * 256, 255), ("a" * 254 + "\u00e9", 254),
                           ("a" * 253 + "\u20ac", 253), ("a" * 252 + "\u20ac", 255)]:
            cut = ms.cut_utf8(name)
            self.assertEqual(len(cut), want, name[-3:])
            cut.decode("utf-8")  # whole characters only


DECODED = """
CU: ./a.cpp:
File name                            Line number    Starting address    View    Stmt
a.cpp                                         10            0x401000               x
a.cpp                                         11            0x401000       1       x
a.cpp                                         12            0x401004               x
/inc/b.h:
b.h                                          100            0x401008               x
a.cpp:
a.cpp                                         13            0x40100c               x
a.cpp                                          -            0x401010
b.h                                          200                   0               x
b.h                                            -                 0x8
a.cpp                                         20            0x401020               x
a.cpp                                          -            0x401030
"""


class LinesAndUnits(unittest.TestCase):
    def test_rows_segments_and_sequences(self):
        rows, segs = ms.lines_and_units(ms.parse_decodedline(DECODED), FakeImage)
        # Of the two rows at 0x401000 the last counts (as addr2line reads them); the sequence of discarded code at
        # address 0 is dropped.
        self.assertEqual(rows, [(0x401000, 11), (0x401004, 12), (0x401008, 100), (0x40100c, 13), (0x401020, 20)])
        # A run of one file is a segment; a file change or a sequence end ends it; no segment between sequences.
        self.assertEqual(segs, [(0x401000, 8, b"a.cpp"), (0x401008, 4, b"b.h"), (0x40100c, 4, b"a.cpp"),
                                (0x401020, 16, b"a.cpp")])


NM = """00401000 t .text
00401000 t local_alias
00401000 T global_name
00401010 t .text$_Z4lonei
00401020 t .text$_Z6hiddenv
00401020 t hidden_named
00403000 T outside_code
00401030 D some_data
"""


class Routines(unittest.TestCase):
    def test_one_name_per_address(self):
        cxxfilt = os.environ.get("ZUN_CXXFILT", "i686-w64-mingw32-c++filt")
        got = ms.routines(NM, FakeImage, cxxfilt)
        # A global before a local; a lone COMDAT section names its routine; a named routine wins over its section;
        # plain section symbols, data and addresses outside the code are no routines.
        self.assertEqual(got, [(0x401000, b"global_name"), (0x401010, b"lone(int)"), (0x401020, b"hidden_named")])


class Data(unittest.TestCase):
    def test_round_trip_and_identity(self):
        segs = [(0x401000, 8, b"a.cpp")]
        pubs = [(0x401000, b"f"), (0x401100, b"g" * 255)]
        rows = [(0x401000, 10), (0x401004, 9), (0x401200, 400)]
        for minimal in (False, True):
            data = ms.symbol_data(ms.plain_stream(FakeImage, segs, pubs, rows, minimal), 0x12345678, int(minimal))
            flags, plain = ms.read_symbol_data(data)
            self.assertEqual(flags, int(minimal))
            s, p, r, entry = ms.decode_plain(plain, minimal)
            self.assertEqual(s, [(0, 8, "segment%0" if minimal else "a.cpp")])
            self.assertEqual(p, [(0, "public%0" if minimal else "f"), (0x100, "public%1" if minimal else "g" * 255)])
            self.assertEqual(r, [] if minimal else [(10, 0), (9, 4), (400, 0x200)])
            self.assertEqual(entry, 0x10)
            ident = ms.identity_text(data)
            self.assertRegex(ident, r"^\$[0-9a-f]{8}, \$[0-9a-f]{8}, \$12345678$")
            self.assertEqual(len(ident), 31)
        # The payload is the compressed form with its whole 8-byte blocks enciphered and the rest as it is.
        plain = ms.plain_stream(FakeImage, segs, pubs, rows, False)
        packed, data = ms.compressed_string(plain), ms.symbol_data(plain, 1, 0)
        n = len(packed) // 8 * 8
        self.assertNotEqual(len(packed), n)
        self.assertEqual(data[33 + n:], packed[n:])
        self.assertTrue(all(data[33 + i:41 + i] != packed[i:i + 8] for i in range(0, n, 8)))

    def test_refusals(self):
        data = ms.symbol_data(ms.plain_stream(FakeImage, [], [], [], False), 1, 0)
        for bad in [b"zunSymbolMaq" + data[12:], data[:16] + b"\x02" + data[17:], data[:32] + b"\x01" + data[33:],
                    data[:40]]:
            with self.assertRaises(ms.SymbolError):
                ms.read_symbol_data(bad)


class Constants(unittest.TestCase):
    def test_key_and_marker_are_the_readers(self):
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "zunExcept", "inspect")
        header = open(os.path.join(root, "zunMapFile.h")).read()
        source = open(os.path.join(root, "zunMapFile.cpp")).read()
        self.assertEqual(re.search(r'CSymbolMapKey\[\] = "([^"]*)"', header).group(1), ms.CSymbolMapKey)
        chars = re.search(r"CSymbolMapMarker\[12\] = \{([^}]*)\}", source).group(1)
        self.assertEqual("".join(re.findall(r"'(.)'", chars)).encode(), ms.MARKER)


class Settings(unittest.TestCase):
    def test_identity_in_the_top_object(self):
        form = "object zunExcept: TZunExcept\n  Enabled = True\n  MinDebugInfo = 'old'\n  object X: TY\n  end\nend\n"
        out = ms.settings_with_identity(form, "$1")
        self.assertEqual(out.count("MinDebugInfo"), 1)
        self.assertTrue(out.endswith("  end\n  MinDebugInfo = '$1'\nend\n"))


if __name__ == "__main__":
    unittest.main()
