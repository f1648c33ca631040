#!/usr/bin/python3
"""The form-stream generator against Free Pascal's ObjectTextToBinary, plus hand-built vectors for
the kinds fpc does not write (UTF-8 strings, wide strings of plain characters).

Usage: check_form2bin.py <work dir> [--text <form text>]... [--exe <program> <form text>]...
                         [--res <program> <resource name> <form text>]...
A program's RCDATA "TZUNEXCEPT" (or the named one) must equal the generator's output for its form text.
"""
import argparse
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import form2bin  # noqa: E402

WORK = None
EXTRA = []
PROGRAMS = []  # (program, resource name, form text)
HEADER = b"TPF0\x0aTZunExcept\x09zunExcept"


def form(body):
    return "object zunExcept: TZunExcept\n" + body + "end\n"


class AgainstFpc(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        fpc = shutil.which("fpc")
        if not fpc:
            raise unittest.SkipTest("fpc not installed")
        out = os.path.join(WORK, "fpc")
        os.makedirs(out, exist_ok=True)
        subprocess.run([fpc, "-v0", "-FE" + out, os.path.join(HERE, "FormText2Bin.pas")], check=True,
                       stdout=subprocess.DEVNULL)
        cls.tool = os.path.join(out, "FormText2Bin")

    def fpc_bytes(self, path):
        dst = os.path.join(WORK, os.path.basename(path) + ".fpc.bin")
        subprocess.run([self.tool, path, dst], check=True)
        with open(dst, "rb") as f:
            return f.read()

    def ours(self, path):
        with open(path, "rb") as f:
            return form2bin.convert(f.read().decode("latin-1"))

    def test_fixtures_and_resources(self):
        paths = [os.path.join(HERE, n) for n in ("all_kinds.txt", "long_strings.txt")] + EXTRA
        for path in paths:
            with self.subTest(path=path):
                self.assertEqual(self.ours(path), self.fpc_bytes(path))


class EmbeddedResource(unittest.TestCase):
    def test_programs_carry_the_generated_stream(self):
        if not PROGRAMS:
            self.skipTest("no program given")
        import pefile
        for exe, name, text in PROGRAMS:
            with self.subTest(exe=exe, resource=name):
                pe = pefile.PE(exe)
                found = []
                for typ in pe.DIRECTORY_ENTRY_RESOURCE.entries:
                    if typ.id != 10:
                        continue
                    for entry in typ.directory.entries:
                        if entry.name is not None and str(entry.name) == name:
                            d = entry.directory.entries[0].data.struct
                            found.append(pe.get_data(d.OffsetToData, d.Size))
                self.assertEqual(len(found), 1)
                with open(text, "rb") as f:
                    self.assertEqual(found[0], form2bin.convert(f.read().decode("latin-1")))


class HandVectors(unittest.TestCase):
    cases = [
        # (text of the properties, expected bytes after the header, before the final two zero bytes)
        ("  U = u8'caf'#233\n", b"\x01U\x14\x05\x00\x00\x00caf\xc3\xa9"),
        ("  U = u8''\n", b"\x01U\x14\x00\x00\x00\x00"),
        ("  U = u8#$263A'x'\n", b"\x01U\x14\x04\x00\x00\x00\xe2\x98\xbax"),
        ("  W = #233\n", b"\x01W\x12\x01\x00\x00\x00\xe9\x00"),
        ("  W = 'ab'#$0416\n", b"\x01W\x12\x03\x00\x00\x00a\x00b\x00\x16\x04"),
        ("  W = #128'x'\n", b"\x01W\x12\x02\x00\x00\x00\x80\x00x\x00"),
        ("  S = #127\n", b"\x01S\x06\x01\x7f"),
        # a NUL is kept in the stream (the settings reader ends the text there)
        ("  S = 'x'#0'y'\n", b"\x01S\x06\x03x\x00y"),
        ("  W = 'x'#0#$0416\n", b"\x01W\x12\x03\x00\x00\x00x\x00\x00\x00\x16\x04"),
    ]

    def test_vectors(self):
        for body, expected in self.cases:
            with self.subTest(body=body):
                self.assertEqual(form2bin.convert(form(body)), HEADER + expected + b"\x00\x00")

    def test_errors(self):
        for body in ("  A = 'open\n", "  A = #\n", "  A = {0}\n", "  = 1\n", "  A = 99999999999999999999\n"):
            with self.subTest(body=body):
                with self.assertRaises(form2bin.FormError):
                    form2bin.convert(form(body))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("work")
    parser.add_argument("--text", action="append", default=[])
    parser.add_argument("--exe", nargs=2, action="append", default=[])
    parser.add_argument("--res", nargs=3, action="append", default=[])
    args = parser.parse_args()
    WORK = os.path.abspath(args.work)
    os.makedirs(WORK, exist_ok=True)
    EXTRA = [os.path.abspath(p) for p in args.text]
    PROGRAMS = [(os.path.abspath(e), "TZUNEXCEPT", os.path.abspath(t)) for e, t in args.exe]
    PROGRAMS += [(os.path.abspath(e), n, os.path.abspath(t)) for e, n, t in args.res]
    unittest.main(argv=[sys.argv[0], "-v"])
