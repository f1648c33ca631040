#!/usr/bin/python3
"""The call stacks of the demo's reports against outside peers. The demo raises where its mode says; its logging
handler writes the complete report before the box shows, then the demo is ended.

- "terminate" (a throw out of a noexcept function in WinMain: std::terminate): every walk line but the first stands
  on a call as objdump decodes the module, the chain HandleException <- ZunTerminate <- __terminate <- std::terminate
  without stale lines between, and each thread's walk ends at the thread start routine;
- "stack-overflow" (unbounded recursion in a window procedure): the recursion shown once, then every caller down to
  WinMain, each named as nm and addr2line name the address."""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools"))
import report_stacks  # noqa: E402

FAILS = []


def check(cond, what):
    if not cond:
        FAILS.append(what)
        print("FAIL:", what)


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def host_path(path):
    prefix = os.environ.get("WINEPREFIX", "")
    if path[:2].upper() == "Z:":
        return path[2:].replace("\\", "/")
    if path[:2].upper() == "C:" and prefix:
        return os.path.join(prefix, "drive_c", path[3:].replace("\\", "/"))
    return None


def parse_report(text):
    """(title, lines) of every section after the header."""
    blocks = text.split("\r\n\r\n")
    sections = []
    for block in blocks[1:]:
        lines = block.split("\r\n")
        if lines and lines[0]:
            sections.append((lines[0], [l for l in lines[1:] if l]))
    return sections


def run_demo(args, mode, work):
    """The demo's first complete report in mode; the demo is ended once its handler has logged it."""
    log = os.path.join(work, mode + ".log")
    demo = subprocess.Popen([args.wine_run, args.exe, mode, win(log)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 120
        while time.time() < deadline:
            if os.path.exists(log) and "exception 1 " in open(log, errors="replace").read():
                break
            if demo.poll() is not None:
                break
            time.sleep(0.2)
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait(timeout=30)
    report = log + ".1.txt"
    return open(report, "rb").read().decode("utf-8", "replace") if os.path.exists(report) else ""


def nm_routines(exe, prefix):
    """Sorted (start, demangled name) of the text symbols."""
    out = subprocess.run([prefix + "-nm", "-C", "--defined-only", "-n", exe], capture_output=True, text=True,
                         check=True).stdout
    result = []
    for line in out.splitlines():
        m = re.match(r"([0-9a-f]{8}) [tTwW] (.*)$", line)
        if m and not m.group(2).startswith("."):
            result.append((int(m.group(1), 16), m.group(2)))
    return result


def routine_at(routines, address):
    best = None
    for start, name in routines:
        if start > address:
            break
        best = (start, name)
    return best


def addr2line_functions(exe, prefix, addresses):
    """address -> the routine names addr2line gives (every inline level)."""
    if not addresses:
        return {}
    out = subprocess.run([prefix + "-addr2line", "-f", "-C", "-i", "-a", "-e", exe] + ["%x" % a for a in addresses],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    result, current, i = {}, None, 0
    while i < len(out):
        if out[i].startswith("0x"):
            current = int(out[i], 16)
            result[current] = []
            i += 1
            continue
        result[current].append(out[i])
        i += 2
    # Names this addr2line leaves mangled through c++filt (with the target's leading underscore, no stdcall suffix).
    mangled = sorted({n for names in result.values() for n in names if n.lstrip("_").startswith("Z")})
    if mangled:
        plain = subprocess.run([prefix + "-c++filt"] + ["__" + re.sub(r"@\d+$", "", n.lstrip("_")) for n in mangled],
                               capture_output=True, text=True, check=True).stdout.splitlines()
        demangled = dict(zip(mangled, plain))
        result = {a: [demangled.get(n, n) for n in names] for a, names in result.items()}
    return result


def walk_items(lines):
    """(address, module, routine) of the walk's own lines."""
    items = []
    for line in report_stacks.walk_lines(lines):
        m = report_stacks.LINE.match(line)
        if m:
            items.append((int(m.group(1), 16), m.group(2), line))
    return items


def main_section(sections):
    return next(((t, l) for t, l in sections if t.startswith("main thread")), (None, []))


def check_terminate(args, work, exe_name):
    report = run_demo(args, "terminate", work)
    check(bool(report), "terminate: a report was written")
    if not report:
        return
    sections = parse_report(report)
    body = dict(sections)
    threads = report_stacks.thread_sections(sections)
    code = report_stacks.Code(report_stacks.module_files(body.get("modules:", []), host_path, exe_name, args.exe),
                              args.tool_prefix)
    calls = report_stacks.check_thread_walks(threads, code, lambda m: check(False, "terminate: " + m))
    check(calls >= 10, "terminate: walk lines checked against objdump: %d" % calls)
    title, lines = main_section(sections)
    # The first line is the exception's location (in __terminate, behind its call of the handler); below it the
    # chain of calls. std::terminate may be inlined into its caller, __cxa_call_terminate.
    names = [line for _, _, line in walk_items(lines)][1:]
    chain = [r"\bHandleException\(", r"\bZunTerminate\(", r"__cxxabiv1::__terminate\(",
             r"\b(std::terminate\(|__cxa_call_terminate)"]
    pos = [next((k for k, line in enumerate(names) if re.search(want, line)), -1) for want in chain]
    check(-1 not in pos and pos == list(range(pos[0], pos[0] + len(chain))),
          "terminate: HandleException <- ZunTerminate <- __terminate <- std::terminate in a row on the main "
          "thread:\n%s" % "\n".join(names))
    check(sum("__terminate(" in line for line in names) == 1,
          "terminate: __terminate once below the exception's location:\n%s" % "\n".join(names))


def check_overflow(args, work, exe_name):
    report = run_demo(args, "stack-overflow", work)
    check(bool(report), "stack-overflow: a report was written")
    if not report:
        return
    sections = parse_report(report)
    title, lines = main_section(sections)
    failed_before = len(FAILS)
    items = walk_items(lines)
    own = [(a, line) for a, module, line in items if module.lower() == exe_name.lower()]
    recursion = [line for _, line in own if "Exhaustion::Recurse" in line]
    check(1 <= len(recursion) <= 2, "stack-overflow: the recursion shown once (%d lines):\n%s" %
          (len(recursion), "\n".join(lines)))
    routines = nm_routines(args.exe, args.tool_prefix)
    lookup = addr2line_functions(args.exe, args.tool_prefix, [a for a, _ in own])
    for address, line in own:
        found = routine_at(routines, address)
        check(found is not None and line.endswith(" " + found[1]),
              "stack-overflow: %08x named as nm names it (%r): %s" % (address, found and found[1], line))
        names = lookup.get(address, [])
        check(any(re.sub(r"@\d+$", "", n).split("(")[0] in line for n in names),
              "stack-overflow: %08x named as addr2line names it (%r): %s" % (address, names, line))
    wanted = ["Exhaustion::Recurse", "TPathsDemoForm::OnMessage", "TWindow::WindowProc", "TApplication::Run",
              "WinMain"]
    pos = [next((k for k, (_, line) in enumerate(own) if w in line), -1) for w in wanted]
    check(-1 not in pos and pos == sorted(pos), "stack-overflow: %r in order:\n%s" % (wanted, "\n".join(lines)))
    check(bool(items) and items[-1][2].rstrip().endswith(report_stacks.THREAD_START),
          "stack-overflow: the walk ends at the thread start routine:\n%s" % "\n".join(lines))
    if len(FAILS) > failed_before:
        print("\n".join([title or "no main thread"] + lines))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--tool-prefix", default="i686-w64-mingw32")
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    exe_name = os.path.basename(args.exe)
    with tempfile.TemporaryDirectory() as work:
        if args.only in ("", "terminate"):
            check_terminate(args, work, exe_name)
        if args.only in ("", "stack-overflow"):
            check_overflow(args, work, exe_name)
    if FAILS:
        print("%d failures" % len(FAILS))
        return 1
    print("all report stack checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
