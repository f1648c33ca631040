#!/usr/bin/python3
"""The report sections of a real fault against outside sources. SectionsDemo.exe (no box) faults in a timer handler
while SectionsPeer.exe is attached as its debugger; the peer writes the thread's registers and stack bytes at the
first-chance fault and tool-help snapshots of modules and processes. The demo's complete report must agree with
them, its disassembly with i686-w64-mingw32-objdump, its module versions with pefile."""
import argparse
import os
import re
import shutil
import zlib
import subprocess
import sys
import time

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import report_stacks  # noqa: E402

FAILS = []


def check(cond, what):
    if not cond:
        FAILS.append(what)
        print("FAIL:", what)


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def parse_report(text):
    lines = text.split("\r\n")
    header, sections, i = {}, [], 0
    while i < len(lines) and lines[i]:
        name, _, value = lines[i].partition(": ")
        header[name.rstrip()] = value
        i += 1
    while i < len(lines):
        if not lines[i]:
            i += 1
            continue
        title, body = lines[i], []
        i += 1
        while i < len(lines) and lines[i]:
            body.append(lines[i])
            i += 1
        sections.append((title, body))
    return header, sections


def host_path(path):
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    if path[:2].upper() == "Z:":
        return path[2:].replace("\\", "/")
    if path[:2].upper() == "C:":
        return os.path.join(prefix, "drive_c", path[3:].replace("\\", "/"))
    return None


def file_version(path):
    p = host_path(path)
    if not p or not os.path.exists(p):
        return None
    try:
        pe = pefile.PE(p, fast_load=True)
        pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
        for fi in getattr(pe, "VS_FIXEDFILEINFO", []) or []:
            return "%d.%d.%d.%d" % (fi.FileVersionMS >> 16, fi.FileVersionMS & 0xFFFF, fi.FileVersionLS >> 16,
                                    fi.FileVersionLS & 0xFFFF)
        return ""
    except Exception:
        return None


def update_crc32(crc, data):
    return ~zlib.crc32(data, ~crc & 0xFFFFFFFF) & 0xFFFFFFFF


# A unit column entry comes with a line, or without one (minimal symbol data) padded by at least two blanks.
ITEM = re.compile(r"^([0-9a-f]{8}) (?:\+([0-9a-f]+) )?(\S+)(?:\s+(\S+)(?:\s+(\d+)\s+\+?(-?\d+)(?= )|(?=\s{2})))?\s*(.*)$")


def walk_crcs(lines):
    """The walk's two checksums from its shown lines (the stack walker's own rule), and whether a line has a relative
    line above 0."""
    crc1 = crc2 = None
    has_lines = False
    for line in lines:
        m = ITEM.match(line)
        if not m or line.startswith(">>"):
            continue
        addr, rel, module, unit, ln, rel_line, func = m.groups()
        if rel_line and int(rel_line) > 0:
            has_lines = True
        if rel is not None and module and func:
            v = int(rel, 16)
            v = update_crc32(v, module.lower().encode("utf-16-le"))
            if unit:
                v = update_crc32(v, unit.lower().encode("utf-16-le"))
            v = update_crc32(v, func.lower().encode("utf-16-le"))
        else:
            v = int(addr, 16)
        if crc1 is None:
            crc1 = crc2 = v
        else:
            crc2 = update_crc32(crc2, v.to_bytes(4, "little"))
    return crc1 or 0, crc2 or 0, has_lines


def objdump_instructions(exe):
    out = subprocess.run(["i686-w64-mingw32-objdump", "-d", "-M", "intel", "--no-show-raw-insn", exe],
                         capture_output=True, text=True, check=True).stdout
    result = {}
    for line in out.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+(\S+)", line)
        if m:
            result[int(m.group(1), 16)] = m.group(2)
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--demo", required=True)
    ap.add_argument("--peer", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    out = os.path.join(args.work, "report.txt")
    peer_out = os.path.join(args.work, "peer.txt")
    for f in (out, out + ".pid", out + ".done", peer_out):
        if os.path.exists(f):
            os.remove(f)
    # The DLL without its ".zun" beside it: the walk knows it only by its minimal symbol data.
    alone = os.path.join(args.work, "alone")
    os.makedirs(alone, exist_ok=True)
    shutil.copy(os.path.join(os.path.dirname(args.demo), "SectionsMinDll.dll"), alone)
    demo = subprocess.Popen([args.wine_run, args.demo, win(out), win(os.path.join(alone, "SectionsMinDll.dll"))], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 60
        while not os.path.exists(out + ".pid") and time.time() < deadline:
            time.sleep(0.1)
        time.sleep(0.2)
        pid, main_tid, named, suspended, busy, suspended_eip = map(int, open(out + ".pid").read().split())
        peer = subprocess.run([args.wine_run, args.peer, str(pid), win(peer_out)], capture_output=True, timeout=120)
        check(peer.returncode == 0, "peer attached and saw the fault (exit %d)" % peer.returncode)
        deadline = time.time() + 90
        while not os.path.exists(out) and time.time() < deadline:
            time.sleep(0.2)
        report = open(out, "rb").read().decode("utf-8")
    finally:
        open(out + ".done", "w").close()
        try:
            demo.wait(timeout=30)
        except subprocess.TimeoutExpired:
            demo.kill()
    header, sections = parse_report(report)
    titles = [t for t, _ in sections]
    body = dict(sections)
    peer_lines = open(peer_out).read().splitlines() if os.path.exists(peer_out) else []

    check("will be calculated soon" not in report, "no placeholder left in the complete report")
    crc = header.get("callstack crc", "")
    check(re.fullmatch(r"\$[0-9a-f]{8}, \$[0-9a-f]{8}, \$[0-9a-f]{8}", crc) is not None and len(crc) == 31,
          "callstack crc of 31 characters: %r" % crc)

    # The DLL with minimal symbol data: a header field named after its symbol file, holding the identity text.
    field = header.get("SectionsMinDll.zun")
    check(bool(field) and "|" not in field, "minimum-debug-info field SectionsMinDll.zun: %r" % field)

    # Crc A, B and C recomputed from the thread sections (those before the plug-ins and the registers).
    threads = []
    for t, lines in sections:
        if t in ("modules:", "processes:", "hardware:", "cpu registers:", "stack dump:", "disassembling:"):
            break
        threads.append(lines)
    if threads:
        a, b, _ = walk_crcs(threads[0])
        c = b
        for lines in threads[1:]:
            _, b2, own = walk_crcs(lines)
            if own:
                c = update_crc32(c, b2.to_bytes(4, "little"))
        check(crc == "$%08x, $%08x, $%08x" % (a, b, c), "checksums recomputed: %r, report %r" %
              ("$%08x, $%08x, $%08x" % (a, b, c), crc))

    # Thread titles from the ids the program reports, in the section order.
    hexid = lambda t: "$%x" % t
    expected = ["main thread (%s):" % hexid(main_tid), "named worker (%s):" % hexid(named),
                "thread %s: <suspended>" % hexid(suspended), "thread %s: <priority:2>" % hexid(busy),
                "modules:", "processes:", "cpu registers:", "stack dump:", "disassembling:"]
    pos = -1
    for t in expected:
        check(t in titles, "section %r present (have %r)" % (t, titles))
        if t in titles:
            check(titles.index(t) > pos, "section %r in order" % t)
            pos = titles.index(t)
    named_body = body.get("named worker (%s):" % hexid(named), [])
    check(any(l.startswith(">> created by main thread (%s) at:" % hexid(main_tid)) for l in named_body),
          "named worker's creator line")

    # The worker that never ran: its section still starts with where it stands (GetThreadContext in the demo).
    suspended_body = body.get("thread %s: <suspended>" % hexid(suspended), [])
    check(suspended_eip != 0 and bool(suspended_body) and suspended_body[0].startswith("%08x " % suspended_eip),
          "suspended worker's first line at its EIP %08x: %r" % (suspended_eip, suspended_body[:2]))
    check(len(suspended_body) >= 3 and suspended_body[-2].startswith(">> created by main thread (%s) at:" %
                                                                      hexid(main_tid)),
          "suspended worker's creator line after its position: %r" % suspended_body)

    # Every thread's walk: each line but the first on a call as objdump decodes the module, nothing below the thread
    # start routine.
    code = report_stacks.Code(report_stacks.module_files(body.get("modules:", []), host_path,
                                                         os.path.basename(args.demo), args.demo))
    calls = report_stacks.check_thread_walks(report_stacks.thread_sections(sections), code, lambda m: check(False, m))
    check(calls >= 20, "walk lines checked against objdump: %d" % calls)

    regs = next((l.split()[1:] for l in peer_lines if l.startswith("regs ")), None)
    if regs:
        names = ["eax", "ebx", "ecx", "edx", "esi", "edi", "eip", "esp", "ebp"]
        check(body.get("cpu registers:") == ["%s = %s" % (n, v) for n, v in zip(names, regs)],
              "registers agree with the debugger: %r vs %r" % (body.get("cpu registers:"), regs))
    stack = next((l.split()[1:] for l in peer_lines if l.startswith("stack ")), None)
    if stack and len(stack) == 2:
        esp, data = int(stack[0], 16), bytes.fromhex(stack[1])
        dump = body.get("stack dump:", [])
        check(len(dump) == min(20, (len(data) + 15) // 16), "stack dump line count %d for %d bytes" %
              (len(dump), len(data)))
        for n, line in enumerate(dump):
            addr = int(line[:8], 16)
            raw = line[10:10 + 16 * 3 + 2].replace("- ", "").split()
            check(addr == esp + 16 * n, "dump line %d address" % n)
            check(bytes.fromhex("".join(raw)) == data[16 * n:16 * n + 16], "dump line %d bytes" % n)

    # Disassembly against objdump at the same addresses, inside the demo's own code.
    pe = pefile.PE(args.demo, fast_load=True)
    base, size = pe.OPTIONAL_HEADER.ImageBase, pe.OPTIONAL_HEADER.SizeOfImage
    ins = objdump_instructions(args.demo)
    compared = 0
    for line in body.get("disassembling:", []):
        m = re.match(r"^([0-9a-f]{8})\s+>?\s*([a-z]\S*)", line)
        if not m:
            continue
        addr = int(m.group(1), 16)
        if base <= addr < base + size:
            compared += 1
            check(addr in ins, "disassembly line at %08x is an instruction start for objdump" % addr)
            if addr in ins:
                check(ins[addr] == m.group(2) or ins[addr].rstrip("wdl") == m.group(2),
                      "mnemonic at %08x: ours %s, objdump %s" % (addr, m.group(2), ins[addr]))
    check(compared >= 2, "disassembly lines of the demo compared: %d" % compared)

    # Modules against the tool-help snapshot, versions against pefile.
    ours = {}
    for line in body.get("modules:", []):
        m = re.match(r"^([0-9a-f]{8}) (\S+)\s+(\S*)\s*(.*)$", line)
        if m:
            ours[int(m.group(1), 16)] = line
    snap = [l.split(" ", 2) for l in peer_lines if l.startswith("module ")]
    check(len(snap) > 3, "peer's module snapshot")
    for _, b, name_path in snap:
        name, _, path = name_path.partition("|")
        line = ours.get(int(b, 16))
        check(line is not None and name.lower() in line.lower(), "module %s at %s listed" % (name, b))
        if line:
            version = file_version(path)
            rest = line[9:].split(None, 1)
            if version:
                check(version in line, "version of %s: pefile %s, report %r" % (name, version, line))
    # Processes against the tool-help process snapshot.
    procs = [l.split(" ", 2) for l in peer_lines if l.startswith("process ")]
    listed = body.get("processes:", [])
    found = 0
    for _, p, exe in procs:
        hit = any(re.match(r"^0*%s %s\b" % (p, re.escape(exe)), l, re.I) for l in listed)
        found += hit
        if int(p, 16) == pid:
            check(hit, "the demo's own process %s listed" % exe)
    check(procs and found >= len(procs) - 1, "processes of the snapshot listed: %d of %d" % (found, len(procs)))

    # Hardware against the prefix's device keys after the skip rules (every listed device must be one of them).
    reg = subprocess.run([args.wine_run, "reg", "query", r"HKLM\System\CurrentControlSet\Enum", "/s"],
                         capture_output=True, timeout=120)
    devices, key, values = set(), None, {}

    def flush():
        if key is None:
            return
        cls, hwid = values.get("Class", ""), values.get("HardwareID", "")
        if not cls or cls in ("LegacyDriver", "Unknown", "Volume") or hwid.lower().startswith("sw\\"):
            return
        name = values.get("FriendlyName") or values.get("DeviceDesc", "")
        if name.startswith("@") and ";" in name:
            name = name.rsplit(";", 1)[1]
        devices.add(name)

    for raw in reg.stdout.decode("utf-8", "replace").splitlines():
        line = raw.rstrip("\r")
        if line.startswith("HKEY_"):
            flush()
            key, values = line, {}
        elif line.startswith("    ") and "REG_" in line:
            parts = re.split(r"\s{4}", line.strip(), maxsplit=2)
            if len(parts) == 3:
                values[parts[0]] = parts[2].split("\\0")[0]
    flush()
    listed = [l[4:].split(" (driver ")[0] for l in body.get("hardware:", []) if l.startswith("  - ")]
    check(all(d in devices for d in listed), "hardware devices among the device keys: %r not in %r" %
          ([d for d in listed if d not in devices], sorted(devices)))
    check(bool(listed) == bool(devices) or not devices, "hardware listed when the prefix has devices")

    if FAILS:
        print(report)
        print("\n".join(peer_lines[:5]))
        print("%d failures" % len(FAILS))
        return 1
    print("all section checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
