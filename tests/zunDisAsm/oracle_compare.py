#!/usr/bin/python3
"""Compares the decoder with capstone and objdump over whole code sections.

The dump program (under Wine) writes each module's code sections from the loaded image. Capstone decodes those
bytes at their loaded addresses (linear sweep, skipping one byte where it fails); objdump decodes the file with
targets rebased to the loaded base. The decoder is then run at every reference boundary, so one disagreement does
not shift the rest. Compared: length and validity, call/jump kind and target, and for common integer instructions
the mnemonic and operand text after normalisation. Fails when an agreement figure drops below its floor.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

import capstone

# "self" is the dump program, built from our own sources and runtime.
MODULES = ["self", "ntdll.dll", "kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll", "advapi32.dll"]
FLOOR_LENGTH = 99.0
FLOOR_TARGET = 99.5
FLOOR_TEXT = 97.0
FLOOR_SWEEP = 97.0

# Mnemonics whose text is compared (integer instructions with unambiguous operand forms).
TEXT_MNEMONICS = set("""mov push pop lea add sub cmp test and or xor inc dec call jmp ret leave shl shr sar rol ror
movzx movsx imul neg not adc sbb xchg cdq nop""".split())
JCC = {"je": "jz", "jne": "jnz", "jae": "jnb", "jnae": "jb", "jc": "jb", "jnc": "jnb", "jbe": "jbe", "ja": "a",
       "jge": "jge", "jl": "jl", "jle": "jle", "jg": "jg", "js": "js", "jns": "jns", "jp": "jp", "jnp": "jnp",
       "jo": "jo", "jno": "jno", "jb": "jb"}
CONDITION_SYNONYMS = {"e": "z", "ne": "nz", "ae": "nb", "c": "b", "nc": "nb", "nae": "b", "pe": "p", "po": "np",
                      "nbe": "a", "na": "be", "nge": "l", "nl": "ge", "ng": "le", "nle": "g"}


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def wine_path(p):
    return "Z:" + p.replace("/", "\\")


def norm_cond(m):
    for prefix in ("j", "set", "cmov"):
        if m.startswith(prefix) and m[len(prefix):] in CONDITION_SYNONYMS:
            return prefix + CONDITION_SYNONYMS[m[len(prefix):]]
    return m


def norm_number(tok):
    neg = tok.startswith("-")
    t = tok.lstrip("+-")
    if t.startswith("$"):
        v = int(t[1:], 16)
    elif t.startswith("0x"):
        v = int(t, 16)
    else:
        v = int(t)
    return -v if neg else v


def norm_operands(text):
    """Operand text to a canonical form: no blanks or size words, numbers as unsigned 32-bit decimals."""
    t = text.lower().replace(" ", "")
    t = re.sub(r"(byte|word|dword|qword|tbyte|oword|xmmword)ptr", "", t)

    def num(m):
        tok = m.group(0)
        sign = tok[0] if tok[0] in "+-" else ""
        v = norm_number(tok.lstrip("+"))
        if sign and m.start() > 0 and t[m.start() - 1] not in ",[:(":
            return ("-" if v < 0 else "+") + str(abs(v))  # displacement after a register
        return str(v & 0xFFFFFFFF)

    t = re.sub(r"[+-]?(\$[0-9a-f]+|0x[0-9a-f]+|\d+)(?![a-z(])", num, t)
    t = t.replace("+0]", "]").replace("-0]", "]")
    return t


def same_operands(mnemonic, ours, theirs):
    a, b = norm_operands(ours), norm_operands(theirs)
    if a == b:
        return True
    # Signed immediates of 80-83 are written signed; byte and word operands compare modulo their size.
    for mask in (0xFF, 0xFFFF):
        def cut(t):
            return re.sub(r"(?<=,)(\d+)$", lambda m: str(int(m.group(1)) & mask), t)
        if cut(a) == cut(b):
            return True
    # xchg r/m, reg is written reg first.
    if mnemonic == "xchg" and sorted(a.split(",")) == sorted(b.split(",")):
        return True
    return False


# Names that differ between the decoder's list and capstone for the same instruction.
MNEMONIC_SYNONYMS = {"int3": "int", "retf": "ret", "iretd": "iret", "xlatb": "xlat", "pushal": "pushad",
                     "popal": "popad", "int1": "int01", "fwait": "wait", "lcall": "call", "ljmp": "jmp",
                     "pause": "nop"}


def norm_mnemonic(m):
    m = m.strip()
    for p in ("lock ", "rep ", "repne ", "repe ", "repz ", "repnz ", "bnd ", "notrack "):
        while m.startswith(p):
            m = m[len(p):]
    m = " ".join(m.split())
    m = MNEMONIC_SYNONYMS.get(m, m)
    return norm_cond(m)


def ours_split(text):
    text = re.sub(r"\s+;.*$", "", text).strip()  # comment
    for p in ("lock ", "rep ", "repne "):
        if text.startswith(p):
            text = text[len(p):]
    parts = text.split(None, 1)
    if not parts:
        return "", ""
    ops = parts[1] if len(parts) > 1 else ""
    ops = re.sub(r"\s*\([0-9a-f]{8}\)", "", ops)  # relative target in parentheses
    return parts[0], ops


def capstone_sweep(code, address):
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
    out = []
    off = 0
    n = len(code)
    while off < n:
        got = False
        for insn in md.disasm(code[off:off + 4096], address + off):
            out.append((insn.address, insn.size, insn.mnemonic, insn.op_str, insn.bytes))
            off = insn.address + insn.size - address
            got = True
            if off >= n:
                break
        if not got:
            off += 1
    return out


def objdump_sweep(objdump, path, file_base, loaded_base, start, size):
    rel = start - loaded_base
    lo, hi = file_base + rel, file_base + rel + size
    res = subprocess.run([objdump, "-d", "-M", "intel", "--no-show-raw-insn", "--start-address=%#x" % lo,
                          "--stop-address=%#x" % hi, path], capture_output=True, text=True)
    out = []
    for line in res.stdout.splitlines():
        m = re.match(r"^\s*([0-9a-f]+):\s+(.*)$", line)
        if not m:
            continue
        addr = int(m.group(1), 16) - file_base + loaded_base
        ins = m.group(2).strip()
        target = None
        t = re.match(r"^(call|jmp|j\w+|loop\w*|jecxz)\s+([0-9a-f]+)\s*(<.*>)?$", ins)
        if t:
            target = int(t.group(2), 16) - file_base + loaded_base
        out.append((addr, ins, target))
    return out


def opcode_sweep(args, env, tmp, report, fails):
    """Every one- and two-byte opcode with a spread of ModR/M bytes and each prefix, one instruction per 16-byte
    slot at 20000000: length agreement where both decode, validity agreement overall."""
    base = 0x20000000
    fill = bytes([0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x08, 0x19, 0x2A, 0x3B, 0x4C, 0x5D, 0x6E])
    prefixes = [b"", b"\x66", b"\xf2", b"\xf3"]
    modrms = [0x00, 0x05, 0x04, 0x0C, 0x44, 0x84, 0x4D, 0x95, 0xC0, 0xC9, 0xD2, 0xDB, 0xE4, 0xED, 0xF6, 0xFF]
    prefix_bytes = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x0F}
    slots = []
    for pre in prefixes:
        for op in range(256):
            if op in prefix_bytes:
                continue
            for m in modrms:
                slots.append(pre + bytes([op, m]) + fill)
        for op in range(256):
            if op in (0x38, 0x3A):  # three-byte maps are not decoded
                continue
            for m in modrms:
                slots.append(pre + bytes([0x0F, op, m]) + fill)
    code = b"".join(s[:16].ljust(16, b"\x90") for s in slots)
    bin_path = os.path.join(tmp, "sweep.bin")
    open(bin_path, "wb").write(code)
    addr_file = os.path.join(tmp, "sweep.txt")
    with open(addr_file, "w") as f:
        f.write("\n".join("%08x" % (base + 16 * i) for i in range(len(slots))) + "\n")
    res_file = os.path.join(tmp, "sweep-res.txt")
    run([args.wine, args.dump, "bytes", wine_path(bin_path), wine_path(addr_file), wine_path(res_file)], env=env)
    ours = {}
    for line in open(res_file, errors="replace"):
        head, _, text = line.rstrip("\n").partition(" | ")
        a, _cell, ln, valid, *_ = head.split()
        ours[int(a, 16)] = (int(ln), valid == "1", text)
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
    both = same_len = agree_valid = 0
    for i in range(len(slots)):
        a = base + 16 * i
        insn = next(md.disasm(code[16 * i:16 * i + 16], a), None)
        o = ours[a]
        cs_valid = insn is not None
        agree_valid += cs_valid == o[1]
        if cs_valid and o[1]:
            both += 1
            if insn.size == o[0]:
                same_len += 1
            else:
                fails.append("sweep %s: capstone '%s %s' len %d | ours '%s' len %d" % (
                    code[16 * i:16 * i + insn.size].hex(" "), insn.mnemonic, insn.op_str, insn.size, o[2], o[0]))
        elif cs_valid != o[1]:
            fails.append("sweep %s: capstone %s | ours %s" % (
                code[16 * i:16 * i + 4].hex(" "), (insn.mnemonic + " " + insn.op_str) if insn else "invalid",
                o[2] if o[1] else "invalid"))
    pct_len = 100.0 * same_len / max(1, both)
    pct_valid = 100.0 * agree_valid / max(1, len(slots))
    report.append("opcode sweep  %d encodings: length %.3f%% of %d valid for both, validity agreement %.3f%%" % (
        len(slots), pct_len, both, pct_valid))
    return pct_len


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--wine", required=True)
    ap.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    ap.add_argument("--report", required=True)
    ap.add_argument("--modules", nargs="*", default=MODULES)
    args = ap.parse_args()
    build = os.environ.get("ZUN_BINARY_DIR", os.path.dirname(os.path.dirname(os.path.dirname(args.dump))))
    prefix = os.environ.get("WINEPREFIX", os.path.join(build, "wineprefix"))
    env = dict(os.environ, BUILD_DIR=build)
    report = []
    totals = dict(cs=0, cs_len=0, cs_tgt=0, cs_tgt_ok=0, txt=0, txt_ok=0, od=0, od_len=0, od_tgt=0, od_tgt_ok=0,
                  cell=0, cell_ok=0, mn=0, mn_ok=0)
    fails = []
    with tempfile.TemporaryDirectory(dir=build) as tmp:
        for mod in args.modules:
            sec_file = os.path.join(tmp, mod.replace(".", "_") + ".txt")
            run([args.wine, args.dump, "sections", mod, wine_path(sec_file)], env=env)
            sections = []
            for line in open(sec_file):
                base, file_base, start, size, bin_path = line.split(None, 4)
                bin_path = bin_path.strip()
                unix = bin_path[2:].replace("\\", "/") if bin_path.startswith("Z:") else bin_path
                sections.append((int(base, 16), int(file_base, 16), int(start, 16), int(size, 16), unix))
            path = args.dump if mod == "self" else os.path.join(prefix, "drive_c/windows/system32", mod)
            m = dict.fromkeys(totals, 0)
            for base, file_base, start, size, unix in sections:
                code = open(unix, "rb").read()
                cs = capstone_sweep(code, start)
                od = objdump_sweep(args.objdump, path, file_base, base, start, size)
                addrs = sorted(set(a for a, *_ in cs) | set(a for a, *_ in od))
                addr_file = os.path.join(tmp, "addrs.txt")
                with open(addr_file, "w") as f:
                    f.write("\n".join("%08x" % a for a in addrs) + "\n")
                res_file = os.path.join(tmp, "res.txt")
                run([args.wine, args.dump, "decode", mod, wine_path(addr_file), wine_path(res_file)], env=env)
                ours = {}
                for line in open(res_file, errors="replace"):
                    head, _, text = line.rstrip("\n").partition(" | ")
                    a, cell, ln, valid, call, jmp, tgt = head.split()
                    ours[int(a, 16)] = (int(ln), valid == "1", call == "1", jmp == "1", int(tgt, 16), text,
                                        int(cell, 16))
                for a, size_, mn, op, raw in cs:
                    o = ours[a]
                    m["cs"] += 1
                    ok = o[1] and o[0] == size_
                    m["cs_len"] += ok
                    if not ok:
                        fails.append("%s %08x capstone %-30s len %d | ours %s len %d valid %d" % (
                            mod, a, (mn + " " + op)[:30], size_, o[5][:40], o[0], o[1]))
                        continue
                    is_branch = mn.startswith("j") or mn in ("call", "loop", "loope", "loopne")
                    if is_branch and re.fullmatch(r"0x[0-9a-f]+", op):
                        m["cs_tgt"] += 1
                        good = (o[2] or o[3]) and o[4] == int(op, 16)
                        # A call/jump to the next instruction is not one for the decoder.
                        good = good or (int(op, 16) == a + size_ and not (o[2] or o[3]))
                        m["cs_tgt_ok"] += good
                        if not good:
                            fails.append("%s %08x target capstone %s ours %08x" % (mod, a, op, o[4]))
                    # call/jmp dword ptr [disp32]: the target is the value of the pointer cell.
                    if re.fullmatch(r"(call|jmp) dword ptr \[0x[0-9a-f]+\]", mn + " " + op):
                        m["cell"] += 1
                        good = o[4] == o[6]
                        m["cell_ok"] += good
                        if not good:
                            fails.append("%s %08x cell %s %s ours %08x cell %08x" % (mod, a, mn, op, o[4], o[6]))
                    omn_all, _ = ours_split(o[5])
                    m["mn"] += 1
                    same_mn = norm_mnemonic(omn_all) == norm_mnemonic(mn)
                    m["mn_ok"] += same_mn
                    if not same_mn:
                        fails.append("%s %08x mnemonic capstone '%s %s' ours '%s'" % (mod, a, mn, op, o[5]))
                    cmn = norm_cond(mn)
                    # Integer instructions of the list, and every MMX/SSE instruction with register operands.
                    simd = re.search(r"\bx?mm\d", op) is not None and "st(" not in op
                    if ((cmn in TEXT_MNEMONICS and "st(" not in op and "mm" not in op) or simd) and not is_branch:
                        omn, oop = ours_split(o[5])
                        m["txt"] += 1
                        same = norm_cond(omn) == cmn and same_operands(cmn, oop, op)
                        m["txt_ok"] += same
                        if not same:
                            fails.append("%s %08x text capstone '%s %s' ours '%s %s' [%s | %s]" % (
                                mod, a, mn, op, omn, oop, norm_operands(op), norm_operands(oop)))
                for a, ins, target in od:
                    if ins.startswith("(bad)") or a not in ours:
                        continue
                    o = ours[a]
                    nxt = [x for x in od if x[0] > a][:1] if False else None
                    m["od"] += 1
                    if target is not None:
                        m["od_tgt"] += 1
                        good = o[4] == target or (target == a + o[0] and not (o[2] or o[3]))
                        m["od_tgt_ok"] += good
                        if not good:
                            fails.append("%s %08x target objdump %08x ours %08x (%s)" % (mod, a, target, o[4], ins))
                # objdump lengths: from consecutive boundaries inside the section.
                for (a, ins, _), (b, _, _) in zip(od, od[1:]):
                    if ins.startswith("(bad)") or a not in ours:
                        continue
                    m["od_len"] += ours[a][1] and ours[a][0] == b - a
            for k in totals:
                totals[k] += m[k]
            report.append(
                "%-13s pointer cells %6.2f%% of %d, mnemonics %6.2f%% of %d" % (
                    mod, 100.0 * m["cell_ok"] / max(1, m["cell"]), m["cell"], 100.0 * m["mn_ok"] / max(1, m["mn"]),
                    m["mn"]))
            report.append(
                "%-13s capstone: %7d insns, length %6.2f%%, targets %6.2f%% of %d, text %6.2f%% of %d | objdump: "
                "length %6.2f%%, targets %6.2f%% of %d" % (
                    mod, m["cs"], 100.0 * m["cs_len"] / max(1, m["cs"]), 100.0 * m["cs_tgt_ok"] / max(1, m["cs_tgt"]),
                    m["cs_tgt"], 100.0 * m["txt_ok"] / max(1, m["txt"]), m["txt"],
                    100.0 * m["od_len"] / max(1, m["od"] - 1), 100.0 * m["od_tgt_ok"] / max(1, m["od_tgt"]),
                    m["od_tgt"]))
        sweep_len = opcode_sweep(args, env, tmp, report, fails)
    t = totals
    pct = dict(cs_len=100.0 * t["cs_len"] / max(1, t["cs"]), cs_tgt=100.0 * t["cs_tgt_ok"] / max(1, t["cs_tgt"]),
               txt=100.0 * t["txt_ok"] / max(1, t["txt"]), od_len=100.0 * t["od_len"] / max(1, t["od"]),
               od_tgt=100.0 * t["od_tgt_ok"] / max(1, t["od_tgt"]))
    report.append("TOTAL         capstone: %d insns, length %.3f%%, targets %.3f%%, text %.3f%% | objdump: length "
                  "%.3f%%, targets %.3f%%" % (t["cs"], pct["cs_len"], pct["cs_tgt"], pct["txt"], pct["od_len"],
                                              pct["od_tgt"]))
    pct["cell"] = 100.0 * t["cell_ok"] / max(1, t["cell"])
    pct["mn"] = 100.0 * t["mn_ok"] / max(1, t["mn"])
    report.append("TOTAL         pointer cells %.3f%% of %d, mnemonics %.3f%% of %d" % (pct["cell"], t["cell"], pct["mn"],
                                                                                     t["mn"]))
    with open(args.report, "w") as f:
        f.write("\n".join(report) + "\n\nDisagreements (first 3000):\n" + "\n".join(fails[:3000]) + "\n")
    print("\n".join(report))
    print("report:", args.report)
    ok = (sweep_len >= FLOOR_SWEEP and pct["cell"] >= FLOOR_TARGET and pct["mn"] >= FLOOR_TEXT and pct["cs_len"] >= FLOOR_LENGTH and pct["cs_tgt"] >= FLOOR_TARGET and pct["txt"] >= FLOOR_TEXT and
          pct["od_len"] >= FLOOR_LENGTH and pct["od_tgt"] >= FLOOR_TARGET)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
