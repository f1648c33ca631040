#!/usr/bin/python3
"""The interception sites against objdump and nm.

In process (default): the test program dumps each site's bytes before arming, armed and after the shut-down;
objdump's disassembly of the same program must show the instruction form at each site with the unarmed bytes,
and the armed bytes must lead to the interceptor nm names.

Outside ("outside"): the sites are found here, in objdump's disassembly of each routine up to its first return,
and a driver program reads those routines in a running program with ReadProcessMemory at each of its steps.
Where a site is armed its bytes lead to the interceptor nm names (plus the load base), every other byte equals
objdump's (plus the load base where the module's relocations say so); unarmed, all of them do."""
import argparse
import os
import pefile
import re
import subprocess
import sys
import tempfile

# site name -> (instruction form in objdump's bytes at the instruction start, the interceptor's symbol)
EXPECTED = {
    "___wrap___cxa_throw operand": ("ff25", "zunRoadRaiseCell"),
    "Rt_HandleAnyException operand": ("8b15", "zunRoadExceptObjCell"),
    "Rt_HandleOnException operand": ("ff15", "zunRoadExceptObjCell"),
    "Rt_ShowException entry": ("", "InterceptSShowExcept"),
    "Rt_Halt call 2": ("e8", "InterceptWriteErrorMessage"),
    "Rt_Halt call 3": ("e8", "InterceptHalt0FinalizeUnits"),
    "Rt_InitUnits call 2": ("e8", "InitUnitsCrash"),
    "Rt_DoneUnits call 1": ("e8", "FinalizeUnitsCrash"),
    "Rt_SyncCheck call 2": ("e8", "InterceptSynchronize"),
    "___wrap___cxa_end_catch call 1": ("e8", "HandleHiddenException"),
}


# site name -> (routine, position: "entry", "operand" or the call's number before the first return, the callee or
# the runtime's cell at the site)
ROUTINES = {
    "___wrap___cxa_throw operand": ("__wrap___cxa_throw", "operand", "Rt_RaiseExceptProc"),
    "Rt_HandleAnyException operand": ("Rt_HandleAnyException", "operand", "Rt_ExceptObjProc"),
    "Rt_HandleOnException operand": ("Rt_HandleOnException", "operand", "Rt_ExceptObjProc"),
    "Rt_ShowException entry": ("Rt_ShowException", "entry", None),
    "Rt_Halt call 2": ("Rt_Halt", 2, "Rt_WriteErrorMessage"),
    "Rt_Halt call 3": ("Rt_Halt", 3, "Rt_FinalizeUnits"),
    "Rt_InitUnits call 2": ("Rt_InitUnits", 2, "Rt_FinalizeUnits"),
    "Rt_DoneUnits call 1": ("Rt_DoneUnits", 1, "Rt_FinalizeUnits"),
    "Rt_SyncCheck call 2": ("Rt_SyncCheck", 2, "Rt_AcquireExceptionObject"),
    "___wrap___cxa_end_catch call 1": ("__wrap___cxa_end_catch", 1, "Rt_DoneExcept"),
}
MAX_ROUTINE = 512  # bytes the library decodes per routine


def objdump_bytes(exe, prefix):
    """address -> instruction bytes (hex) for every instruction in .text."""
    out = subprocess.run([prefix + "-objdump", "-d", "--insn-width=16", exe],
                         capture_output=True, text=True, check=True).stdout
    insns = {}
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)", line)
        if m:
            insns[int(m.group(1), 16)] = m.group(2).replace(" ", "")
    return insns


def nm_symbols(exe, prefix):
    out = subprocess.run([prefix + "-nm", "-C", exe], capture_output=True, text=True, check=True).stdout
    syms = {}
    for line in out.splitlines():
        m = re.match(r"([0-9a-f]{8}) \S (.*)", line)
        if m:
            syms.setdefault(int(m.group(1), 16), []).append(m.group(2))
    return syms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--tool-prefix", default="i686-w64-mingw32")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        dump = os.path.join(work, "sites.txt")
        env = dict(os.environ, ZUN_SITES_OUT="Z:" + dump.replace("/", "\\"))
        env["WINEDEBUG"] = "-all"
        subprocess.run([args.wine_run, args.exe, "--gtest_filter=SiteDump.*"], env=env, check=True,
                       timeout=120, stdout=subprocess.DEVNULL)
        lines = open(dump).read().splitlines()
    insns = objdump_bytes(args.exe, args.tool_prefix)
    syms = nm_symbols(args.exe, args.tool_prefix)
    failures = []
    seen = set()
    for line in lines:
        name, kind, addr, target, before, armed, after = line.split("|")
        seen.add(name)
        addr, target = int(addr, 16), int(target, 16)
        form, interceptor = EXPECTED[name]
        start = addr - len(form) // 2
        if start not in insns:
            failures.append(f"{name}: no instruction starts at {start:#x}")
            continue
        code, at = "", start
        while len(code) < len(form) + len(before) and at in insns:  # an entry spans several instructions
            code += insns[at]
            at += len(insns[at]) // 2
        if not code.startswith(form + before):
            failures.append(f"{name}: objdump {code} does not begin with {form}+{before}")
        if after != before:
            failures.append(f"{name}: after the shut-down {after}, before {before}")
        value = int.from_bytes(bytes.fromhex(armed[-8:]), "little")
        lead = value if kind == "2" else (addr + len(armed) // 2 + value) & 0xFFFFFFFF
        if lead != target or not any(interceptor in s for s in syms.get(lead, [])):
            failures.append(f"{name}: armed bytes lead to {lead:#x} {syms.get(lead)}, not {interceptor}")
    missing = set(EXPECTED) - seen
    if missing:
        failures.append(f"sites not dumped: {sorted(missing)}")
    for f in failures:
        print("FAIL", f)
    print(f"{len(lines)} sites checked, {len(failures)} failures")
    return 1 if failures else 0


class Module:
    """One module's routines with their sites as objdump and nm show them, and its relocations (pefile)."""

    def __init__(self, path, prefix):
        self.path = path
        self.name = os.path.basename(path)
        self.insns = objdump_bytes(path, prefix)
        self.syms = nm_symbols(path, prefix)
        self.addr = {}
        for a, names in self.syms.items():
            for n in names:
                self.addr.setdefault(n, a)
        pe = pefile.PE(path)
        self.image_base = pe.OPTIONAL_HEADER.ImageBase
        self.relocs = {e.rva for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", []) for e in block.entries
                       if e.type == pefile.RELOCATION_TYPE["IMAGE_REL_BASED_HIGHLOW"]}
        self.routines = {}  # routine -> (start, bytes)
        self.sites = []     # (site name, routine, patched address, size, kind, interceptor)
        for name, (routine, pos, ref) in ROUTINES.items():
            start = self.addr[routine]
            code = self.routine(routine, start)
            form, interceptor = EXPECTED[name]
            self.sites.append((name, routine) + self.find(name, start, code, pos, ref, form) + (interceptor,))

    def routine(self, routine, start):
        """Instructions from the routine's start to its first return, as the library decodes it, or to the next
        symbol (a routine ending in a jump)."""
        code, at = [], start
        end = min([a for a in self.syms if a > start] + [start + MAX_ROUTINE])
        while at in self.insns and at < end:
            code.append((at, self.insns[at]))
            at += len(self.insns[at]) // 2
            if code[-1][1].startswith("c3"):
                break
        self.routines[routine] = (start, bytes.fromhex("".join(h for _, h in code)))
        return code

    def find(self, name, start, code, pos, ref, form):
        if pos == "entry":
            return start, 5, "entry"
        if pos == "operand":
            cell = self.addr[ref]
            for a, h in code:
                if h.startswith(form) and len(h) == 12 and int.from_bytes(bytes.fromhex(h[4:]), "little") == cell:
                    return a + 2, 4, "operand"
            raise SystemExit(f"{self.name}: {name}: no {form} operand on {ref} in objdump")
        calls = [(a, h) for a, h in code if h.startswith("e8") and len(h) == 10]
        if len(calls) < pos:
            raise SystemExit(f"{self.name}: {name}: objdump shows {len(calls)} calls")
        a, h = calls[pos - 1]
        callee = (a + 5 + int.from_bytes(bytes.fromhex(h[2:]), "little")) & 0xFFFFFFFF
        if callee != self.addr[ref]:
            raise SystemExit(f"{self.name}: {name}: call {pos} leads to {callee:#x}, not {ref}")
        return a + 1, 4, "call"

    def expected(self, routine, base):
        """The routine's bytes as loaded at `base`: objdump's, with the relocated words moved by the load delta."""
        start, code = self.routines[routine]
        delta = base - self.image_base
        out = bytearray(code)
        for i in range(len(out) - 3):
            if start + i - self.image_base in self.relocs:
                v = (int.from_bytes(out[i:i + 4], "little") + delta) & 0xFFFFFFFF
                out[i:i + 4] = v.to_bytes(4, "little")
        return bytes(out)

    def ranges(self):
        return [f"{self.name}|{r}|{start - self.image_base:x}|{len(code)}" for r, (start, code) in
                self.routines.items()]

    def check(self, base, read, armed):
        """Failures of the routines read at `base` (routine -> bytes), armed or all as objdump shows them."""
        failures = []
        delta = base - self.image_base
        patched = {}
        for name, routine, at, size, kind, interceptor in self.sites:
            start = self.routines[routine][0]
            data = read[routine]
            off = at - start
            if not armed:
                continue
            value = int.from_bytes(data[off + (1 if kind == "entry" else 0):][:4], "little")
            if kind == "entry" and data[off] != 0xE9:
                failures.append(f"{self.name}: {name}: armed entry starts {data[off]:02x}, not e9")
            lead = value if kind == "operand" else (base + at - self.image_base + size + value) & 0xFFFFFFFF
            lead = (lead - delta) & 0xFFFFFFFF  # as nm numbers it
            if not any(interceptor in s for s in self.syms.get(lead, [])):
                failures.append(f"{self.name}: {name}: leads to {lead:#x} {self.syms.get(lead)}, not {interceptor}")
            patched.setdefault(routine, set()).update(range(off, off + size))
        for routine, data in read.items():
            want = self.expected(routine, base)
            skip = patched.get(routine, set())
            bad = [i for i in range(len(want)) if i not in skip and data[i] != want[i]]
            if bad:
                failures.append(f"{self.name}: {routine}: {len(bad)} bytes differ from objdump from offset {bad[0]}"
                                f" ({'armed' if armed else 'unarmed'})")
        return failures


def run_reader(args, modules, program, extra, work):
    """Runs the driver over `program`; {step: {module: (base, {routine: bytes}) or None}} and the exit code."""
    ranges = os.path.join(work, "ranges.txt")
    out = os.path.join(work, "read.txt")
    with open(ranges, "w") as f:
        f.write("\n".join(r for m in modules for r in m.ranges()) + "\n")
    win = lambda p: "Z:" + os.path.abspath(p).replace("/", "\\")
    env = dict(os.environ, WINEDEBUG="-all")
    subprocess.run([args.wine_run, args.reader, win(ranges), win(out), win(program)] + extra, env=env, check=True,
                   timeout=240, stdout=subprocess.DEVNULL)
    steps, code = {}, None
    for line in open(out).read().splitlines():
        parts = line.split("|")
        if parts[0] == "exit":
            code = int(parts[1])
            continue
        step, module, routine, base, data = int(parts[0]), parts[1], parts[2], int(parts[3], 16), parts[4]
        entry = steps.setdefault(step, {}).setdefault(module, (base, {}))
        if data == "-":
            steps[step][module] = None
        elif data == "!":
            raise SystemExit(f"step {step}: {module} {routine} could not be read")
        elif entry is not None:
            entry[1][routine] = bytes.fromhex(data)
    return steps, code


def outside(argv):
    ap = argparse.ArgumentParser(prog="check_sites.py outside")
    ap.add_argument("--reader", required=True)
    ap.add_argument("--demo", required=True)
    ap.add_argument("--demo-off", required=True)
    ap.add_argument("--copy", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--tool-prefix", default="i686-w64-mingw32")
    args = ap.parse_args(argv)
    demo, off, copy = (Module(p, args.tool_prefix) for p in (args.demo, args.demo_off, args.copy))
    # program, its arguments, modules read, and per step what each module must show (True armed, False as
    # objdump, None not loaded)
    runs = [
        ("Enabled", demo, [], [demo], [("started", {demo: True}), ("closed", {demo: False})]),
        ("Enabled off", off, [], [off], [("started", {off: False}), ("closed", {off: False})]),
        ("second copy", demo, ["--load-copy", f"{copy.image_base:x}"], [demo, copy],
         [("started", {demo: True, copy: None}), ("loaded", {demo: True, copy: True}),
          ("freed", {demo: True, copy: None}), ("closed", {demo: False, copy: None})]),
        # The program ends with the copy loaded: the program's copy shuts down first, the DLL's at the process end.
        ("second copy kept", demo, ["--keep-copy", f"{copy.image_base:x}"], [demo, copy],
         [("started", {demo: True, copy: None}), ("loaded", {demo: True, copy: True}),
          ("closed", {demo: False, copy: True})]),
    ]
    failures = []
    for title, program, extra, modules, expect in runs:
        with tempfile.TemporaryDirectory() as work:
            steps, code = run_reader(args, modules, program.path, extra, work)
        if code != 0:
            failures.append(f"{title}: exit code {code}")
        if sorted(steps) != list(range(len(expect))):
            failures.append(f"{title}: steps {sorted(steps)}, expected {[n for n, _ in expect]}")
            continue
        first = None
        for step, (label, want) in enumerate(expect):
            for m, armed in want.items():
                got = steps[step].get(m.name)
                where = f"{title}, {label}"
                if armed is None:
                    if got is not None:
                        failures.append(f"{where}: {m.name} is loaded")
                    continue
                if got is None:
                    failures.append(f"{where}: {m.name} is not loaded")
                    continue
                failures += [f"{where}: {f}" for f in m.check(got[0], got[1], armed)]
                if m is copy and got[0] == m.image_base:
                    failures.append(f"{where}: the copy was not moved off its preferred base")
                if m is program and armed:
                    # The program's bytes stay as its own copy armed them while the second copy comes and goes.
                    if first is None:
                        first = got
                    elif got != first:
                        failures.append(f"{where}: the program's bytes changed")
        print(f"{title}: {len(expect)} steps read, exit code {code}")
    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(outside(sys.argv[2:]) if sys.argv[1:2] == ["outside"] else main())
