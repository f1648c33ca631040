#!/usr/bin/python3
"""Fails when a Python script that the README names by its path could not run as the README writes it.

Each such script must exist, carry the run bit for its owner and start with the system interpreter's line
("#!/usr/bin/python3", the interpreter tools/setup.sh equips), so that `tests/x/y.py args` runs as written.
Usage: check_readme_scripts.py <source root>
"""
import os
import re
import stat
import sys

SHEBANG = b'#!/usr/bin/python3'
NAMED = re.compile(r'(?<![\w/.-])((?:tests|tools)/[\w./-]+\.py)\b')


def problems(root):
    with open(os.path.join(root, 'README.md'), encoding='utf-8') as f:
        named = sorted(set(NAMED.findall(f.read())))
    if not named:
        yield 'README.md names no Python script: the pattern no longer matches its paths'
    for rel in named:
        path = os.path.join(root, rel)
        if not os.path.isfile(path):
            yield f'{rel}: named in README.md but missing'
            continue
        if not os.stat(path).st_mode & stat.S_IXUSR:
            yield f'{rel}: no run bit'
        with open(path, 'rb') as f:
            first = f.readline().rstrip(b'\r\n')
        if first != SHEBANG:
            yield f'{rel}: first line is {first!r}, not {SHEBANG.decode()}'


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    found = list(problems(sys.argv[1]))
    for p in found:
        print(p)
    print(f'{len(found)} problem(s)')
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
