#!/usr/bin/env python3
"""The raise address recorded for std::vector::at out of range lies in libstdc++'s code. The demo (its box
continuing by itself) logs the exception's address. Oracles: nm of the demo names the routine holding it;
llvm-addr2line names the same routine (from the symbol table: this libstdc++ carries no line data, so GNU
addr2line can only report a neighbouring unit's file, which must at least not be one of ours); nm of the
toolchain's libstdc++.a defines that routine in its own member (functexcept.o)."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

RANGE_CHECK_THROWERS = ("std::__throw_out_of_range_fmt", "std::__throw_out_of_range")


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout


def routine_at(exe, prefix, address):
    """The demangled text symbol whose code holds address (the nearest at or below it)."""
    best = ""
    for line in run([prefix + "-nm", "-C", "--defined-only", "-n", exe]).splitlines():
        m = re.match(r"([0-9a-f]{8}) [tT] (.*)", line)
        if m and int(m.group(1), 16) <= address and not m.group(2).startswith("."):
            best = m.group(2)
    return best


def archive_members(prefix, cxx, routine):
    """Members of the toolchain's libstdc++.a defining routine."""
    archive = run([cxx, "-print-file-name=libstdc++.a"]).strip()
    members = set()
    for line in run([prefix + "-nm", "-A", "-C", "--defined-only", archive]).splitlines():
        m = re.match(r".*libstdc\+\+\.a:([^:]+):[0-9a-f]+ T (.*)", line)
        if m and m.group(2) == routine:
            members.add(m.group(1))
    return members


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--tool-prefix", default="i686-w64-mingw32")
    ap.add_argument("--cxx", required=True, help="the C++ compiler the program was built with")
    ap.add_argument("--source-dir", required=True)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        log = os.path.join(work, "vector-at.log")
        env = dict(os.environ, WINEDEBUG="-all")
        subprocess.run([args.wine_run, args.exe, "vector-at", "Z:" + log.replace("/", "\\")], env=env,
                       timeout=120, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
    m = re.search(r"^exception 1 .*class=(\S+) .*addr=([0-9a-f]{8})", text, re.M)
    if not m:
        print("FAIL: no exception logged:\n" + text)
        return 1
    cls, address = m.group(1), int(m.group(2), 16)
    routine = routine_at(args.exe, args.tool_prefix, address)
    llvm = run(["llvm-addr2line", "-f", "-e", args.exe, "0x%x" % address]).splitlines()
    if llvm:
        llvm[0] = run([args.tool_prefix + "-c++filt", llvm[0]]).strip()
    gnu = run([args.tool_prefix + "-addr2line", "-f", "-C", "-e", args.exe, "%x" % address]).splitlines()
    members = archive_members(args.tool_prefix, args.cxx, routine)
    print("class %s at %08x; nm: %s; llvm-addr2line: %s; addr2line: %s; libstdc++.a members: %s"
          % (cls, address, routine, " | ".join(llvm), " | ".join(gnu), ", ".join(sorted(members)) or "none"))
    failures = []
    if cls != "out_of_range":
        failures.append("the class is not out_of_range")
    if not routine.startswith(RANGE_CHECK_THROWERS):
        failures.append("nm places the address outside libstdc++'s range-check throwers")
    if not llvm or llvm[0].split("(")[0] != routine.split("(")[0]:
        failures.append("llvm-addr2line names another routine")
    if "functexcept.o" not in members:
        failures.append("the routine is not libstdc++'s own (functexcept.o)")
    gnu_file = gnu[1] if len(gnu) > 1 else ""
    ours = [f for f in ("PathsDemo", args.source_dir) if f and f in gnu_file]
    if ours:
        failures.append("addr2line places the address in our own source")
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
