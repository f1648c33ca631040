#!/usr/bin/python3
"""The plug-ins on the 9x paths: a copy of PluginsTool with Windows 98 selected must report the 9x family and still
list itself among the processes (tool-help snapshot) and the modules (ANSI module names); the hardware list is empty
there (Wine has no dynamic-data key). The NT run of the original is the comparison."""
import argparse
import os
import shutil
import subprocess
import sys


def run(wine_run, exe):
    out = subprocess.run([wine_run, exe], capture_output=True, timeout=120).stdout
    return out.decode("utf-8", "replace").replace("\r", "")


def part(text, name):
    block = text.split("[%s]\n" % name, 1)[1]
    return [l.rstrip("\r") for l in block.split("\n[", 1)[0].splitlines() if l.strip()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--wine-run", required=True)
    args = ap.parse_args()
    fails = []
    copy = os.path.join(os.path.dirname(args.tool), "PluginsTool98.exe")
    shutil.copyfile(args.tool, copy)
    subprocess.run([args.wine_run, "reg", "add", "HKCU\\Software\\Wine\\AppDefaults\\PluginsTool98.exe", "/v",
                    "Version", "/d", "win98", "/f"], capture_output=True, timeout=120)
    nt, w98 = run(args.wine_run, args.tool), run(args.wine_run, copy)
    if "SYSTEM nt" not in nt or "SYSTEM 9x" not in w98:
        fails.append("families: %r / %r" % (nt[:20], w98[:20]))
    for text, exe in ((nt, "PluginsTool.exe"), (w98, "PluginsTool98.exe")):
        pid = text.split("PID ", 1)[1].split()[0] if "PID " in text else "?"
        procs = part(text, "processes")
        if not any(l.split()[0].lstrip("0") == pid.lstrip("0") and exe.lower() in l.lower() for l in procs):
            fails.append("%s not in its process list: %r" % (exe, procs))
        mods = part(text, "modules")
        if not any(l.startswith("00400000 ") and exe.lower() in l.lower() for l in mods):
            fails.append("%s not in its module list: %r" % (exe, mods[:3]))
    if part(w98, "hardware"):
        fails.append("9x hardware list without a dynamic-data key: %r" % part(w98, "hardware"))
    for f in fails:
        print("FAIL:", f)
    print("%d failures" % len(fails))
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
