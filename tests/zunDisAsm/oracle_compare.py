#!/usr/bin/python3
"""Compares the decoder with capstone and objdump over whole code sections.

The dump program (under Wine) writes each module's code sections from the loaded image. Capstone decodes those
bytes at their loaded addresses (linear sweep, skipping one byte where it fails); objdump decodes the file with
targets rebased to the loaded base. The decoder is then run at every reference boundary, so one disagreement does
not shift the rest. Compared: length and validity, call/jump kind and target, and for common integer instructions
the mnemonic and operand text after normalisation.

Every disagreement is classified by the list of expected divergences (expected_divergences.txt next to this
script): encodings the decoder's tables do not cover, or treat differently on purpose. The comparison fails on
any disagreement that no entry of the list explains, and when an agreement figure drops below its floor.

With --random N, N bytes of seeded random data are decoded as well (at least a million capstone instructions):
the decoder must not crash, and its disagreements with capstone are classified by the same list.
"""
import argparse
import collections
import os
import random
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


PREFIX_RE = r"(?:(?:26|2e|36|3e|64|65|66|67|f0|f2|f3) )*"
DIVERGENCE_KINDS = {"validity", "length", "flags", "target", "cell", "mnemonic", "text"}


def load_divergences(path):
    """Entries "name | kinds | pattern | reason", the fields separated by " | " (a bare "|" is the pattern's
    alternation): pattern is a regular expression over the instruction's bytes in lower-case hex separated by
    blanks, matched from its first byte; {P} stands for any run of prefixes."""
    entries = []
    for n, line in enumerate(open(path), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = [x.strip() for x in re.split(r"\s+\|\s+", line, maxsplit=3)]
        if len(parts) != 4 or not parts[3]:
            raise SystemExit("%s:%d: expected 'name | kinds | pattern | reason'" % (path, n))
        kinds = set(parts[1].split(","))
        if not kinds <= DIVERGENCE_KINDS:
            raise SystemExit("%s:%d: unknown kind in %s" % (path, n, parts[1]))
        entries.append((parts[0], kinds, re.compile(parts[2].replace("{P}", PREFIX_RE)), parts[3]))
    return entries


class Divergences:
    """Collects disagreements: each one is explained by the first list entry of its kind whose pattern
    matches the instruction's bytes, or it is unlisted."""

    def __init__(self, entries):
        self.entries = entries
        self.counts = collections.Counter()
        self.examples = {}
        self.unlisted = []

    def add(self, kind, where, raw, desc):
        hx = raw.hex(" ")
        name = next((e[0] for e in self.entries if kind in e[1] and e[2].match(hx)), None)
        self.counts[(kind, name)] += 1
        line = "%s %s [%s] %s" % (kind, where, hx, desc)
        if name is None:
            self.unlisted.append(line)
        self.examples.setdefault((kind, name), line)

    def summary(self, title):
        out = ["%s: %d disagreements, %d of them unlisted" % (title, sum(self.counts.values()), len(self.unlisted))]
        for (kind, name), c in sorted(self.counts.items(), key=lambda x: (x[0][1] is not None, -x[1])):
            out.append("  %-9s %-28s %8d   e.g. %s" % (kind, name or "UNLISTED", c,
                                                       self.examples.get((kind, name), "")[:110]))
        return out


def bare_mnemonic(mn):
    """capstone's mnemonic without the prefixes it writes in front (bnd jmp, notrack call, lock, rep)."""
    return mn.split()[-1] if mn else mn


def is_call_mnemonic(mn):
    return bare_mnemonic(mn) in ("call", "lcall")


def is_jump_mnemonic(mn):
    mn = bare_mnemonic(mn)
    return (mn.startswith("j") and mn != "jmpe") or mn in ("ljmp", "loop", "loope", "loopne")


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


def capstone_sweep(code, address, invalid=None, chunk=4096):
    """Linear sweep; one byte is skipped where capstone fails (its offset goes to invalid when given)."""
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
    out = []
    off = 0
    n = len(code)
    view = memoryview(code)
    while off < n:
        got = False
        for a, size, mn, op in md.disasm_lite(bytes(view[off:off + chunk]), address + off):
            out.append((a, size, mn, op, None))
            off = a + size - address
            got = True
            if off >= n:
                break
        if not got:
            if invalid is not None:
                invalid.append(address + off)
            off += 1
    return out


def objdump_sweep(objdump, path, file_base, loaded_base, start, size):
    rel = start - loaded_base
    lo, hi = file_base + rel, file_base + rel + size
    # -z: runs of zero bytes are decoded too, not left out.
    res = subprocess.run([objdump, "-d", "-z", "-M", "intel", "--no-show-raw-insn", "--start-address=%#x" % lo,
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


def decode_ours(args, env, tmp, mode, source, addrs):
    """Runs the dump program's decoder at each address; returns address -> (length, valid, call, jmp, target,
    text, cell)."""
    addr_file = os.path.join(tmp, "addrs.txt")
    with open(addr_file, "w") as f:
        f.write("".join("%08x\n" % a for a in addrs))
    res_file = os.path.join(tmp, "res.txt")
    run([args.wine, args.dump, mode, source, wine_path(addr_file), wine_path(res_file)], env=env)
    ours = {}
    for line in open(res_file, errors="replace"):
        head, _, text = line.rstrip("\n").partition(" | ")
        a, cell, ln, valid, call, jmp, tgt = head.split()
        ours[int(a, 16)] = (int(ln), valid == "1", call == "1", jmp == "1", int(tgt, 16), text, int(cell, 16))
    return ours


def compare_flow(div, where, raw, a, size, mn, op, o):
    """Length and validity, then call/jump flags and the relative target of one capstone instruction against
    the decoder's result o. Returns True when length and validity agree."""
    if not o[1]:
        div.add("validity", where, raw, "capstone '%s %s' len %d | ours invalid" % (mn, op, size))
        return False
    if o[0] != size:
        div.add("length", where, raw, "capstone '%s %s' len %d | ours '%s' len %d" % (mn, op, size, o[5][:40], o[0]))
        return False
    if (is_call_mnemonic(mn), is_jump_mnemonic(mn)) != (o[2], o[3]):
        div.add("flags", where, raw, "capstone '%s %s' | ours '%s' call %d jmp %d" % (mn, op, o[5][:40], o[2], o[3]))
    elif (o[2] or o[3]) and re.fullmatch(r"0x[0-9a-f]+", op) and o[4] != int(op, 16):
        div.add("target", where, raw, "capstone '%s %s' | ours %08x" % (mn, op, o[4]))
    return True


def opcode_sweep(args, env, tmp, report, div):
    """Every one- and two-byte opcode with a spread of ModR/M bytes and each prefix, one instruction per 16-byte
    slot at 20000000: validity, length, call/jump flags and targets against capstone."""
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
    ours = decode_ours(args, env, tmp, "bytes", wine_path(bin_path), [base + 16 * i for i in range(len(slots))])
    md = capstone.Cs(capstone.CS_ARCH_X86, capstone.CS_MODE_32)
    both = same_len = agree_valid = 0
    for i in range(len(slots)):
        a = base + 16 * i
        raw = code[16 * i:16 * i + 16]
        insn = next(md.disasm_lite(raw, a), None)
        o = ours[a]
        where = "sweep %08x" % a
        agree_valid += (insn is not None) == o[1]
        if insn is None:
            if o[1]:
                div.add("validity", where, raw, "capstone invalid | ours '%s' len %d" % (o[5][:40], o[0]))
            continue
        _, size, mn, op = insn
        both += o[1]
        same_len += compare_flow(div, where, raw, a, size, mn, op, o)
    pct_len = 100.0 * same_len / max(1, both)
    pct_valid = 100.0 * agree_valid / max(1, len(slots))
    report.append("opcode sweep  %d encodings: length %.3f%% of %d valid for both, validity agreement %.3f%%" % (
        len(slots), pct_len, both, pct_valid))
    return pct_len


def random_compare(args, env, tmp, report, div):
    """Seeded random bytes at 20000000: capstone's linear sweep, the decoder at each of its boundaries and at
    each byte capstone skips. The dump program must survive all of them."""
    base = 0x20000000
    code = random.Random(args.seed).randbytes(args.random)
    invalid = []
    cs = capstone_sweep(code, base, invalid, chunk=512)
    bin_path = os.path.join(tmp, "random.bin")
    open(bin_path, "wb").write(code)
    ours = decode_ours(args, env, tmp, "bytes", wine_path(bin_path), sorted([c[0] for c in cs] + invalid))
    agree = 0
    for a, size, mn, op, _ in cs:
        raw = code[a - base:a - base + 15]
        agree += compare_flow(div, "random %08x" % a, raw, a, size, mn, op, ours[a])
    for a in invalid:
        o = ours[a]
        if o[1]:
            div.add("validity", "random %08x" % a, code[a - base:a - base + 15],
                    "capstone invalid | ours '%s' len %d" % (o[5][:40], o[0]))
        else:
            agree += 1
    report.append("random bytes  seed %d, %d bytes: %d capstone instructions, %d bytes it skips; validity and "
                  "length agree at %.3f%%" % (args.seed, len(code), len(cs), len(invalid),
                                              100.0 * agree / max(1, len(cs) + len(invalid))))
    return len(cs)


def data_in_text(objdump, path, loaded_base, file_base):
    """The mingw linker script puts the constructor and destructor lists and the exception tables (LSDA) at the
    end of .text, from __CTOR_LIST__ on (our executables and the Wine DLLs alike): data, not code, so the
    comparison stops there."""
    nm = objdump.replace("objdump", "nm")
    for line in run([nm, path]).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == "__CTOR_LIST__":
            return int(parts[0], 16) - file_base + loaded_base
    return None


def compare_module(args, env, tmp, prefix, mod, report, div):
    sec_file = os.path.join(tmp, mod.replace(".", "_") + ".txt")
    run([args.wine, args.dump, "sections", mod, wine_path(sec_file)], env=env)
    sections = []
    for line in open(sec_file):
        base, file_base, start, size, bin_path = line.split(None, 4)
        bin_path = bin_path.strip()
        unix = bin_path[2:].replace("\\", "/") if bin_path.startswith("Z:") else bin_path
        sections.append((int(base, 16), int(file_base, 16), int(start, 16), int(size, 16), unix))
    path = args.dump if mod == "self" else os.path.join(prefix, "drive_c/windows/system32", mod)
    code_end = data_in_text(args.objdump, path, sections[0][0], sections[0][1])
    m = collections.Counter()
    for base, file_base, start, size, unix in sections:
        code = open(unix, "rb").read()
        if code_end is not None and start < code_end < start + size:
            size = code_end - start
            code = code[:size]

        def raw_at(a):
            return code[a - start:a - start + 15]

        cs = capstone_sweep(code, start)
        od = objdump_sweep(args.objdump, path, file_base, base, start, size)
        ours = decode_ours(args, env, tmp, "decode", mod, sorted(set(a for a, *_ in cs) | set(a for a, *_ in od)))
        for a, size_, mn, op, _ in cs:
            o = ours[a]
            where = "%s %08x" % (mod, a)
            m["cs"] += 1
            ok = compare_flow(div, where, raw_at(a), a, size_, mn, op, o)
            m["cs_len"] += ok
            if not ok:
                continue
            is_branch = is_call_mnemonic(mn) or is_jump_mnemonic(mn)
            if is_branch and re.fullmatch(r"0x[0-9a-f]+", op):
                m["cs_tgt"] += 1
                m["cs_tgt_ok"] += (o[2] or o[3]) and o[4] == int(op, 16)
            # call/jmp dword ptr [disp32]: the target is the value of the pointer cell.
            if re.fullmatch(r"(call|jmp) dword ptr \[0x[0-9a-f]+\]", mn + " " + op):
                m["cell"] += 1
                m["cell_ok"] += o[4] == o[6]
                if o[4] != o[6]:
                    div.add("cell", where, raw_at(a), "%s %s ours %08x cell %08x" % (mn, op, o[4], o[6]))
            omn_all, _ = ours_split(o[5])
            m["mn"] += 1
            same_mn = norm_mnemonic(omn_all) == norm_mnemonic(mn)
            m["mn_ok"] += same_mn
            if not same_mn:
                div.add("mnemonic", where, raw_at(a), "capstone '%s %s' ours '%s'" % (mn, op, o[5]))
            cmn = norm_cond(mn)
            # Integer instructions of the list, and every MMX/SSE instruction with register operands.
            simd = re.search(r"\bx?mm\d", op) is not None and "st(" not in op
            if ((cmn in TEXT_MNEMONICS and "st(" not in op and "mm" not in op) or simd) and not is_branch:
                omn, oop = ours_split(o[5])
                m["txt"] += 1
                same = norm_cond(omn) == cmn and same_operands(cmn, oop, op)
                m["txt_ok"] += same
                if not same:
                    div.add("text", where, raw_at(a), "capstone '%s %s' ours '%s %s' [%s | %s]" % (
                        mn, op, omn, oop, norm_operands(op), norm_operands(oop)))
        # objdump: lengths from consecutive boundaries inside the section, and relative targets.
        for (a, ins, target), (b, _, _) in zip(od, od[1:] + [(start + size, "", None)]):
            if a not in ours:
                continue
            o = ours[a]
            where = "%s %08x objdump" % (mod, a)
            if ins.startswith("(bad)"):
                if o[1]:
                    div.add("validity", where, raw_at(a), "objdump (bad) | ours '%s' len %d" % (o[5][:40], o[0]))
                continue
            if o[1] and a + o[0] > start + size:
                continue  # runs past the end of the section, where objdump stops
            m["od"] += 1
            if not o[1] or o[0] != b - a:
                div.add("validity" if not o[1] else "length", where, raw_at(a),
                        "objdump '%s' len %d | ours '%s' len %d" % (ins[:40], b - a, o[5][:40], o[0]))
                continue
            m["od_len"] += 1
            if target is not None:
                m["od_tgt"] += 1
                good = (o[2] or o[3]) and o[4] == target
                m["od_tgt_ok"] += good
                if not good:
                    div.add("target", where, raw_at(a), "objdump '%s' | ours %08x call %d jmp %d" % (
                        ins, o[4], o[2], o[3]))
    report.append(
        "%-13s pointer cells %6.2f%% of %d, mnemonics %6.2f%% of %d" % (
            mod, 100.0 * m["cell_ok"] / max(1, m["cell"]), m["cell"], 100.0 * m["mn_ok"] / max(1, m["mn"]), m["mn"]))
    report.append(
        "%-13s capstone: %7d insns, length %6.2f%%, targets %6.2f%% of %d, text %6.2f%% of %d | objdump: "
        "length %6.2f%%, targets %6.2f%% of %d" % (
            mod, m["cs"], 100.0 * m["cs_len"] / max(1, m["cs"]), 100.0 * m["cs_tgt_ok"] / max(1, m["cs_tgt"]),
            m["cs_tgt"], 100.0 * m["txt_ok"] / max(1, m["txt"]), m["txt"],
            100.0 * m["od_len"] / max(1, m["od"]), 100.0 * m["od_tgt_ok"] / max(1, m["od_tgt"]), m["od_tgt"]))
    return m


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dump", required=True)
    ap.add_argument("--wine", required=True)
    ap.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    ap.add_argument("--report", required=True)
    ap.add_argument("--modules", nargs="*", default=MODULES)
    ap.add_argument("--divergences", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                          "expected_divergences.txt"))
    ap.add_argument("--random", type=int, default=0, help="bytes of random code to compare instead of the modules")
    ap.add_argument("--min-random-insns", type=int, default=1000000)
    ap.add_argument("--seed", type=int, default=20261212)
    args = ap.parse_args()
    build = os.environ.get("ZUN_BINARY_DIR", os.path.dirname(os.path.dirname(os.path.dirname(args.dump))))
    prefix = os.environ.get("WINEPREFIX", os.path.join(build, "wineprefix"))
    env = dict(os.environ, BUILD_DIR=build)
    entries = load_divergences(args.divergences)
    report = []
    ok = True
    if args.random:
        div = Divergences(entries)
        with tempfile.TemporaryDirectory(dir=build) as tmp:
            n = random_compare(args, env, tmp, report, div)
        report += div.summary("random bytes")
        if n < args.min_random_insns:
            report.append("FAIL: only %d instructions, fewer than %d" % (n, args.min_random_insns))
            ok = False
        # Kinds that never show on random bytes; the entries for them come from real code.
        checked = [div]
    else:
        div = Divergences(entries)
        sweep = Divergences(entries)
        t = collections.Counter()
        with tempfile.TemporaryDirectory(dir=build) as tmp:
            for mod in args.modules:
                t.update(compare_module(args, env, tmp, prefix, mod, report, div))
            sweep_len = opcode_sweep(args, env, tmp, report, sweep)
        pct = dict(cs_len=100.0 * t["cs_len"] / max(1, t["cs"]), cs_tgt=100.0 * t["cs_tgt_ok"] / max(1, t["cs_tgt"]),
                   txt=100.0 * t["txt_ok"] / max(1, t["txt"]), od_len=100.0 * t["od_len"] / max(1, t["od"]),
                   od_tgt=100.0 * t["od_tgt_ok"] / max(1, t["od_tgt"]),
                   cell=100.0 * t["cell_ok"] / max(1, t["cell"]), mn=100.0 * t["mn_ok"] / max(1, t["mn"]))
        report.append("TOTAL         capstone: %d insns, length %.3f%%, targets %.3f%%, text %.3f%% | objdump: length "
                      "%.3f%%, targets %.3f%%" % (t["cs"], pct["cs_len"], pct["cs_tgt"], pct["txt"], pct["od_len"],
                                                  pct["od_tgt"]))
        report.append("TOTAL         pointer cells %.3f%% of %d, mnemonics %.3f%% of %d" % (
            pct["cell"], t["cell"], pct["mn"], t["mn"]))
        report += div.summary("modules")
        report += sweep.summary("opcode sweep")
        ok = (sweep_len >= FLOOR_SWEEP and pct["cell"] >= FLOOR_TARGET and pct["mn"] >= FLOOR_TEXT and
              pct["cs_len"] >= FLOOR_LENGTH and pct["cs_tgt"] >= FLOOR_TARGET and pct["txt"] >= FLOOR_TEXT and
              pct["od_len"] >= FLOOR_LENGTH and pct["od_tgt"] >= FLOOR_TARGET)
        checked = [div, sweep]
    unlisted = [u for d in checked for u in d.unlisted]
    if unlisted:
        ok = False
        report.append("FAIL: %d disagreements not in %s" % (len(unlisted), args.divergences))
    with open(args.report, "w") as f:
        f.write("\n".join(report) + "\n\nUnlisted disagreements (first 3000):\n" + "\n".join(unlisted[:3000]) + "\n")
    print("\n".join(report))
    print("\n".join(unlisted[:50]))
    print("report:", args.report)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
