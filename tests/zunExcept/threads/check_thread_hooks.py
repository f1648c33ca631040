#!/usr/bin/env python3
"""The thread hooks' patched places against the files: the call inside the system's CreateThread against objdump
of Wine's kernelbase.dll (the loaded image is that file: same time stamp), a thread class's virtual slot and the
import cells against the test program's file (pefile, nm), each while armed and after the shut-down; and the
creator address of each kind of thread against addr2line -f."""
import argparse
import glob
import os
import re
import subprocess
import sys
import tempfile

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "road"))
from check_sites import nm_symbols, objdump_bytes  # noqa: E402

# kind -> the routine addr2line must name for its creator address (None: any routine of the program)
CREATORS = {
    "CreateThread": "CreateWithCreateThread",
    "Rt_BeginThread": "CreateWithBeginThread",
    "TThread": "CreateThreadObject",
    "_beginthreadex": None,
}


def wine_dll(name):
    """The installed Wine builtin of the 32-bit line."""
    try:
        files = subprocess.run(["dpkg", "-L", "libwine:i386", "wine32:i386"], capture_output=True,
                               text=True).stdout.split()
    except OSError:
        files = []
    found = [f for f in files if f.lower().endswith("/i386-windows/" + name)]
    found += glob.glob("/usr/lib/i386-linux-gnu/wine/i386-windows/" + name)
    return found[0] if found else None


def named(syms, address, text):
    return any(text in s for s in syms.get(address, []))


def le32(hexbytes, offset):
    return int.from_bytes(bytes.fromhex(hexbytes[offset * 2:offset * 2 + 8]), "little")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--tool-prefix", default="i686-w64-mingw32")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as work:
        dump = os.path.join(work, "hooks.txt")
        creators = os.path.join(work, "creators.txt")
        env = dict(os.environ, WINEDEBUG="-all", ZUN_THREAD_HOOKS_OUT="Z:" + dump.replace("/", "\\"),
                   ZUN_CREATORS_OUT="Z:" + creators.replace("/", "\\"))
        subprocess.run([args.wine_run, args.exe, "--gtest_filter=HookBytes.*:ThreadKinds.EachKind*"], env=env,
                       check=True, timeout=120, stdout=subprocess.DEVNULL)
        lines = [line.split("|") for line in open(dump).read().splitlines()]
        kinds = [line.split("|") for line in open(creators).read().splitlines()]
    failures = []
    modules = {f[1]: (int(f[2], 16), int(f[3], 16)) for f in lines if f[0] == "module"}
    exe = pefile.PE(args.exe)
    shift = modules["exe"][0] - exe.OPTIONAL_HEADER.ImageBase
    syms = {addr + shift: names for addr, names in nm_symbols(args.exe, args.tool_prefix).items()}

    # The call inside kernelbase's CreateThread.
    kb_path = wine_dll("kernelbase.dll")
    if not kb_path:
        failures.append("Wine's kernelbase.dll is not installed")
    else:
        kb = pefile.PE(kb_path, fast_load=True)
        base, stamp = modules["kernelbase.dll"]
        if kb.FILE_HEADER.TimeDateStamp != stamp:
            failures.append(f"the loaded kernelbase is not {kb_path}")
        kb_shift = base - kb.OPTIONAL_HEADER.ImageBase
        insns = objdump_bytes(kb_path, args.tool_prefix)
        kb_exports = {e.name.decode(): kb.OPTIONAL_HEADER.ImageBase + e.address
                      for e in pefile.PE(kb_path).DIRECTORY_ENTRY_EXPORT.symbols if e.name}
        for f in (f for f in lines if f[0] == "call"):
            at, armed, after = int(f[1], 16), f[2], f[3]
            file_at = at - kb_shift
            original = insns.get(file_at)
            if not original or not original.startswith("e8"):
                failures.append(f"call: objdump shows {original} at {file_at:#x}, not a call")
                continue
            callee = (file_at + 5 + le32(original, 1)) & 0xFFFFFFFF
            if callee != kb_exports.get("CreateRemoteThreadEx"):
                failures.append(f"call: the original call leads to {callee:#x}, not CreateRemoteThreadEx")
            start = kb_exports["CreateThread"]
            if not start <= file_at < start + 0x100:
                failures.append(f"call: {file_at:#x} is not inside CreateThread at {start:#x}")
            if after != original:
                failures.append(f"call: after the shut-down {after}, the file has {original}")
            lead = (at + 5 + le32(armed, 1)) & 0xFFFFFFFF
            if armed[:2] != "e8" or not named(syms, lead, "HookedCreateRemoteThreadEx("):
                failures.append(f"call: armed {armed} leads to {lead:#x} {syms.get(lead)}")

    # The class's slot: the file's vtable entry, and the interceptor while armed.
    vtables = {name: addr for addr, names in syms.items() for name in names if name.startswith("vtable for ")}
    for f in (f for f in lines if f[0] == "slot"):
        cls, slot, armed, stub, after = f[1], int(f[2], 16), int(f[3], 16), f[4], int(f[5], 16)
        if vtables.get("vtable for " + cls, -1) + 8 + 8 != slot:  # past offset-to-top and type info: slot 2
            failures.append(f"slot: {slot:#x} is not slot 2 of the vtable for {cls}")
        in_file = exe.get_dword_at_rva(slot - modules["exe"][0])
        if after != in_file + shift or not named(syms, after, "TThread::ThreadExecute()"):
            failures.append(f"slot: after the shut-down {after:#x}, the file has {in_file:#x} ({syms.get(after)})")
        if armed == after or stub[:2] != "ba" or stub[10:12] != "b8" or stub[20:] != "ffe0":
            failures.append(f"slot: armed {armed:#x} holds {stub}, not the interceptor")
        if le32(stub, 1) != in_file + shift or not named(syms, le32(stub, 6), "HookedTThreadExecute"):
            failures.append(f"slot: the interceptor {stub} does not pass on to execute and the frame")

    # The import cells: the file's entries of kernel32, and the hooks while armed.
    k32_path = wine_dll("kernel32.dll")
    k32 = pefile.PE(k32_path) if k32_path else None
    k32_exports = {e.name.decode(): e.address for e in k32.DIRECTORY_ENTRY_EXPORT.symbols if e.name} if k32 else {}
    cells = {imp.name.decode(): imp.address + shift for entry in exe.DIRECTORY_ENTRY_IMPORT
             if entry.dll.decode().lower() == "kernel32.dll" for imp in entry.imports if imp.name}
    hooks = {"CreateThread": "HookedCreateThread(", "QueueUserWorkItem": "HookedQueueUserWorkItem("}
    for f in (f for f in lines if f[0] == "iat"):
        api, cell, armed, after = f[1], int(f[2], 16), int(f[3], 16), int(f[4], 16)
        if cells.get(api) != cell:
            failures.append(f"iat {api}: {cell:#x} is not the file's entry {cells.get(api)}")
        if k32 and after != modules["kernel32.dll"][0] + k32_exports.get(api, -1):
            failures.append(f"iat {api}: after the shut-down {after:#x}, not kernel32's export")
        if not named(syms, armed, hooks[api]):
            failures.append(f"iat {api}: armed {armed:#x} {syms.get(armed)}, not {hooks[api]}")
    if not any(f[0] == "iat" for f in lines) or not any(f[0] == "call" for f in lines):
        failures.append("the dump is incomplete")

    # Creators against addr2line.
    for kind, address in kinds:
        # With -i the routines an address was inlined into follow; the last is the one that was called.
        out = subprocess.run([args.tool_prefix + "-addr2line", "-f", "-i", "-e", args.exe,
                              f"{int(address, 16) - shift:#x}"], capture_output=True, text=True).stdout.split("\n")
        names = out[0:-1:2]
        routine = names[-1] if names else ""
        want = CREATORS.get(kind)
        print(f"creator of {kind}: {names}")
        if want and want not in routine:
            failures.append(f"creator of {kind}: addr2line names {routine!r}, not {want}")
        if not want and (routine in ("", "??") or not named_in_module(syms, int(address, 16))):
            failures.append(f"creator of {kind}: {address} ({routine!r}) is not in the program")
    if len(kinds) != len(CREATORS):
        failures.append(f"creators dumped: {[k for k, _ in kinds]}")
    for f in failures:
        print("FAIL", f)
    print(f"{len(lines)} places and {len(kinds)} creators checked, {len(failures)} failures")
    return 1 if failures else 0


def named_in_module(syms, address):
    """Whether some symbol of the program lies at or below the address within 64 KB."""
    return any(address - 0x10000 < a <= address for a in syms)


if __name__ == "__main__":
    sys.exit(main())
