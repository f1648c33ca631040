#!/usr/bin/env python3
"""The interception sites against objdump and nm: the test program dumps each site's bytes before arming,
armed and after the shut-down; objdump's disassembly of the same program must show the instruction form
at each site with the unarmed bytes, and the armed bytes must lead to the interceptor nm names."""
import argparse
import os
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


def objdump_bytes(exe, prefix):
    """address -> instruction bytes (hex) for every instruction in .text."""
    out = subprocess.run([prefix + "-objdump", "-d", exe],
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


if __name__ == "__main__":
    sys.exit(main())
