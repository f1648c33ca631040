#!/usr/bin/python3
"""Agreement of a module's own symbol data with the standard tools, at every call site.

For every call instruction of the module's code (objdump -d), the address looked up is its return address - 1
(the address a stack walker looks up). Looked up in the symbol data:
  - the routine (FindPublic) against the nearest code symbol of `nm -C -n` at or below it ("::" read as ".");
  - the line (FindLine) and the unit (FindSegment) against one batch run of `addr2line -f -C -e`.
The lookups come from the library's reader under Wine (--tool: SymbolTool.exe's "lookups" mode loads the module
and builds its map), or with --python from this script's own reading of the resource (a check of the generator
alone, without the reader).

Every disagreement is sorted into the first class below that explains it; the divergence file (expected
divergences: "class | kind | reason") names the classes accepted for this module. A disagreement of no class, or
of a class the file does not accept, fails the comparison.

Classes:
  cut-255            the routine's name is nm's cut at 255 bytes (packed-string limit)
  alias              the routine's name is another symbol at the same address
  section-named      nm's nearest symbol is a lone `.text$<name>`; the routine is named by the demangled suffix
  past-last-routine  nm has no routine at or below the address
  no-rows            code without line rows: the data has no segment there, addr2line gives line 0 and the name of
                     the compilation unit (from its debug information, not from a row)
  bfd-file           GNU addr2line names another file of the compilation unit than the row's (DWARF 5 file
                     numbers of routines kept from another unit, e.g. inline members of a header), with the same line;
                     llvm-addr2line, asked in one batch for these addresses, names the data's unit and line
"""
import argparse
import bisect
import collections
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import make_symbols  # noqa: E402
import pefile  # noqa: E402

KINDS = {"public", "line", "unit"}
CLASSES = ["cut-255", "alias", "section-named", "past-last-routine", "no-rows", "bfd-file"]


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, errors="replace", **kw).stdout


def dotted(name):
    return name.replace("::", ".")


def load_divergences(path):
    """{(class, kind): reason} from lines "class | kind | reason"."""
    accepted = {}
    for n, line in enumerate(open(path), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = [x.strip() for x in line.split("|", 2)]
        if len(parts) != 3 or parts[0] not in CLASSES or parts[1] not in KINDS or not parts[2]:
            raise SystemExit("%s:%d: expected 'class | kind | reason' with a known class and kind" % (path, n))
        accepted[(parts[0], parts[1])] = parts[2]
    return accepted


class Module:
    def __init__(self, path, tools):
        self.path = path
        self.symbols = make_symbols.symbols_file(path)  # a stripped module's debug file: its symbols and DWARF
        self.tools = tools
        self.image = make_symbols.Image(path)
        self.base = self.image.image_base

    def call_sites(self):
        """Return addresses - 1 of the call instructions in the code range (absolute, image base)."""
        out = []
        text = run([self.tools.objdump, "-d", "--insn-width=16", self.path])
        for m in re.finditer(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\tcall", text, re.M):
            addr = int(m.group(1), 16)
            if self.image.code_base <= addr < self.image.code_top:
                out.append(addr + len(m.group(2).split()) - 1)
        return sorted(set(out))

    def nm_symbols(self):
        """Sorted addresses and, per address, the names in nm -n order: (real names, lone section suffixes)."""
        real, sections = collections.defaultdict(list), collections.defaultdict(list)
        for addr, kind, name in make_symbols.parse_nm(run([self.tools.nm, "-C", "-n", self.symbols])):
            if kind not in "tT" or not (self.image.code_base <= addr < self.image.code_top):
                continue
            if name.startswith(".text$") and len(name) > 6:
                sections[addr].append(name[6:])
            elif not name.startswith("."):
                real[addr].append(name)
        suffixes = make_symbols.demangle_all(sorted({s for v in sections.values() for s in v}), self.tools.cxxfilt)
        table = {a: (v, []) for a, v in real.items()}
        for a, v in sections.items():
            if a not in table:
                table[a] = ([], [suffixes.get(s, s) for s in v])
        return sorted(table), table

    def addr2line(self, addrs, tool=None):
        """{address: (file name without path or None, line or 0)} from one batch run."""
        if not addrs:
            return {}
        with tempfile.TemporaryFile("w+") as f:
            f.write("\n".join("%x" % a for a in addrs) + "\n")
            f.seek(0)
            out = subprocess.run([tool or self.tools.addr2line, "-f", "-C", "-e", self.symbols], stdin=f, check=True,
                                 capture_output=True, text=True, errors="replace").stdout.splitlines()
        res = {}
        for i, a in enumerate(addrs):
            loc = out[2 * i + 1]
            loc = re.sub(r" \(discriminator \d+\)$", "", loc)
            file, _, line = loc.rpartition(":")
            name = None if file in ("??", "") else os.path.basename(file)
            res[a] = (name, int(line) if line.isdigit() else 0)
        return res


def python_lookups(module, addrs):
    """The lookups from this script's own reading of the module's "EXCEPT" resource."""
    pe = pefile.PE(module.path, fast_load=True)
    off, size = make_symbols.find_resource(pe, "ZUN", "EXCEPT")
    flags, plain = make_symbols.read_symbol_data(pe.__data__[off:off + size])
    segs, pubs, rows, _ = make_symbols.decode_plain(plain, bool(flags & make_symbols.FLAG_MINIMAL))
    cb, top = module.image.code_base, module.image.code_top
    pub_addrs = [cb + a for a, _ in pubs]
    seg_starts = [cb + s for s, _, _ in segs]
    row_addrs = [cb + a for _, a in rows]
    res = {}
    for q in addrs:
        i = bisect.bisect_right(pub_addrs, q) - 1
        name = pubs[i][1] if i >= 0 and (i + 1 < len(pubs) or q < top) else None
        j = bisect.bisect_right(seg_starts, q) - 1
        seg = segs[j] if j >= 0 and q < seg_starts[j] + segs[j][1] else None
        k = bisect.bisect_right(row_addrs, q) - 1
        line = 0
        if seg and k >= 0 and seg_starts[j] <= row_addrs[k] <= seg_starts[j] + seg[1]:
            line = rows[k][0]
        res[q] = (name, seg[2] if seg else None, line)
    return res


def tool_lookups(module, addrs, tool, wine):
    """The lookups of the library's reader: SymbolTool.exe lookups <module> <rva file> <out file>."""
    with tempfile.TemporaryDirectory() as d:
        inp, out = os.path.join(d, "rvas.txt"), os.path.join(d, "lookups.txt")
        with open(inp, "w") as f:
            f.write("\n".join("%x" % (a - module.base) for a in addrs) + "\n")
        subprocess.run([wine, tool, "lookups", module.path, inp, out], check=True, timeout=600)
        res = {}
        for line in open(out, encoding="utf-8"):
            rva, pub, unit, num = line.rstrip("\n").split("\t")
            res[int(rva, 16) + module.base] = (pub or None, unit or None, int(num))
    if len(res) != len(addrs):
        raise SystemExit("the tool answered %d of %d lookups" % (len(res), len(addrs)))
    return res


def classify_public(got, q, nm_addrs, nm_table):
    """(expected name, class or None when agreeing, else 'unexplained')."""
    i = bisect.bisect_right(nm_addrs, q) - 1
    if i < 0:
        return None, "past-last-routine" if got is not None else None
    real, lone = nm_table[nm_addrs[i]]
    want = dotted(real[0] if real else lone[0])
    if got is None:
        return want, "unexplained"
    got = dotted(got)
    if got == want and real:
        return want, None
    if not real and got in (dotted(x) for x in lone):
        return want, "section-named"
    if got in (dotted(x) for x in real[1:]):
        return want, "alias"
    if any(got == dotted(make_symbols.cut_utf8(x).decode("utf-8")) for x in real):
        return want, "cut-255"
    return want, "unexplained"


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("module")
    p.add_argument("--tool", help="SymbolTool.exe (the library's reader under Wine)")
    p.add_argument("--wine", default=os.path.join(HERE, "..", "..", "tools", "wine-run"))
    p.add_argument("--python", action="store_true", help="read the resource here instead of through the tool")
    p.add_argument("--divergences", default=os.path.join(HERE, "expected_divergences.txt"))
    p.add_argument("--nm", default="i686-w64-mingw32-nm")
    p.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    p.add_argument("--addr2line", default="i686-w64-mingw32-addr2line")
    p.add_argument("--cxxfilt", default="i686-w64-mingw32-c++filt")
    p.add_argument("--llvm-addr2line", default="llvm-addr2line")
    p.add_argument("--report")
    p.add_argument("--min-sites", type=int, default=100)
    a = p.parse_args()
    accepted = load_divergences(a.divergences)
    module = Module(a.module, a)
    addrs = module.call_sites()
    if len(addrs) < a.min_sites:
        raise SystemExit("only %d call sites in %s" % (len(addrs), a.module))
    nm_addrs, nm_table = module.nm_symbols()
    lines = module.addr2line(addrs)
    if a.python:
        got = python_lookups(module, addrs)
    else:
        if not a.tool:
            raise SystemExit("--tool or --python")
        got = tool_lookups(module, addrs, a.tool, a.wine)

    # The second reader of the line table, asked only where GNU addr2line names another file at the same line.
    odd = [q for q in addrs if got[q][1] not in (None, lines[q][0]) and got[q][2] == lines[q][1]]
    llvm = module.addr2line(odd, a.llvm_addr2line)

    counts = collections.Counter()
    agree = collections.Counter()
    failures = []
    examples = {}

    def note(kind, q, cls, detail):
        if cls is None:
            agree[kind] += 1
            return
        counts[(cls, kind)] += 1
        examples.setdefault((cls, kind), "%08x %s" % (q, detail[:160]))
        if (cls, kind) not in accepted:
            failures.append("%-8s %08x %s: %s" % (kind, q, cls, detail[:300]))

    for q in addrs:
        pub, unit, line = got[q]
        want, cls = classify_public(pub, q, nm_addrs, nm_table)
        note("public", q, cls, "map %r, nm %r" % (pub, want))
        file, wline = lines[q]
        if unit == file:
            note("unit", q, None, "")
        else:
            if unit is None and line == 0 and wline == 0:
                cls = "no-rows"
            elif q in llvm and llvm[q] == (unit, line):
                cls = "bfd-file"
            else:
                cls = "unexplained"
            note("unit", q, cls, "map %r, addr2line %r:%d, llvm-addr2line %r" % (unit, file, wline, llvm.get(q)))
        if line == wline:
            note("line", q, None, "")
        elif line == 0 and file is None:
            note("line", q, "no-rows", "map %d, addr2line %d" % (line, wline))
        else:
            note("line", q, "unexplained", "map %d, addr2line %d (unit %r / %r)" % (line, wline, unit, file))

    report = ["%s: %d call sites" % (os.path.basename(a.module), len(addrs))]
    for kind in sorted(KINDS):
        report.append("  %-6s agree %d" % (kind, agree[kind]))
    for (cls, kind), n in sorted(counts.items()):
        mark = "" if (cls, kind) in accepted else "  NOT ACCEPTED"
        report.append("  %-18s %-6s %6d  e.g. %s%s" % (cls, kind, n, examples[(cls, kind)], mark))
    report += ["unexplained: " + f for f in failures[:40]]
    text = "\n".join(report) + "\n"
    if a.report:
        open(a.report, "w").write(text)
    print(text, end="")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
