#!/usr/bin/python3
"""Compares ParseFunction's extent of every routine of our own executable with the routine's extent in the
DWARF information (DW_AT_low_pc .. DW_AT_high_pc from objdump --dwarf=info): the dump program itself, and
with --exe another of our programs, which the dump program maps as an image (its imports left unresolved). The
analyser is told that program's own routines that never return (found by name in its symbol table), as it
would know them running inside it.

PE files record no symbol sizes, so DWARF is the one outside measure. The dump program (under Wine) analyses
each routine at its entry in the loaded image. A routine agrees when its analysed extent is exactly
[low_pc, high_pc). The misses are classified by what lies between the two ends:
  tail-jump        the routine ends in a jump to another routine (the runtime is built with sibling calls):
                   the analysis follows it, as it cannot tell a tail call from a jump inside the routine
  jump-table       the analysis ends early in a routine with a jmp [reg*4 + table]: gcc puts the table in
                   .rdata, where the analyser does not look for one, so the cases stay unknown targets
  landing-pad      the analysis ends early; the rest of the routine holds a call to _Unwind_Resume (or another
                   unwinding helper), or only jumps to such code in the routine: cleanup code and catch blocks
                   reached only through the unwind tables, never by a branch
  unreached-tail   the analysis ends early; the rest is code after a call that never returns or a ud2 trap
                   that no branch of the routine reaches
  padding          the analysis ends early and the rest is alignment filler
  unknown-noreturn the analysis runs past high_pc: the routine ends in a call to a routine that never returns
                   but is not one the analyser knows (a [[noreturn]] routine of our layer, pthread_exit)
  past-end         the analysis runs past high_pc for another reason
  begins-earlier   the analysis starts before low_pc (a branch back from the routine into code before it)
  invalid          the analysis failed
Routines whose code is split (DW_AT_ranges instead of low/high: the .cold part of a hot/cold split) are counted
but not compared. Fails when the agreement rate of a group drops below its floor, or when a routine of our own
sources misses for a reason not in the explained classes.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

import capstone

# Floors for the agreement rate in percent. Measured: own 78.3%, all 81.1%; the misses of our own routines are
# landing pads (20% of them: every routine with a destructor on an exception path has one) and a few jump
# tables and calls to our own [[noreturn]] routines, all of which the analyser leaves out by design.
FLOOR_OWN = 75.0     # routines compiled from our sources
FLOOR_ALL = 78.0     # with the statically linked mingw runtime that has DWARF
EXPLAINED = {"landing-pad", "jump-table", "tail-jump", "padding", "unknown-noreturn"}

UNWIND_HELPERS = ("_Unwind_Resume", "__cxa_end_cleanup", "__cxa_call_unexpected", "__cxa_call_terminate",
                  "__cxa_begin_catch", "__cxa_end_catch", "std::terminate", "__ZSt9terminatev")


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def wine_path(p):
    return "Z:" + p.replace("/", "\\")


def dwarf_routines(objdump, path):
    """(low, high, name, cu) of each concrete routine, and the number of split routines (DW_AT_ranges)."""
    out = []
    split = 0
    cu = ""
    cur = None
    in_cu = False

    def flush():
        nonlocal split
        if cur is None:
            return
        if "ranges" in cur and "low" not in cur:
            split += 1
        elif cur.get("low") and "high" in cur:
            high = cur["high"] if cur["high"] > cur["low"] else cur["low"] + cur["high"]
            out.append((cur["low"], high, cur.get("name", "?"), cu))

    res = subprocess.run([objdump, "--dwarf=info", path], capture_output=True, text=True)
    for line in res.stdout.splitlines():
        m = re.match(r"\s*<(\d+)><[0-9a-f]+>: Abbrev Number: \d+ \((\w+)\)", line)
        if m:
            flush()
            cur = {} if m.group(2) == "DW_TAG_subprogram" else None
            in_cu = m.group(2) == "DW_TAG_compile_unit"
            continue
        a = re.match(r"\s*<[0-9a-f]+>\s+(DW_AT_\w+)\s*:\s*(.*)$", line)
        if not a:
            continue
        attr, val = a.groups()
        if in_cu and attr == "DW_AT_name":
            cu = val.split(":")[-1].strip()
        if cur is None:
            continue
        if attr == "DW_AT_low_pc":
            cur["low"] = int(val.split()[0], 16)
        elif attr == "DW_AT_high_pc":
            cur["high"] = int(val.split()[0], 16)
        elif attr == "DW_AT_ranges":
            cur["ranges"] = True
        elif attr in ("DW_AT_name", "DW_AT_linkage_name") and "name" not in cur:
            cur["name"] = val.split(":")[-1].strip()
    flush()
    return out, split


def symbols(objdump, path):
    nm = objdump.replace("objdump", "nm")
    out = {}
    for line in run([nm, path]).stdout.splitlines():
        p = line.split()
        if len(p) == 3:
            out.setdefault(int(p[0], 16), p[2])
    return out


# Symbols of the routines that never return, as the analyser's list names them.
NORETURN_SYMBOL = re.compile(r"^_*(?:wrap___)?(?:cxa_throw|cxa_rethrow|Unwind_Resume|cxa_bad_typeid|cxa_bad_cast|"
                             r"cxa_pure_virtual|cxa_deleted_virtual|cxa_throw_bad_array_new_length|"
                             r"_?ZSt\d+__throw_\w+|_?ZSt9terminatev|abort|exit|_exit|stack_chk_fail)$")


def classify(code, text_base, begin, end, low, high, syms, valid):
    """Class of a miss, by the routine's own code and the bytes between the analysed end and high_pc."""
    if not valid:
        return "invalid"
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
    body = list(md.disasm_lite(code[low - text_base:high - text_base], low))
    for _a, _s, mn, op in body:
        if mn == "jmp" and re.fullmatch(r"0x[0-9a-f]+", op) and not low <= int(op, 16) < high:
            return "tail-jump"
    if begin < low:
        return "begins-earlier"
    if end > high:
        # The routine's code ends in a call: to a routine that never returns but is not one the analyser
        # knows (a [[noreturn]] routine of our own layer, pthread_exit, longjmp ...).
        last = [x for x in body if x[2] not in ("nop", "lea", "xchg") and x[2] != "int3"]
        if last and last[-1][2] == "call":
            return "unknown-noreturn"
        return "past-end"
    rest = code[end - text_base:high - text_base]
    if all(b in (0x90, 0xCC) for b in rest):
        return "padding"
    if any(mn == "jmp" and re.fullmatch(r"dword ptr \[\w+\*4 \+ 0x[0-9a-f]+\]", op) for _a, _s, mn, op in body):
        return "jump-table"
    def unwinds(insns):
        return any(mn == "call" and re.fullmatch(r"0x[0-9a-f]+", op) and
                   any(h in syms.get(int(op, 16), "") for h in UNWIND_HELPERS) for _a, _s, mn, op in insns)

    tail = list(md.disasm_lite(rest, end))
    if unwinds(tail):
        return "landing-pad"
    # Landing pads that only jump to a shared one (which ends in _Unwind_Resume) inside the routine.
    if unwinds(body) and all(not mn.startswith("j") or (re.fullmatch(r"0x[0-9a-f]+", op) and
                                                       low <= int(op, 16) < high) for _a, _s, mn, op in tail):
        return "landing-pad"
    return "unreached-tail"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--wine", required=True)
    ap.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    ap.add_argument("--report", required=True)
    ap.add_argument("--source-dir", default=os.environ.get("ZUN_SOURCE_DIR", ""))
    ap.add_argument("--exe", help="another of our programs to analyse instead of the dump program itself")
    args = ap.parse_args()
    build = os.environ.get("ZUN_BINARY_DIR", os.path.dirname(os.path.dirname(os.path.dirname(args.dump))))
    env = dict(os.environ, BUILD_DIR=build)
    program = args.exe or args.dump
    module = wine_path(os.path.abspath(args.exe)) if args.exe else "self"
    routines, split = dwarf_routines(args.objdump, program)
    syms = symbols(args.objdump, program)
    with tempfile.TemporaryDirectory(dir=build) as tmp:
        sec_file = os.path.join(tmp, "sections.txt")
        run([args.wine, args.dump, "sections", module, wine_path(sec_file)], env=env)
        base, file_base, start, size, bin_path = open(sec_file).readline().split(None, 4)
        base, file_base, start, size = (int(x, 16) for x in (base, file_base, start, size))
        bin_path = bin_path.strip()
        code = open(bin_path[2:].replace("\\", "/") if bin_path.startswith("Z:") else bin_path, "rb").read()
        shift = base - file_base
        routines = sorted(set(r for r in routines if start <= r[0] + shift < start + size))
        addr_file = os.path.join(tmp, "addrs.txt")
        with open(addr_file, "w") as f:
            f.write("".join("%08x\n" % (r[0] + shift) for r in routines))
        noreturn_file = os.path.join(tmp, "noreturn.txt")
        with open(noreturn_file, "w") as f:
            f.write("".join("%08x\n" % (a + shift) for a, n in syms.items() if NORETURN_SYMBOL.match(n)))
        res_file = os.path.join(tmp, "res.txt")
        run([args.wine, args.dump, "extents", module, wine_path(addr_file), wine_path(res_file),
             wine_path(noreturn_file)], env=env)
        ours = {}
        for line in open(res_file):
            a, valid, begin, length, areas = line.split()
            ours[int(a, 16)] = (valid == "1", int(begin, 16), int(length))
    src = os.path.realpath(args.source_dir) if args.source_dir else None
    loaded_syms = {k + shift: v for k, v in syms.items()}
    groups = collections.defaultdict(collections.Counter)
    examples = collections.defaultdict(list)
    for low, high, name, cu in routines:
        valid, begin, length = ours[low + shift]
        group = "own" if src and os.path.isabs(cu) and os.path.realpath(cu).startswith(src + "/") else "runtime"
        lo, hi = low + shift, high + shift
        if valid and begin == lo and begin + length == hi:
            cls = "agree"
        else:
            cls = classify(code, start, begin, begin + length, lo, hi, loaded_syms, valid)
        groups[group][cls] += 1
        groups["all"][cls] += 1
        if cls != "agree" and len(examples[(group, cls)]) < 8:
            examples[(group, cls)].append("%08x-%08x analysed %08x-%08x %s (%s)" % (
                lo, hi, begin, begin + length, name[:60], os.path.basename(cu)))
    report = ["%s: DWARF routines with low/high pc in .text: %d; split into hot and cold parts (not compared): %d" % (
        os.path.basename(program), len(routines), split)]
    rates = {}
    for group in ("own", "runtime", "all"):
        c = groups[group]
        total = sum(c.values())
        rates[group] = 100.0 * c["agree"] / max(1, total)
        report.append("%-8s %5d routines, extents agree %6.2f%%: %s" % (
            group, total, rates[group], ", ".join("%s %d" % kv for kv in c.most_common() if kv[0] != "agree")))
    report.append("")
    for (group, cls), ex in sorted(examples.items()):
        report.append("%s / %s:" % (group, cls))
        report += ["    " + e for e in ex]
    unexplained = sum(c for cls, c in groups["own"].items() if cls != "agree" and cls not in EXPLAINED)
    ok = rates["own"] >= FLOOR_OWN and rates["all"] >= FLOOR_ALL and groups["own"]["agree"] > 0 and not unexplained
    report.append("floors: own %.1f%%, all %.1f%%; own routines missed for an unexplained reason: %d -> %s" % (
        FLOOR_OWN, FLOOR_ALL, unexplained, "ok" if ok else "FAIL"))
    with open(args.report, "w") as f:
        f.write("\n".join(report) + "\n")
    print("\n".join(report))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
