#!/usr/bin/python3
"""Fails when a program imports a library that is not the system's (the programs link everything else in), or,
with --not, one of the named libraries.
Usage: check_imports.py <objdump> [--not name.dll,...] <exe>...
"""
import subprocess
import sys

SYSTEM = {'advapi32.dll', 'comctl32.dll', 'comdlg32.dll', 'gdi32.dll', 'kernel32.dll', 'msvcrt.dll', 'ole32.dll',
          'oleaut32.dll', 'shell32.dll', 'user32.dll', 'version.dll', 'ws2_32.dll', 'wsock32.dll', 'winmm.dll'}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    objdump, failed = sys.argv[1], False
    exes, refused = sys.argv[2:], set()
    if len(exes) >= 2 and exes[0] == '--not':
        refused = {n.strip().lower() for n in exes[1].split(',') if n.strip()}
        exes = exes[2:]
    if not exes:
        sys.exit(__doc__)
    for exe in exes:
        out = subprocess.run([objdump, '-p', exe], capture_output=True, text=True, check=True).stdout
        names = [line.split(':', 1)[1].strip() for line in out.splitlines() if 'DLL Name:' in line]
        foreign = sorted(n for n in names if n.lower() not in SYSTEM or n.lower() in refused)
        if foreign:
            failed = True
            print(f'{exe}: imports {", ".join(foreign)}')
    if failed:
        sys.exit(1)
    print(f'{len(exes)} programs import system libraries only' + (f', none of {", ".join(sorted(refused))}'
                                                                    if refused else ''))


if __name__ == '__main__':
    main()
