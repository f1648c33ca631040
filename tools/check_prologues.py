#!/usr/bin/python3
"""Checks that every routine of our own libraries sets up an ebp frame (push ebp; mov ebp,esp) as its
first two instructions, so that the stack walker sees each call level. A routine that calls nothing
and never moves esp (a frameless leaf, or a pure jump) is allowed without a frame."""
import re
import subprocess
import sys

OBJDUMP = "i686-w64-mingw32-objdump"


def routines(path):
    out = subprocess.run([OBJDUMP, "-d", "--no-show-raw-insn", "-w", path], check=True, capture_output=True,
                         text=True).stdout
    name, body = None, []
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m:
            if name:
                yield name, body
            name, body = m.group(1), []
        elif name and re.match(r"^\s+[0-9a-f]+:\s", line):
            insn = line.split(":", 1)[1].strip()
            if insn and not insn.startswith(("nop", "xchg   %ax,%ax", "lea    0x0(", "(bad)", "int3")):
                body.append(insn)
    if name:
        yield name, body


def check(name, body):
    if not body:
        return None
    if len(body) >= 2 and body[0] == "push   %ebp" and body[1] == "mov    %esp,%ebp":
        return None
    calls = [i for i in body if i.startswith("call")]
    moves = [i for i in body if re.search(r"(push|pop|sub|add|lea)\w*\s.*%esp$", i) or i.startswith("push")]
    if not calls and not moves:
        return None
    return f"{name}: starts with '{body[0]}'"


def main():
    faults, count = [], 0
    for path in sys.argv[1:]:
        for name, body in routines(path):
            count += 1
            problem = check(name, body)
            if problem:
                faults.append(f"{path}: {problem}")
    for f in faults:
        print(f)
    print(f"{count} routines checked, {len(faults)} without a frame")
    return 1 if faults or count == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
