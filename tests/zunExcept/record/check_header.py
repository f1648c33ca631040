#!/usr/bin/python3
"""Checks the report header of a real process against what the system says from outside.

RecordTool.exe "parent <dir>" starts "child <dir>" with CreateProcess and writes the child's Windows process
id, executable and command line to pid.txt; the child writes its header (header.txt), figures found with other
Windows calls than the header's (facts.txt) and the header of a second record made after committing 8 MiB and
reserving 16 MiB more (header2.txt).

Sources of the expected values:
  date/time          the clock of this script before and after the run (local time, as Wine uses it)
  computer/user name the host name and the user of this process (Wine takes both from the host)
  operating system   the Wine prefix's registry (system.reg: product, service pack, build number)
  up times           /proc/uptime; the wall time of the whole run
  processors         /proc/cpuinfo (model name) and the number of online processors
  physical memory    /proc/meminfo
  free disk space    os.statvfs (f_bavail) of the folders the prefix maps C: and Z: to
  display mode       xdpyinfo on $DISPLAY, else $ZUN_XVFB_SCREEN, else the -screen argument of run-tests.sh
  process id etc.    pid.txt, written by the parent from CreateProcess
  allocated memory   the difference between the two headers against the memory the child committed
  largest free block the child's VirtualAlloc probe (largest reservable block) and GlobalMemoryStatusEx
  exec. date/time    the mtime of the executable
  compiled with      the compiler's __VERSION__ and the linker version in the executable's PE header
"""
import argparse
import datetime
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import pwd

# Header field names in their order; alternatives share a slot.
ORDER = [
    ("date/time",), ("computer name",), ("wts client name",), ("user name",), ("registered owner",),
    ("operating system",), ("system language",), ("system up time",), ("program up time",),
    ("processor", "processors"), ("physical memory",), ("system resources",), ("free disk space",),
    ("display mode",), ("process id",), ("allocated memory",), ("largest free block",), ("command line",),
    ("executable",), ("current module",), ("exec. date/time", "module date/time"), ("version",),
    ("compiled with",), ("zunExcept version",), ("callstack crc",), ("exception number",),
    ("exception class",), ("exception message",),
]
# Present in every header of this tool under Wine (NT family, local session, library inside the exe).
REQUIRED = [
    "date/time", "computer name", "user name", "operating system", "system language", "system up time",
    "program up time", "physical memory", "free disk space", "display mode", "process id", "allocated memory",
    "largest free block", "command line", "executable", "exec. date/time", "compiled with", "zunExcept version",
    "callstack crc", "exception number", "exception class",
]
ABSENT = ["wts client name", "system resources", "current module", "module date/time"]

SIZE_RE = re.compile(r"^(\d+) Bytes$|^(\d+)[.,](\d\d) (KB|MB|GB)$")
MiB = 1 << 20

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
    return cond


def win_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def parse_header(raw, name):
    """Splits a header text into (name, value) pairs, checking the layout on the way."""
    check(not raw.startswith(b"\xef\xbb\xbf"), f"{name}: no byte order mark")
    text = raw.decode("utf-8")
    check(not text.endswith("\r\n"), f"{name}: no line break at the end")
    check(text.replace("\r\n", "").find("\r") < 0 and text.replace("\r\n", "").find("\n") < 0,
          f"{name}: lines end in CR LF only")
    lines = text.split("\r\n")
    check(all(lines), f"{name}: no empty line in the header")
    pairs = []
    for line in lines:
        m = re.match(r"^(\S(?:.*?\S)?) *: (.*)$", line)
        if not check(m, f"{name}: header line form: {line!r}"):
            continue
        pairs.append((m.group(1), m.group(2), line.index(": ")))
    names = [p[0] for p in pairs]
    width = max(len(n) for n in names)
    for n, v, col in pairs:
        check(col == width, f"{name}: ': ' of {n!r} in column {width}, got {col}")
        check(v == v.strip() and v != "", f"{name}: value of {n!r} trimmed and not empty: {v!r}")
        check("  " not in v, f"{name}: no run of blanks in {n!r}: {v!r}")
    check(len(set(n.lower() for n in names)) == len(names), f"{name}: every field once: {names}")
    slots = []
    for n in names:
        slot = next((i for i, alts in enumerate(ORDER) if n in alts), None)
        if check(slot is not None, f"{name}: known field name {n!r}"):
            slots.append(slot)
    check(slots == sorted(slots), f"{name}: fields in their order: {names}")
    for n in REQUIRED:
        check(n in names, f"{name}: field {n!r} present")
    check(("processor" in names) != ("processors" in names), f"{name}: one processor field")
    for n in ABSENT:
        check(n not in names, f"{name}: field {n!r} absent")
    return {n: v for n, v, _ in pairs}


def size_bytes(text, what):
    """The byte range [low, high) a size text stands for (hundredths are truncated)."""
    m = SIZE_RE.match(text)
    if not check(m, f"{what}: size form: {text!r}"):
        return None
    if m.group(1) is not None:
        n = int(m.group(1))
        check(n < 1024, f"{what}: Bytes only below 1 KB: {text!r}")
        return n, n + 1
    hundredths = int(m.group(2)) * 100 + int(m.group(3))
    check(m.group(2) == "0" or not m.group(2).startswith("0"), f"{what}: no leading zero: {text!r}")
    check(100 <= hundredths < 102400, f"{what}: the largest fitting unit: {text!r}")
    unit = {"KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30}[m.group(4)]
    return hundredths * unit // 100, (hundredths + 1) * unit // 100 + 1


def near(value_range, actual, tolerance):
    lo, hi = value_range
    return lo - tolerance <= actual < hi + tolerance


def time_to_seconds(text, what):
    """Seconds of a TimeToStr text and its resolution (the smaller unit shown)."""
    units = {"day": 86400, "hour": 3600, "minute": 60, "second": 1}
    parts = re.findall(r"(\d+) (day|hour|minute|second)(s?)", text)
    check(" ".join(f"{n} {u}{s}" for n, u, s in parts) == text and 1 <= len(parts) <= 2,
          f"{what}: time form: {text!r}")
    for n, u, s in parts:
        check((n == "1") == (s == "") and n != "0" and not n.startswith("0"), f"{what}: {n} {u}{s}")
    total = sum(int(n) * units[u] for n, u, _ in parts)
    # The two largest units of the value are shown: the resolution is the unit below the largest one.
    order = ["day", "hour", "minute", "second"]
    largest = order.index(parts[0][1]) if parts else 3
    if len(parts) == 2:
        check(order.index(parts[1][1]) == largest + 1, f"{what}: adjacent units: {text!r}")
    resolution = units[order[min(largest + 1, 3)]]
    return total, resolution


def screen_mode(source_dir):
    display = os.environ.get("DISPLAY")
    if display and shutil.which("xdpyinfo"):
        out = subprocess.run(["xdpyinfo", "-display", display], capture_output=True, text=True).stdout
        dim = re.search(r"dimensions:\s+(\d+)x(\d+) pixels", out)
        depth = re.search(r"depth of root window:\s+(\d+) planes", out)
        if dim and depth:
            return int(dim.group(1)), int(dim.group(2)), int(depth.group(1)), "xdpyinfo"
    screen = os.environ.get("ZUN_XVFB_SCREEN", "")
    source = "ZUN_XVFB_SCREEN"
    if not screen:
        with open(os.path.join(source_dir, "tools", "run-tests.sh")) as f:
            m = re.search(r"-screen 0 (\d+x\d+x\d+)", f.read())
        screen, source = (m.group(1) if m else ""), "run-tests.sh"
    w, h, d = (int(x) for x in screen.split("x"))
    return w, h, d, source


def meminfo():
    values = {}
    with open("/proc/meminfo") as f:
        for line in f:
            k, v = line.split(":", 1)
            values[k] = int(v.split()[0]) * 1024
    return values


def registry_values(prefix, key):
    values = {}
    with open(os.path.join(prefix, "system.reg"), encoding="utf-8", errors="replace") as f:
        inside = False
        for line in f:
            if line.startswith("["):
                inside = line.lower().startswith("[" + key.lower().replace("\\", "\\\\") + "]")
            elif inside:
                m = re.match(r'^"([^"]+)"="(.*)"$', line.rstrip("\n"))
                if m:
                    values[m.group(1)] = m.group(2)
    return values


def linker_major(path):
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[pe:pe + 4] == b"PE\0\0", "executable is a PE file")
    return data[pe + 24 + 2]  # optional header: magic (2 bytes), MajorLinkerVersion


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cxx", required=True, help="the compiler that built the tool")
    ap.add_argument("--source", required=True)
    args = ap.parse_args()

    os.makedirs(args.work, exist_ok=True)
    work = tempfile.mkdtemp(prefix="header-", dir=args.work)
    prefix = os.environ.get("WINEPREFIX") or os.path.join(os.environ["BUILD_DIR"], "wineprefix")

    wall0 = datetime.datetime.now()
    uptime0 = float(open("/proc/uptime").read().split()[0])
    t0 = time.monotonic()
    with open(os.path.join(work, "wine.log"), "wb") as log:
        rc = subprocess.run([args.wine_run, args.tool, "parent", win_path(work)], stdout=log, stderr=log,
                            stdin=subprocess.DEVNULL, timeout=300).returncode
    elapsed = time.monotonic() - t0
    uptime1 = float(open("/proc/uptime").read().split()[0])
    wall1 = datetime.datetime.now()
    mem = meminfo()
    if rc != 0:
        print(f"RecordTool parent failed with {rc}; see {work}/wine.log")
        return 1

    def read(name):
        with open(os.path.join(work, name), "rb") as f:
            return f.read()

    pid_text, exe_path, command_line = read("pid.txt").decode("utf-8").split("\n")[:3]
    facts = dict(line.split(" ", 1) for line in read("facts.txt").decode().splitlines())
    facts = {k: int(v) for k, v in facts.items()}
    h = parse_header(read("header.txt"), "header")
    h2 = parse_header(read("header2.txt"), "second header")
    get = lambda n: h.get(n, "")

    # date/time: the record's creation time, local, between the start and the end of the run.
    m = re.match(r"^(\d{4})-(\d\d)-(\d\d), (\d\d):(\d\d):(\d\d), (0|[1-9]\d{0,2})ms$", get("date/time"))
    if check(m, f"date/time form: {get('date/time')!r}"):
        y, mo, d, hh, mi, ss, ms = (int(x) for x in m.groups())
        stamp = datetime.datetime(y, mo, d, hh, mi, ss, ms * 1000)
        slack = datetime.timedelta(seconds=2)
        check(wall0 - slack <= stamp <= wall1 + slack, f"date/time {stamp} within the run {wall0} .. {wall1}")

    # computer name and user: Wine takes them from the host.
    host = socket.gethostname().split(".")[0].upper()[:15]
    check(get("computer name") == host, f"computer name {get('computer name')!r} is the host {host!r}")
    m = re.match(r"^(.+?)( <admin>)?$", get("user name"))
    users = {pwd.getpwuid(os.getuid()).pw_name, os.environ.get("USER", "")} - {""}
    check(m and m.group(1) in users, f"user name {get('user name')!r} is one of {users}")

    # operating system: the prefix's version values.
    cv = registry_values(prefix, r"Software\Microsoft\Windows NT\CurrentVersion")
    os_text = get("operating system")
    check(re.match(r"^Windows .+ build \d+$", os_text), f"operating system form: {os_text!r}")
    if cv.get("CurrentBuildNumber"):
        check(os_text.endswith(" build " + cv["CurrentBuildNumber"]), f"{os_text!r}: build of {cv}")
    if cv.get("CSDVersion"):
        check(cv["CSDVersion"] in os_text, f"{os_text!r}: service pack {cv['CSDVersion']!r}")
    check(re.match(r"^[A-Z][A-Za-z ()-]*$", get("system language")), f"language: {get('system language')!r}")

    # up times: the system's against /proc/uptime (Wine counts from the host's boot), the program's against
    # the run, which it lies inside.
    up, res = time_to_seconds(get("system up time"), "system up time")
    check(uptime0 - res - 5 <= up <= uptime1 + 5, f"system up time {up}s (+{res}) within {uptime0}..{uptime1}")
    put = get("program up time")
    m = re.match(r"^(0|[1-9]\d*) milliseconds$", put)
    if m:
        check(int(m.group(1)) < 1000, f"program up time in ms only below a second: {put!r}")
        program_s = int(m.group(1)) / 1000
    else:
        program_s, _ = time_to_seconds(put, "program up time")
    check(program_s <= elapsed, f"program up time {put!r} inside the run of {elapsed:.3f}s")

    # processors: the host's model name and count (the header counts at most 16).
    with open("/proc/cpuinfo") as f:
        model = re.search(r"^model name\s*: (.*)$", f.read(), re.M)
    count = min(os.sysconf("SC_NPROCESSORS_ONLN"), 16)
    if model:
        name = " ".join(model.group(1).split())
        expected = ("processors", f"{count}x {name}") if count > 1 else ("processor", name)
        check(h.get(expected[0]) == expected[1], f"{expected[0]} {h.get(expected[0])!r}, expected {expected[1]!r}")

    # physical memory: total to the MiB, free within a tenth of the total of what Linux counts as free.
    m = re.match(r"^(\d+)/(\d+) MB \(free/total\)$", get("physical memory"))
    if check(m, f"physical memory form: {get('physical memory')!r}"):
        free, total = int(m.group(1)), int(m.group(2))
        check(abs(total - mem["MemTotal"] / MiB) <= 1, f"total {total} MB, /proc/meminfo {mem['MemTotal'] // MiB}")
        candidates = [mem.get("MemAvailable", 0), mem["MemFree"] + mem.get("Buffers", 0) + mem.get("Cached", 0)]
        lo, hi = min(candidates) / MiB, max(candidates) / MiB
        check(free <= total and lo - total / 10 <= free <= hi + total / 10,
              f"free {free} MB, /proc/meminfo {lo:.0f}..{hi:.0f}")

    # free disk space: C: (the Windows directory) and Z: (the executable's drive) against their folders.
    parts = re.findall(r"\(([A-Z]):\) (\S+ \S+)", get("free disk space"))
    check(" ".join(f"({d}:) {s}" for d, s in parts) == get("free disk space") and [d for d, _ in parts] ==
          (["C", "Z"] if exe_path[:1].upper() != "C" else ["C"]), f"free disk space: {get('free disk space')!r}")
    for drive, size in parts:
        folder = os.path.realpath(os.path.join(prefix, "dosdevices", drive.lower() + ":"))
        st = os.statvfs(folder)
        # Wine answers the space left to unprivileged users (f_bavail) as the total free bytes as well.
        actual = st.f_bavail * st.f_frsize
        got = size_bytes(size, f"free disk space {drive}:")
        if got:
            check(near(got, actual, max(actual // 50, 512 * MiB)), f"({drive}:) {size}, statvfs {folder}: {actual}")

    # display mode: Wine shows a 24-bit screen as 32 bits per pixel.
    w, hgt, depth, source = screen_mode(args.source)
    bits = 32 if depth in (24, 32) else depth
    check(get("display mode") == f"{w}x{hgt}, {bits} bit", f"display mode {get('display mode')!r}, {source}: "
          f"{w}x{hgt}x{depth}")

    # process: the id, the executable and the command line CreateProcess was given.
    pid = int(pid_text)
    check(get("process id") == "$" + format(pid, "x"), f"process id {get('process id')!r}, CreateProcess {pid}")
    check(get("command line") == command_line, f"command line {get('command line')!r} != {command_line!r}")
    check(get("executable") == exe_path.split("\\")[-1] == os.path.basename(args.tool),
          f"executable {get('executable')!r}, started {exe_path!r}")

    # allocated memory: the second header counts the committed block and not the reserved one.
    a1, a2 = size_bytes(get("allocated memory"), "allocated memory"), size_bytes(h2.get("allocated memory", ""),
                                                                                 "second allocated memory")
    if a1 and a2:
        delta = a2[0] - a1[0]
        check(a1[0] > 0, "allocated memory above 0")
        check(facts["committed-extra"] - MiB / 8 <= delta <= facts["committed-extra"] + MiB,
              f"allocated memory grew by {delta}, committed {facts['committed-extra']} and reserved "
              f"{facts['reserved-extra']}")
    # largest free block: a block of that size (less one allocation granule and the rounding) can be reserved;
    # it fits in the free virtual memory; the second header's shrinks by at most what was allocated.
    f1, f2 = size_bytes(get("largest free block"), "largest free block"), size_bytes(
        h2.get("largest free block", ""), "second largest free block")
    if f1 and f2:
        check(f1[0] - 65536 <= facts["reservable"], f"largest free block {f1}, reservable {facts['reservable']}")
        check(f1[0] <= facts["avail-virtual"] <= facts["total-virtual"],
              f"largest free block {f1}, free virtual {facts['avail-virtual']} of {facts['total-virtual']}")
        shrink = f1[0] - f2[0]
        check(-MiB <= shrink <= facts["committed-extra"] + facts["reserved-extra"] + MiB,
              f"largest free block shrank by {shrink}")

    # exec. date/time: the executable's last write, local, to the minute.
    mtime = time.strftime("%Y-%m-%d %H:%M", time.localtime(os.path.getmtime(args.tool)))
    check(get("exec. date/time") == mtime, f"exec. date/time {get('exec. date/time')!r}, mtime {mtime!r}")
    if "version" in h:
        check(re.match(r"^\S(.*\S)?$", h["version"]), f"version form: {h['version']!r}")

    # compiled with: the compiler's own version text; ", GNU ld" when the PE header has linker version 2.
    cxx = subprocess.run([args.cxx, "-dM", "-E", "-x", "c++", os.devnull], capture_output=True, text=True).stdout
    version = re.search(r'#define __VERSION__ "(.*)"', cxx)
    ld = ", GNU ld" if linker_major(args.tool) == 2 else ""
    if check(version, f"__VERSION__ of {args.cxx}"):
        expected = f"GNU C++ {version.group(1)} (mingw-w64){ld}"
        check(get("compiled with") == expected, f"compiled with {get('compiled with')!r}, expected {expected!r}")

    check(get("zunExcept version") == "4.0.14", f"zunExcept version {get('zunExcept version')!r}")
    check(get("callstack crc") == "will be calculated soon", f"callstack crc {get('callstack crc')!r}")
    # The child's first and second records: the first and second exception of that process.
    check(get("exception number") == "1" and h2.get("exception number") == "2",
          f"exception numbers {get('exception number')!r}, {h2.get('exception number')!r}")
    check(get("exception class") == "Unknown" and "exception message" not in h,
          f"exception class {get('exception class')!r} without a message")
    # Everything that does not depend on the moment is the same in both headers.
    moving = {"date/time", "program up time", "system up time", "physical memory", "free disk space",
              "allocated memory", "largest free block", "exception number"}
    for n in set(h) | set(h2):
        if n not in moving:
            check(h.get(n) == h2.get(n), f"{n!r} the same in both headers: {h.get(n)!r} / {h2.get(n)!r}")

    if failures:
        print("header:\n" + read("header.txt").decode("utf-8", "replace"))
        for f in failures:
            print("FAIL:", f)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print(f"header checked: {len(h)} fields (display from {source}, run {elapsed:.2f}s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
