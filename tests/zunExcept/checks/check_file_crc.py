#!/usr/bin/python3
"""The program-file checks against pefile:
- CalcCheckSum's image sum equals pefile's generate_checksum() on our programs, on copies of odd sizes and on
  Wine's own DLLs; files whose field is set are reported intact exactly when pefile's sum matches the field;
- a copy of the finished FileCheckTool with one flipped byte shows the settings' bit-fault message at start-up and
  ends with exit code 1; the same copy with a zero field starts; the intact copy starts;
- calibrating the program leaves its header fields as in its file."""
import argparse
import os
import shutil
import subprocess
import sys

import pefile

WINE_DLLS = "/usr/lib/i386-linux-gnu/wine/i386-windows"


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_tool(args, *tool_args, exe=None):
    env = dict(os.environ, WINEDEBUG="-all")
    return subprocess.run([args.wine_run, exe or args.tool] + list(tool_args), env=env, capture_output=True,
                          text=True, timeout=120)


def pe_sum(path):
    pe = pefile.PE(path, fast_load=True)
    return pe.OPTIONAL_HEADER.CheckSum, pe.generate_checksum()


def write_field(path, value):
    pe = pefile.PE(path, fast_load=True)
    offset = pe.OPTIONAL_HEADER.get_field_absolute_offset("CheckSum")
    pe.close()
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(value.to_bytes(4, "little"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--programs", nargs="+", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    failures = []

    files = list(args.programs) + [args.tool]
    for extra in (1, 3):
        odd = os.path.join(args.work, "odd%d.exe" % extra)
        shutil.copyfile(args.programs[0], odd)
        with open(odd, "ab") as f:
            f.write(bytes(range(0x41, 0x41 + extra)))
        files.append(odd)
    for name in ("kernel32.dll", "user32.dll", "ntdll.dll", "comctl32.dll", "gdi32.dll"):
        path = os.path.join(WINE_DLLS, name)
        if os.path.exists(path):
            files.append(path)
    if not any(f.startswith(WINE_DLLS) for f in files):
        failures.append("no Wine DLL found in " + WINE_DLLS)
    out = run_tool(args, "sum", *[win(f) for f in files])
    lines = out.stdout.split()
    if out.returncode != 0 or len(lines) != 3 * len(files):
        failures.append("sum: exit %d, output %r" % (out.returncode, out.stdout[:500]))
    else:
        for i, path in enumerate(files):
            stored, computed, state = int(lines[3 * i], 16), int(lines[3 * i + 1], 16), int(lines[3 * i + 2])
            want_stored, want = pe_sum(path)
            want_state = 0 if want_stored == 0 else (1 if want_stored == want else 2)
            if (stored, computed, state) != (want_stored, want, want_state):
                failures.append("%s: field %#x sum %#x state %d, pefile: field %#x sum %#x state %d" %
                                (path, stored, computed, state, want_stored, want, want_state))
            else:
                print("%s: %#x (field %#x), state %d" % (os.path.basename(path), computed, stored, state))
    for program in args.programs + [args.tool]:
        stored, want = pe_sum(program)
        if stored == 0 or stored != want:
            failures.append("%s: the build wrote no valid checksum (%#x, pefile %#x)" % (program, stored, want))

    # Start-up: the intact copy starts, a flipped byte in the DOS stub's text ends it with the message.
    copy = os.path.join(args.work, "FileCheckCopy.exe")
    cases = [("intact", None, None, 0, "started"),
             # The delivered text keeps its backslashed quotes; the box has the system's caption.
             ("flipped", 0x60, None, 1, r'box [The file \"FileCheckCopy.exe\" seems to be corrupt!] []'),
             ("flipped, zero field", 0x60, 0, 0, "started")]
    for what, flip, field, code, expect in cases:
        shutil.copyfile(args.tool, copy)
        if flip is not None:
            with open(copy, "r+b") as f:
                f.seek(flip)
                b = f.read(1)
                f.seek(flip)
                f.write(bytes([b[0] ^ 0x01]))
        if field is not None:
            write_field(copy, field)
        out = run_tool(args, "init", exe=copy)
        text = out.stdout.strip()
        if out.returncode != code or text != expect:
            failures.append("start-up, %s: exit %d, output %r (want %d, %r)" % (what, out.returncode, text, code,
                                                                               expect))
        else:
            print("start-up, %s: exit %d, %s" % (what, code, text))

    out = run_tool(args, "calibrate")
    if out.returncode != 0 or not out.stdout.startswith("same"):
        failures.append("calibrate: exit %d, %r" % (out.returncode, out.stdout))
    else:
        print("calibrate: " + out.stdout.strip())

    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
