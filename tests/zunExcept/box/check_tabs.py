#!/usr/bin/python3
"""Runs the tabs driver (ZunTabsGuiTests.exe) and holds the call-stack rows it read from the box against addr2line:
each address of the demo's own module names, through the demo's DWARF data, the routine in the row's function cell,
the row's unit and its line (of the address or, for a return address, of the call before it)."""
import argparse
import os
import subprocess
import sys


def strip_parameters(name):
    """The name less its trailing parenthesised group (which may hold groups of its own)."""
    if not name.endswith(")"):
        return name
    depth = 0
    for i in range(len(name) - 1, -1, -1):
        depth += {")": 1, "(": -1}.get(name[i], 0)
        if depth == 0:
            return name[:i]
    return name


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--demo", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--tool-prefix", required=True)
    args = ap.parse_args()
    calls = os.path.join(os.path.dirname(args.driver), "tabs-calls.tsv")
    if os.path.exists(calls):
        os.remove(calls)
    run = subprocess.run([args.wine_run, args.driver, "--gtest_color=no"], timeout=280)
    fails = [] if run.returncode == 0 else ["the driver failed (%d)" % run.returncode]
    rows = [l.split("\t") for l in open(calls, encoding="utf-8").read().splitlines()] if os.path.exists(calls) else []
    if not rows:
        fails.append("no call-stack rows of the demo's module")
    for address, unit, line, function in rows:
        # The routine's own name: the cell less its parameters, calling-convention suffix and scopes.
        own = function.split("@")[0] if function.rfind(")") < function.rfind("@") else function
        own = strip_parameters(own).split("::")[-1].lstrip("_")
        places, outer = [], []
        for a in (int(address, 16), int(address, 16) - 1):
            out = subprocess.run([args.tool_prefix + "-addr2line", "-f", "-C", "-i", "-e", args.demo, "%x" % a],
                                 capture_output=True, text=True, check=True).stdout.splitlines()
            # Innermost first: the line is the innermost place's, the routine the outermost one (inlining).
            file_name, _, number = out[1].rpartition(":")
            places.append((os.path.basename(file_name.replace("\\", "/")), number.split(" ")[0]))
            outer.append(out[-2])
        ok = own and any(own in name for name in outer) and (unit, line) in places
        print("%s %-40s %s:%s  addr2line: %s %s" % ("ok  " if ok else "FAIL", function, unit, line, outer, places))
        if not ok:
            fails.append("row %s" % address)
    for f in fails:
        print("FAIL:", f)
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
