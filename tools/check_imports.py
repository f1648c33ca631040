#!/usr/bin/python3
"""Fails when a program imports a library that is not the system's (the programs link everything else in), with
--not one of the named libraries, or with --absent one of the named functions (from any library).
Usage: check_imports.py <objdump> [--not name.dll,...] [--absent Function,...] <exe>...
"""
import subprocess
import sys

SYSTEM = {'advapi32.dll', 'comctl32.dll', 'comdlg32.dll', 'gdi32.dll', 'kernel32.dll', 'msvcrt.dll', 'ole32.dll',
          'oleaut32.dll', 'shell32.dll', 'user32.dll', 'version.dll', 'ws2_32.dll', 'wsock32.dll', 'winmm.dll'}


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    objdump, failed = sys.argv[1], False
    exes, refused, absent = sys.argv[2:], set(), set()
    while len(exes) >= 2 and exes[0] in ('--not', '--absent'):
        names = {n.strip() for n in exes[1].split(',') if n.strip()}
        if exes[0] == '--not':
            refused |= {n.lower() for n in names}
        else:
            absent |= names
        exes = exes[2:]
    if not exes:
        sys.exit(__doc__)
    for exe in exes:
        out = subprocess.run([objdump, '-p', exe], capture_output=True, text=True, check=True).stdout
        dlls, functions = imports(out)
        foreign = sorted(n for n in dlls if n.lower() not in SYSTEM or n.lower() in refused)
        if foreign:
            failed = True
            print(f'{exe}: imports {", ".join(foreign)}')
        bound = sorted(f'{dll}!{name}' for dll, name in functions if name in absent)
        if bound:
            failed = True
            print(f'{exe}: imports {", ".join(bound)}')
    if failed:
        sys.exit(1)
    print(f'{len(exes)} programs import system libraries only' +
          (f', none of {", ".join(sorted(refused))}' if refused else '') +
          (f', none of the functions {", ".join(sorted(absent))}' if absent else ''))


def imports(dump):
    """The imported libraries and (library, function) pairs of `objdump -p` output."""
    dlls, functions, dll = [], [], None
    for line in dump.splitlines():
        if 'DLL Name:' in line:
            dll = line.split(':', 1)[1].strip()
            dlls.append(dll)
            continue
        fields = line.split()
        # Import lines: "<vma> <hint> <name>"; a blank line ends the library's list.
        if not fields:
            dll = None
        elif dll and len(fields) == 3 and fields[1].isdigit() and all(c in '0123456789abcdef' for c in fields[0]):
            functions.append((dll, fields[2]))
    return dlls, functions


if __name__ == '__main__':
    main()
