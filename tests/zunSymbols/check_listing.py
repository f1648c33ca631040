#!/usr/bin/python3
"""ParseFunctionEx's listing of SymToolListed (SymbolTool.exe, which carries its own symbol data) under Wine:
the listing opens with the entry's address and line, then "public " + unit + "." + routine; and each line number it shows is addr2line's for the
instruction it stands beside."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

import pefile


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("tool")
    p.add_argument("--wine", required=True)
    p.add_argument("--addr2line", default="i686-w64-mingw32-addr2line")
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "listing.txt")
        subprocess.run([a.wine, a.tool, "listing", out], check=True, timeout=300)
        text = open(out, encoding="utf-8").read().splitlines()
    rva, base = (int(x, 16) for x in text[0].split())
    listing = text[1:]
    print("\n".join(listing))
    failures = []
    # The entry's line: address, line number, then the label.
    if not listing or not re.match(r"^[0-9a-f]{8} \d+ public SymbolTool\.cpp\.SymToolListed:", listing[0]):
        failures.append("first line %r" % (listing[0] if listing else None))
    image_base = pefile.PE(a.tool, fast_load=True).OPTIONAL_HEADER.ImageBase
    numbered = []
    for line in listing:
        m = re.match(r"^([0-9a-f]{8}) (\d+) ", line)
        if m:
            numbered.append((int(m.group(1), 16) - base + image_base, int(m.group(2))))
    if len(numbered) < 3:
        failures.append("only %d numbered lines" % len(numbered))
    if numbered and numbered[0][0] != rva + image_base:
        failures.append("first numbered line at %#x, routine at %#x" % (numbered[0][0], rva + image_base))
    if numbered:
        res = subprocess.run([a.addr2line, "-e", a.tool] + ["%x" % x for x, _ in numbered], check=True,
                             capture_output=True, text=True).stdout.splitlines()
        for (addr, got), loc in zip(numbered, res):
            want = re.sub(r" \(discriminator \d+\)$", "", loc).rpartition(":")[2]
            if not loc.split(":")[0].endswith("SymbolTool.cpp") or str(got) != want:
                failures.append("%08x: listing %d, addr2line %s" % (addr, got, loc))
    for f in failures:
        print("FAIL " + f)
    print("%d numbered lines, %d failures" % (len(numbered), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
