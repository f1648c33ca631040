#!/usr/bin/python3
"""The walker's call stacks of the demo program against outside peers.

- every line of our own code names the routine and line that addr2line -f -C -i and nm -C give;
- folded recursion, the raise site kept by a rethrow, user32's frames between the window procedure and its sender;
- the checksums recomputed from the shown lines (UpdateCrc32(c, d) = ~crc32(d, ~c));
- the addresses against winedbg: "bt all" of the held program, and the "--auto" backtrace of the same fault on a
  thread where nothing catches it: our line lies inside the call that ends at winedbg's return address;
- the same call stacks with Windows 98 selected for a copy of the program.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time
import zlib

FAILURES = []


def fail(message):
    FAILURES.append(message)
    print("FAIL: " + message)


def update_crc32(crc, data):
    return ~zlib.crc32(data, ~crc & 0xFFFFFFFF) & 0xFFFFFFFF


def parse_walks(text):
    """Scenario name -> {'text': [...], 'items': [dict], 'crc': (c1, c2)}."""
    walks = {}
    current = None
    for line in text.splitlines():
        line = line.rstrip("\r")
        if line.startswith("BEGIN "):
            current = {"text": [], "items": [], "crc": None}
            walks[line[6:]] = current
        elif line.startswith("END "):
            current = None
        elif current is None:
            continue
        elif line.startswith("ITEM "):
            addr, rel, module, unit, ln, rel_line, func = line[5:].split("|", 6)
            current["items"].append({"addr": int(addr, 16), "rel": int(rel), "module": module, "unit": unit,
                                     "line": int(ln), "relLine": int(rel_line), "func": func})
        elif line.startswith("CRC "):
            a, b = line[4:].split()
            current["crc"] = (int(a, 16), int(b, 16))
        else:
            current["text"].append(line)
    return walks


def recompute_crc(items):
    crc1 = crc2 = None
    for i in items:
        if i["rel"] and i["module"] and i["func"]:
            v = i["rel"]
            v = update_crc32(v, i["module"].lower().encode("utf-16-le"))
            if i["unit"]:
                v = update_crc32(v, i["unit"].lower().encode("utf-16-le"))
            v = update_crc32(v, i["func"].lower().encode("utf-16-le"))
        else:
            v = i["addr"]
        if crc1 is None:
            crc1 = crc2 = v
        else:
            crc2 = update_crc32(crc2, v.to_bytes(4, "little"))
    return crc1, crc2


class Symbols:
    def __init__(self, exe, prefix):
        self.exe = exe
        self.prefix = prefix
        self.starts = {}
        out = subprocess.run([prefix + "-nm", "-C", exe], capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            m = re.match(r"([0-9a-f]{8}) [tTwW] (.*)$", line)
            if m:
                self.starts.setdefault(int(m.group(1), 16), set()).add(m.group(2))

    def addr2line(self, addresses):
        """address -> list of (function, file, line), innermost inline level first."""
        if not addresses:
            return {}
        args = [self.prefix + "-addr2line", "-f", "-C", "-i", "-a", "-e", self.exe] + ["%x" % a for a in addresses]
        out = subprocess.run(args, capture_output=True, text=True, check=True).stdout.splitlines()
        result, current = {}, None
        i = 0
        while i < len(out):
            if out[i].startswith("0x"):
                current = int(out[i], 16)
                result[current] = []
                i += 1
                continue
            func, where = out[i], out[i + 1] if i + 1 < len(out) else "??:0"
            file, _, line = where.rpartition(":")
            line = re.match(r"\d*", line).group(0)
            result[current].append((func, file, int(line) if line else 0))
            i += 2
        return result


def check_own_lines(walks, syms, exe_name):
    own = [(name, i) for name, w in walks.items() for i in w["items"] if i["module"].lower() == exe_name.lower()]
    lookup = syms.addr2line(sorted({i["addr"] for _, i in own}))
    checked = 0
    for name, i in own:
        where = "%s %08x" % (name, i["addr"])
        if not i["func"]:
            fail("%s: our own line without a routine name" % where)
            continue
        start = i["addr"] - i["rel"]
        names = syms.starts.get(start, set())
        if i["func"] not in names:
            fail("%s: routine %r, nm has %r at %08x" % (where, i["func"], sorted(names), start))
        chain = lookup.get(i["addr"], [])
        if not chain:
            fail("%s: addr2line knows nothing" % where)
            continue
        if base_name(i["func"]) not in [base_name(c[0]) for c in chain]:
            fail("%s: routine %r not in addr2line's %r" % (where, i["func"], [c[0] for c in chain]))
        line = i["line"] if i["line"] > 0 else i["relLine"]
        if line != chain[0][2]:
            fail("%s: line %d, addr2line %d (%s)" % (where, line, chain[0][2], chain[0][1]))
        if i["unit"] and os.path.basename(chain[0][1]).lower() not in (i["unit"].lower(),
                                                                        os.path.basename(i["unit"]).lower()):
            if not chain[0][1].lower().endswith(i["unit"].lower().replace("\\", "/")):
                fail("%s: unit %r, addr2line file %r" % (where, i["unit"], chain[0][1]))
        checked += 1
    print("own lines checked against nm and addr2line: %d" % checked)


def base_name(name):
    """The routine's identifier: no namespace, parameter list, clone or stdcall suffix, leading underscores."""
    name = name.replace("(anonymous namespace)::", "")
    name = re.sub(r"\s*\[clone [^]]*\]", "", name)
    name = re.sub(r"@\d+$", "", name)
    depth, cut = 0, len(name)
    for k, ch in enumerate(name):
        if ch == "(" and depth == 0:
            cut = k
            break
        depth += ch == "<"
        depth -= ch == ">"
    name = name[:cut].split("::")[-1]
    return name.lstrip("_")


def names(walk):
    return [i["func"] for i in walk["items"]]


def check_shapes(walks):
    rec = walks.get("recursion")
    if not rec:
        fail("no recursion walk")
    else:
        n = names(rec)
        a = [f for f in n if re.match(r"(\(anonymous namespace\)::)?RecA\(int\)", f)]
        b = [f for f in n if re.match(r"(\(anonymous namespace\)::)?RecB\(int\)", f)]
        addrs = [i["addr"] for i in rec["items"]]
        if len(a) != 2 or len(b) != 1 or len(set(addrs)) != len(addrs):
            fail("recursion not folded to one block: %r" % n)
        if not n or "WalkHereAndPrint" not in n[0]:
            fail("recursion: the walk's own call first, got %r" % n[:1])
    rethrow = walks.get("rethrow")
    if not rethrow or not rethrow["items"] or "ThrowToRethrow" not in rethrow["items"][0]["func"]:
        fail("rethrow: the original raise site first, got %r" % (names(rethrow)[:2] if rethrow else None))
    window = walks.get("window")
    if window:
        n = names(window)
        mods = [i["module"].lower() for i in window["items"]]
        want = ["ThrowInWindow", "DemoWndProc", "SendToWindow"]
        pos = [next((k for k, f in enumerate(n) if w in f), -1) for w in want]
        if -1 in pos or pos != sorted(pos):
            fail("window: expected %r in order, got %r" % (want, n))
        elif "user32.dll" not in mods[pos[1] + 1:pos[2]]:
            fail("window: no user32 frame between the window procedure and its sender: %r" % mods)
    else:
        fail("no window walk")
    fault = walks.get("fault")
    if fault:
        n = names(fault)
        if fault["items"][0]["module"].lower() != "ntdll.dll":
            fail("fault: the faulting line in ntdll first, got %r" % fault["items"][0])
        want = ["FaultInSystem", "FaultChain", "CatchFault"]
        pos = [next((k for k, f in enumerate(n) if w in f), -1) for w in want]
        if -1 in pos or pos != sorted(pos):
            fail("fault: expected %r in order, got %r" % (want, n))
    else:
        fail("no fault walk")
    for worker, park in (("workerA", "ParkA"), ("workerB", "ParkB"), ("workerC", "ParkC")):
        w = next((v for k, v in walks.items() if k.startswith(worker + " ")), None)
        n = names(w) if w else []
        if not any(park in f for f in n) or not any("Worker" + worker[-1] in f for f in n):
            fail("%s: %s and its thread routine expected, got %r" % (worker, park, n))


def check_crcs(walks):
    for name, w in walks.items():
        if w["crc"] is None:
            continue
        if recompute_crc(w["items"]) != w["crc"]:
            fail("%s: checksums %08x %08x, recomputed %r" % ((name,) + w["crc"] + (recompute_crc(w["items"]),)))


def frames_of(text):
    """winedbg backtraces: thread id -> [addresses], frame 0 first."""
    threads, current = {}, None
    for line in text.splitlines():
        m = re.match(r"Backtracing for thread ([0-9a-f]+) in process", line)
        if m:
            current = threads.setdefault(int(m.group(1), 16), [])
            continue
        if line.startswith("Backtrace:") and current is None:
            current = threads.setdefault(0, [])
            continue
        m = re.match(r"\s*(=>)?\s*(\d+) 0x([0-9a-f]+)", line)
        if m and current is not None and int(m.group(2)) == len(current):
            current.append(int(m.group(3), 16))
    return threads


def agree(ours, theirs, what):
    """Our top line equals winedbg's frame 0; every further line of ours lies in a call ending at one of theirs."""
    if not ours or not theirs:
        fail("%s: nothing to compare (%d ours, %d winedbg)" % (what, len(ours), len(theirs)))
        return
    if ours[0]["addr"] != theirs[0]:
        fail("%s: top %08x, winedbg %08x" % (what, ours[0]["addr"], theirs[0]))
    matched = 0
    for i in ours[1:]:
        if any(0 < r - i["addr"] <= 7 for r in theirs[1:]):
            matched += 1
        elif i["module"].lower() in ("stackdemo.exe",) or "Park" in i["func"] or "Fault" in i["func"]:
            fail("%s: our %08x %s is inside no call ending at winedbg's frames %s" %
                 (what, i["addr"], i["func"], " ".join("%08x" % r for r in theirs)))
    print("%s: %d of %d lines inside winedbg's calls" % (what, matched, len(ours) - 1))


def run(wine_run, args, env, timeout=120):
    return subprocess.run([wine_run] + args, capture_output=True, text=True, errors="replace", env=env,
                          timeout=timeout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--demo", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--tool-prefix", default="i686-w64-mingw32")
    ap.add_argument("--work", required=True)
    ap.add_argument("--skip-names", action="store_true", help="no symbol data: skip the naming checks")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    env = dict(os.environ)
    exe_name = os.path.basename(args.demo)

    first = run(args.wine_run, [args.demo, "walk"], env)
    open(os.path.join(args.work, "walk.txt"), "w").write(first.stdout)
    walks = parse_walks(first.stdout)
    if first.returncode != 0 or not walks:
        fail("walk run: exit %d, %d walks\n%s" % (first.returncode, len(walks), first.stderr[-2000:]))
        return 1
    check_crcs(walks)
    if not args.skip_names:
        check_own_lines(walks, Symbols(args.demo, args.tool_prefix), exe_name)
        check_shapes(walks)

    # winedbg on the held program: its workers' stacks.
    held = subprocess.Popen([args.wine_run, args.demo, "hold", "0", "60000"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True, env=env)
    out, pid = [], None
    deadline = time.time() + 60
    while time.time() < deadline:
        line = held.stdout.readline()
        if not line:
            break
        out.append(line)
        if line.startswith("READY "):
            pid = int(line.split()[1])
            break
    if pid is None:
        fail("hold: the program never got ready")
    else:
        bt = run(args.wine_run, ["winedbg", "--command", "bt all", str(pid)], env, timeout=120).stdout
        open(os.path.join(args.work, "winedbg-bt.txt"), "w").write(bt)
        theirs = frames_of(bt)
        held_walks = parse_walks("".join(out))
        for name, w in held_walks.items():
            tid = int(name.split()[1])
            agree(w["items"], theirs.get(tid, []), "held %s" % name)
    held.kill()
    held.wait()

    # The same fault where nothing catches it: the system's debugger reports it.
    run(args.wine_run, ["reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t", "REG_DWORD",
                        "/d", "0", "/f"], env)
    crash = run(args.wine_run, [args.demo, "crash"], env, timeout=180)
    text = crash.stdout + crash.stderr
    open(os.path.join(args.work, "winedbg-auto.txt"), "w").write(text)
    auto = frames_of(text)
    if not auto:
        fail("crash: no backtrace from winedbg --auto")
    else:
        theirs = max(auto.values(), key=len)
        fault = walks.get("fault", {"items": []})["items"]
        # Up to FaultChain: below it the two runs reach the fault from different callers.
        cut = next((k for k, i in enumerate(fault) if "FaultChain" in i["func"]), 3)
        agree(fault[:cut + 1], theirs, "fault")

    # Windows 98 selected for a copy of the program: the same call stacks.
    copy = os.path.join(os.path.dirname(args.demo), "StackDemo98.exe")
    shutil.copyfile(args.demo, copy)
    run(args.wine_run, ["reg", "add", "HKCU\\Software\\Wine\\AppDefaults\\StackDemo98.exe", "/v", "Version", "/d",
                        "win98", "/f"], env)
    r98 = run(args.wine_run, [copy, "walk"], env)
    open(os.path.join(args.work, "walk98.txt"), "w").write(r98.stdout)
    walks98 = parse_walks(r98.stdout)
    if "SYSTEM 9x" not in r98.stdout or "SYSTEM nt" not in first.stdout:
        fail("Windows 98: the copy did not run on the 9x paths")

    def comparable(ws):
        result = {}
        for name, w in ws.items():
            key = name.split()[0]
            result[key] = [(i["addr"], i["rel"], i["module"].lower().replace("stackdemo98.exe", "stackdemo.exe"),
                            i["unit"], i["line"], i["relLine"], i["func"]) for i in w["items"]]
        return result

    a, b = comparable(walks), comparable(walks98)
    for key in sorted(set(a) | set(b)):
        if a.get(key) != b.get(key):
            fail("Windows 98: %s differs\n  %r\n  %r" % (key, a.get(key), b.get(key)))
    print("%d checks failed" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
