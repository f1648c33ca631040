#!/usr/bin/env python3
"""What a report shows of a raise and of an access violation, against objdump and nm of the demo.

Raises (a worker loads known values into EBX, ESI and EDI and raises; once alone, once inside the catch of an
earlier raise): the register section holds those values (the earlier raise's for the nested case, whose registers
the report shows) and, in EAX and EDX, the values' address and the thrown type by nm, EIP is the address of a call of the raise entry by objdump, inside the routine nm names, and
the raising section's first call-stack line and the disassembly's ">" line stand at EIP.

Access violations (a write to $0 in WinMain, before any boundary; a write to $2c in a window procedure): the
message is "Access violation at address $<addr> in module '<file>'. Write of address $<target>", where objdump
shows a store to memory at <addr>, nm places it in the routine named, and <file> is the demo's file name."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

RAISE_ENTRY = "___wrap___cxa_throw"
FIRST = {"ebx": 0x1BADB002, "esi": 0x5CA1AB1E, "edi": 0x0DDBA115}


def expected(demo, exception_class):
    """The loaded values, and what the raiser's call holds in EAX (the values' address) and EDX (the type)."""
    values = dict(FIRST)
    values["eax"] = demo.data.get("(anonymous namespace)::FirstRegs", -1)
    values["edx"] = demo.data.get("typeinfo for " + exception_class, -1)
    return values


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout


class Demo:
    def __init__(self, exe, prefix):
        self.exe, self.prefix = exe, prefix
        self.symbols, self.data = [], {}
        for line in run([prefix + "-nm", "-C", "--defined-only", "-n", exe]).splitlines():
            m = re.match(r"([0-9a-f]{8}) ([a-zA-Z]) (.*)", line)
            if m and m.group(2) in "tT" and not m.group(3).startswith("."):
                self.symbols.append((int(m.group(1), 16), m.group(3)))
            elif m:
                self.data[m.group(3)] = int(m.group(1), 16)

    def routine_at(self, address):
        """The (demangled) text symbol holding address: the nearest at or below it."""
        best = ""
        for start, name in self.symbols:
            if start <= address:
                best = name
        return best

    def instruction_at(self, address):
        """objdump's line for the instruction starting at address (Intel syntax), or ""."""
        out = run([self.prefix + "-objdump", "-d", "-M", "intel", "--start-address=0x%x" % address,
                   "--stop-address=0x%x" % (address + 16), self.exe])
        for line in out.splitlines():
            m = re.match(r"\s*([0-9a-f]+):\s+(?:[0-9a-f]{2} )+\s*(.*)", line)
            if m and int(m.group(1), 16) == address:
                return m.group(2).strip()
        return ""


def run_demo(wine_run, exe, mode, work, kill_after_report=False):
    """Runs the demo in mode; the log and the first report. A demo whose box cannot go on by itself (a fault on
    the main thread) is ended once its report is written."""
    log = os.path.join(work, mode + ".log")
    env = dict(os.environ, WINEDEBUG="-all")
    proc = subprocess.Popen([wine_run, exe, mode, "Z:" + log.replace("/", "\\")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 120  # a hang, not a measurement
    while proc.poll() is None and time.monotonic() < deadline:
        if kill_after_report and os.path.exists(log) and "exception 1 " in open(log, errors="replace").read():
            break
        time.sleep(0.2)
    if proc.poll() is None:
        proc.kill()
        proc.wait()
    read = lambda p: open(p, encoding="utf-8", errors="replace").read() if os.path.exists(p) else ""
    return read(log), read(log + ".1.txt").replace("\r\n", "\n")


def section(report, title_pattern):
    """The text of the first section whose title line matches title_pattern (up to the next blank line)."""
    m = re.search(r"^(" + title_pattern + r")\n((?:.+\n?)*)", report, re.M)
    return m.group(2) if m else ""


def first_line(report, thread_title):
    """The address of the first call-stack line of a section (after its ">>" lines), or 0."""
    m = re.search(r"^([0-9a-f]{8}) ", section(report, thread_title), re.M)
    return int(m.group(1), 16) if m else 0


def check_raise(demo, report, mode, thread_title, routine, expected):
    failures = []
    regs = dict((n, int(v, 16)) for n, v in re.findall(r"^(e[a-z]{2}) = ([0-9a-f]{8})$",
                                                         section(report, r"cpu registers:"), re.M))
    for name, value in expected.items():
        if regs.get(name) != value:
            failures.append("%s: %s is %s, the worker loaded %08x" % (mode, name, "%08x" % regs[name] if name in regs
                                                                      else "missing", value))
    eip = regs.get("eip")
    if eip is None:
        return failures + ["%s: no eip in the register section" % mode]
    first = first_line(report, thread_title)
    if first != eip:
        failures.append("%s: the first call-stack line (%08x) is not at eip %08x:\n%s"
                        % (mode, first, eip, section(report, thread_title)))
    listing = section(report, r"disassembling:")
    mark = re.search(r"^([0-9a-f]{8}) +>", listing, re.M)
    if not mark or int(mark.group(1), 16) != eip:
        failures.append("%s: the disassembly's > mark (%s) is not at eip %08x:\n%s"
                        % (mode, mark.group(1) if mark else "none", eip, listing))
    instruction = demo.instruction_at(eip)
    if not re.match(r"call\s+[0-9a-f]+ <%s>" % re.escape(RAISE_ENTRY), instruction):
        failures.append("%s: objdump shows at eip %08x '%s', not a call of %s" % (mode, eip, instruction, RAISE_ENTRY))
    if not re.search(routine, demo.routine_at(eip)):
        failures.append("%s: nm places eip in %s, not %s" % (mode, demo.routine_at(eip), routine))
    print("%s: eip %08x: %s in %s; %s" % (mode, eip, instruction, demo.routine_at(eip),
                                          ", ".join("%s %08x" % (n, regs.get(n, 0)) for n in ("ebx", "esi", "edi"))))
    return failures


def check_av(demo, report, mode, routine_pattern, target):
    failures = []
    m = re.search(r"^exception message : (.*)$", report, re.M)
    message = m.group(1) if m else ""
    print("%s: %s" % (mode, message))
    form = re.match(r"Access violation at address \$([0-9a-f]+) in module '([^']+)'\. (Write|Read) of address "
                    r"\$([0-9a-f]+)\.?$", message)
    if not form:
        return ["%s: the message is not in the library's form: %r" % (mode, message)]
    address, module, kind, at = int(form.group(1), 16), form.group(2), form.group(3), int(form.group(4), 16)
    if module != os.path.basename(demo.exe):
        failures.append("%s: module %s, not %s" % (mode, module, os.path.basename(demo.exe)))
    if kind != "Write" or at != target:
        failures.append("%s: %s of $%x, the demo writes to $%x" % (mode, kind, at, target))
    instruction = demo.instruction_at(address)
    if not re.match(r"mov\s+(?:BYTE|WORD|DWORD) PTR (?:\[|ds:)", instruction):
        failures.append("%s: objdump shows at $%x '%s', not a store" % (mode, address, instruction))
    if not re.search(routine_pattern, demo.routine_at(address)):
        failures.append("%s: nm places $%x in %s" % (mode, address, demo.routine_at(address)))
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--tool-prefix", default="i686-w64-mingw32")
    args = ap.parse_args()
    demo = Demo(args.exe, args.tool_prefix)
    failures = []
    with tempfile.TemporaryDirectory() as work:
        reports = {}
        for mode in ("raise-registers", "raise-registers-nested", "av-window", "winmain-fault"):
            log, report = run_demo(args.wine_run, args.exe, mode, work, kill_after_report=mode == "winmain-fault")
            if not report:
                failures.append("%s: no report written; log:\n%s" % (mode, log))
            reports[mode] = report
    if reports["raise-registers"]:
        failures += check_raise(demo, reports["raise-registers"], "raise-registers", r"thread \$[0-9a-f]+:",
                                r"RaiseWithRegisters<1>", expected(demo, "EConvertError"))
    if reports["raise-registers-nested"]:
        nested = reports["raise-registers-nested"]
        # The registers are the earlier raise's; its section is the inner level's.
        failures += check_raise(demo, nested, "raise-registers-nested",
                                r"thread \$[0-9a-f]+, inner exception level 1:", r"RaiseWithRegisters<1>",
                                expected(demo, "ERangeError"))
        outer_at = first_line(nested, r"thread \$[0-9a-f]+:")
        if not re.search(r"RaiseWithRegisters<2>", demo.routine_at(outer_at)) or \
                not demo.instruction_at(outer_at).startswith("call"):
            failures.append("raise-registers-nested: the later raise's first line %08x is not its call" % outer_at)
    if reports["av-window"]:
        failures += check_av(demo, reports["av-window"], "av-window", r"TFaultForm::OnMessage", 0x2C)
    if reports["winmain-fault"]:
        failures += check_av(demo, reports["winmain-fault"], "winmain-fault", r"WinMain", 0)
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
