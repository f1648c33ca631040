#!/usr/bin/python3
"""Each program exports "zunTraceProcess" by that plain name (not "zunTraceProcess@4"), as objdump -p shows."""
import argparse
import re
import subprocess
import sys

ap = argparse.ArgumentParser()
ap.add_argument("--objdump", required=True)
ap.add_argument("programs", nargs="+")
args = ap.parse_args()
failures = 0
for program in args.programs:
    text = subprocess.run([args.objdump, "-p", program], capture_output=True, text=True, check=True).stdout
    table = text.split("[Ordinal/Name Pointer] Table", 1)
    names = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)\s*$", table[1].split("\n\n", 1)[0], re.M) if len(table) > 1 else []
    if "zunTraceProcess" not in names:
        print("FAIL: %s exports %r" % (program, names))
        failures += 1
    else:
        print("%s: %s" % (program, ", ".join(names)))
sys.exit(1 if failures else 0)
