#!/usr/bin/python3
"""Writes the symbol files of a module from its true symbols, independently of the library's readers.

Truth: code and data publics from `nm -C --defined-only`, source lines from `objdump --dwarf=decodedline`, call
sites from `objdump -d` with their lines from `addr2line`. Module layout from python3-pefile.

Usage: make_symbol_files.py --module X.dll --out DIR [--prefix i686-w64-mingw32-] [--sources a.cpp,b.cpp]
                            [--only td32,map,jdbg,pdb,embedded]
Writes into DIR, named after the module (M = its name without extension):
  M.tds          compiler debug information, signature "FB0A", plain
  M.fb09.tds     the same as "FB09"
  M.pe.tds       a PE image whose last section holds the debug directory and the "FB0A" block
  M.emb.dll      a copy of the module whose debug directory points at the "FB0A" block (loadable)
  M.rsds.dll     a copy whose debug directory points at a program database reference ("RSDS") instead
  M.map          the linker's detailed map text
  M.jdbg         the debug data file
  M.pdb          the table the test double of the debug-help library answers from
  callsites.txt  rva, line, source file, routine (tab-separated) of the call instructions in --sources

Layouts chosen here where the formats leave them open (all little-endian):
TD32 block: "FB0A"/"FB09", uint32 offset of the directory. Directory: uint16 header size (16), uint16 entry size
  (12), uint32 entry count, uint32 next directory (0), uint32 flags (0); entries uint16 type, uint16 module index,
  uint32 offset, uint32 size (offsets from the block's start). Module (0x120): uint16 overlay, uint16 library,
  uint16 segment count, uint16 style, uint32 name index, 16 reserved bytes, then 12-byte segment records at 28.
  Source module (0x127): uint16 file count, uint16 segment count, uint32 file offsets, uint32 start/end pairs and
  uint16 segment numbers per segment; per file uint16 block count, uint32 name index, uint32 block offsets; per
  block uint16 segment, uint16 n, n uint32 offsets, n uint16 lines. Global symbols (0x129) behind a 32-byte
  header, symbols (0x125) behind a 4-byte one; procedures kind 0x205 (48 bytes: offset at 28, segment at 32,
  name index at 40), data kind 0x202 (24 bytes: offset at 4, segment at 8, name index at 16).
Linker map columns (from 0): segment table " SSSS:AAAAAAAA LLLLLLLLH " name in 25-46, class in 47-69;
  detailed segments " SSSS:OOOOOOOO LLLLLLLL C=CODE     S=.text         G=(none)        M=<source path>";
  publics " SSSS:OOOOOOOO       name"; line numbers in groups "%6d SSSS:OOOOOOOO", four to a line;
  "Program entry point at SSSS:OOOOOOOO".
JDBG: the 34-byte header, then the streams units, source names (empty), symbols, line numbers, then the words
  (name table) and the module name; names at 1-based offsets into the words; the file padded to 4 bytes.
"""
import argparse
import bisect
import os
import re
import struct
import subprocess
import sys

import pefile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools'))
import make_symbols  # noqa: E402  (symbols_file: a stripped module's debug file)


def run(cmd, stdin=None):
    return subprocess.run(cmd, input=stdin, capture_output=True, text=True, check=True).stdout


class Module:
    def __init__(self, path, prefix):
        self.path = path
        pe = pefile.PE(path, fast_load=True)
        self.base = pe.OPTIONAL_HEADER.ImageBase
        self.sections = [(s.Name.rstrip(b'\0').decode('latin-1'), s.VirtualAddress,
                          max(s.Misc_VirtualSize, s.SizeOfRawData), s.Characteristics) for s in pe.sections]
        text = self.sections[0]
        assert text[3] & 0x20, 'the first section must be code'
        self.text_rva, self.text_size = text[1], text[2]
        self.data_rva = pe.OPTIONAL_HEADER.BaseOfData
        self.data_segment = next(i + 1 for i, s in enumerate(self.sections) if s[1] <= self.data_rva < s[1] + s[2])
        self.entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
        pe.close()
        self.symbols = make_symbols.symbols_file(path)  # nm, addr2line and the DWARF read the debug file
        self.code, self.data = self.read_publics(prefix)
        self.rows, self.sequences = self.read_lines(prefix)

    def read_publics(self, prefix):
        code, data, seen = [], [], set()
        for line in run([prefix + 'nm', '-C', '--defined-only', self.symbols]).splitlines():
            m = re.match(r'([0-9a-f]{8}) (\w) (.+)$', line)
            if not m or m.group(3).startswith('.'):
                continue
            rva = int(m.group(1), 16) - self.base
            key = (rva, m.group(3))
            if key in seen:
                continue
            seen.add(key)
            if m.group(2) in 'Tt' and 0 <= rva - self.text_rva < self.text_size:
                code.append(key)
            elif m.group(2) in 'DdBb' and rva >= self.data_rva:
                data.append(key)
        return sorted(code), sorted(data)

    def read_lines(self, prefix):
        """Rows (rva, line, file path) with one row per address (the last one), and (file, start, end) ranges."""
        rows, ranges = [], []
        header = ''
        for line in run([prefix + 'objdump', '--dwarf=decodedline', self.symbols]).splitlines():
            if line.endswith(':') and ' ' not in line.strip():
                header = line[:-1]
                continue
            m = re.match(r'(\S+)\s+(\d+|-)\s+0x([0-9a-f]+)', line)
            if not m:
                continue
            rva = int(m.group(3), 16) - self.base
            path = header if os.path.basename(header) == m.group(1) else m.group(1)
            if m.group(2) == '-':
                rows.append((rva, None, path))
            else:
                rows.append((rva, int(m.group(2)), path))
        # one row per address inside a sequence (the last), and contiguous ranges of one file
        out = []
        for i, (rva, line, path) in enumerate(rows):
            if line is None:
                if ranges and ranges[-1][2] is None:
                    ranges[-1][2] = rva
                continue
            if out and out[-1][0] == rva:
                out[-1] = (rva, line, path)
            else:
                out.append((rva, line, path))
            if not ranges or ranges[-1][2] is not None or ranges[-1][0] != path:
                if ranges and ranges[-1][2] is None:
                    ranges[-1][2] = rva
                ranges.append([path, rva, None])
        # sequences of code dropped by the linker sit at 0: only those inside the code section count
        ranges = [(p, s, e) for p, s, e in ranges
                  if e is not None and e > s and self.text_rva <= s and e <= self.text_rva + self.text_size]
        out = [r for r in out if 0 <= r[0] - self.text_rva < self.text_size]
        # neighbouring sequences of one file (apart by alignment padding at most) form one stretch of its unit
        merged = []
        for p, s, e in sorted(ranges, key=lambda r: r[1]):
            if merged and merged[-1][0] == p and 0 <= s - merged[-1][2] < 16:
                merged[-1] = (p, merged[-1][1], e)
            else:
                merged.append((p, s, e))
        return sorted(out), merged

    def routine_at(self, rva):
        i = bisect.bisect_right(self.code, (rva, '\uffff'))
        return self.code[i - 1][1] if i else None

    def rows_in(self, start, end):
        lo = bisect.bisect_left(self.rows, (start,))
        hi = bisect.bisect_left(self.rows, (end,))
        return self.rows[lo:hi]

    def call_sites(self, prefix, sources):
        sites = []
        for line in run([prefix + 'objdump', '-d', '--no-show-raw-insn', self.path]).splitlines():
            m = re.match(r'\s*([0-9a-f]+):\s+call', line)
            if m:
                sites.append(int(m.group(1), 16))
        answer = run([prefix + 'addr2line', '-e', self.symbols], stdin=''.join('%x\n' % a for a in sites)).splitlines()
        out = []
        for a, where in zip(sites, answer):
            path, _, line = where.rpartition(':')
            if os.path.basename(path) in sources and line.isdigit():
                out.append((a - self.base, int(line), os.path.basename(path), self.routine_at(a - self.base)))
        return out


def base_name(path):
    return re.split(r'[\\/]', path)[-1]


# ---- TD32 ----

class NamePool:
    def __init__(self):
        self.names, self.index = [], {}

    def add(self, name):
        raw = name.encode('utf-8')[:255]
        if raw not in self.index:
            self.names.append(raw)
            self.index[raw] = len(self.names)
        return self.index[raw]

    def bytes(self):
        return struct.pack('<I', len(self.names)) + b''.join(bytes([len(n)]) + n + b'\0' for n in self.names)


def pad4(b):
    return b + b'\0' * (-len(b) % 4)


def td32_block(mod, signature):
    pool = NamePool()
    subsections = []  # (type, module index, bytes)
    files = {}
    for path, start, end in mod.sequences:
        files.setdefault(path, []).append((start, end))
    modules = sorted(files.items())
    for index, (path, ranges) in enumerate(modules, 1):
        records = [struct.pack('<HHII', 1, 1, s - mod.text_rva, e - s) for s, e in ranges]
        # flags 0: not read; read, it would give the next module's code (from its second byte) this module's name
        s, e = modules[index % len(modules)][1][0]
        records.append(struct.pack('<HHII', 1, 0, s + 1 - mod.text_rva, e - s - 1))
        name = pool.add(path)
        subsections.append((0x120, index, struct.pack('<HHHHI16s', 0, 0, len(records), 0, name, b'') + b''.join(records)))
        # source module: one file, one block per range
        blocks = []
        for s, e in ranges:
            rows = mod.rows_in(s, e)
            offs = b''.join(struct.pack('<I', r[0] - mod.text_rva) for r in rows)
            lines = b''.join(struct.pack('<H', r[1] & 0xFFFF) for r in rows)
            blocks.append(pad4(struct.pack('<HH', 1, len(rows)) + offs + lines))
        head = 4 + 4 + 8 * len(ranges) + 2 * len(ranges)
        head += -head % 4
        file_rec_size = 6 + 4 * len(blocks)
        file_rec_size += -file_rec_size % 4
        block_offs, at = [], head + file_rec_size
        for b in blocks:
            block_offs.append(at)
            at += len(b)
        data = struct.pack('<HHI', 1, len(ranges), head)
        data += b''.join(struct.pack('<II', s - mod.text_rva, e - mod.text_rva) for s, e in ranges)
        data += struct.pack('<%dH' % len(ranges), *([1] * len(ranges)))
        data = pad4(data)
        data += pad4(struct.pack('<HI', len(blocks), name) + b''.join(struct.pack('<I', o) for o in block_offs))
        data += b''.join(blocks)
        subsections.append((0x127, index, data))
    symbols = []
    for rva, name in mod.code:
        symbols.append(struct.pack('<HH24sIH6sI4s', 46, 0x205, b'', rva - mod.text_rva, 1, b'', pool.add(name), b''))
    for rva, name in mod.data:
        symbols.append(struct.pack('<HHIH6sI4s', 22, 0x202, rva - mod.data_rva, mod.data_segment, b'', pool.add(name), b''))
    # a procedure whose name index lies beyond the pool: skipped
    symbols.append(struct.pack('<HH24sIH6sI4s', 46, 0x205, b'', 1, 1, b'', len(pool.names) + 7, b''))
    if signature == b'FB0A':
        subsections.append((0x129, 0, b'\0' * 32 + b''.join(symbols)))
    else:
        subsections.append((0x125, 0, struct.pack('<I', 1) + b''.join(symbols)))
    subsections.insert(0, (0x130, 0, pool.bytes()))
    body, entries = b'', []
    for kind, index, data in subsections:
        entries.append(struct.pack('<HHII', kind, index, 8 + len(body), len(data)))
        body += pad4(data)
    directory = struct.pack('<HHIII', 16, 12, len(entries), 0, 0) + b''.join(entries)
    return signature + struct.pack('<I', 8 + len(body)) + body + directory


def with_debug_section(path, block, kind=9):
    """A copy of the PE image with a last section ".debug": a debug directory entry, then the block."""
    pe = pefile.PE(path)
    data = bytearray(pe.__data__)
    falign, salign = pe.OPTIONAL_HEADER.FileAlignment, pe.OPTIONAL_HEADER.SectionAlignment
    table = pe.sections[-1].get_file_offset() + 40
    assert table + 40 <= pe.OPTIONAL_HEADER.SizeOfHeaders, 'no room for a section header'
    last = pe.sections[-1]
    rva = (last.VirtualAddress + max(last.Misc_VirtualSize, 1) + salign - 1) // salign * salign
    raw = (len(data) + falign - 1) // falign * falign
    content = struct.pack('<IIHHIIII', 0, 0, 0, 0, kind, len(block), rva + 32, raw + 32) + b'\0' * 4 + block
    size = (len(content) + falign - 1) // falign * falign
    header = struct.pack('<8sIIIIIIHHI', b'.debug', len(content), rva, size, raw, 0, 0, 0, 0, 0x42000040)
    data[table:table + 40] = header
    pe_off = pe.DOS_HEADER.e_lfanew
    struct.pack_into('<H', data, pe_off + 6, len(pe.sections) + 1)
    opt = pe_off + 24
    struct.pack_into('<I', data, opt + 56, (rva + len(content) + salign - 1) // salign * salign)  # SizeOfImage
    struct.pack_into('<II', data, opt + 96 + 6 * 8, rva, 28)  # the debug directory
    struct.pack_into('<I', data, opt + 64, 0)  # checksum: not checked for DLLs
    data += b'\0' * (raw - len(data)) + content + b'\0' * (size - len(content))
    pe.close()
    return bytes(data)


# ---- linker map ----

def linker_map(mod):
    out = ['', ' Start         Length     Name                   Class']
    classes, seen_data = [], False
    for i, (name, rva, size, flags) in enumerate(mod.sections, 1):
        if rva == mod.data_rva:
            seen_data = True
        cls = 'DATA' if seen_data else ('CODE' if flags & 0x20 else 'ICODE')
        classes.append(cls)
        out.append(' %04X:%08X %08XH %-22s%s' % (i, rva, size, name[:22], cls))
    first_data = mod.data_rva
    out += ['', '', 'Detailed map of segments', '']
    for path, start, end in mod.sequences:
        out.append(' %04X:%08X %08X C=CODE     S=.text         G=(none)        M=%s'
                   % (1, start - mod.text_rva, end - start, path.replace('/', '\\')))
    out += ['', '', '  Address         Publics by Value', '']
    entries = [(1, rva - mod.text_rva, name) for rva, name in mod.code]
    for rva, name in mod.data:
        seg = next((i for i, s in enumerate(mod.sections, 1) if s[1] <= rva < s[1] + s[2]), None)
        if seg:
            entries.append((seg, rva - mod.sections[seg - 1][1], name))
    for seg, off, name in sorted(entries, key=lambda e: (mod.sections[e[0] - 1][1] + e[1])):
        out.append(' %04X:%08X       %s' % (seg, off, name))
    files = {}
    for path, start, end in mod.sequences:
        files.setdefault(path, []).append((start, end))
    for path, ranges in sorted(files.items(), key=lambda f: f[1][0][0]):
        rows = [r for s, e in ranges for r in mod.rows_in(s, e)]
        unit = os.path.splitext(base_name(path))[0]
        out += ['', 'Line numbers for %s(%s) segment .text' % (unit, path.replace('/', '\\')), '']
        for i in range(0, len(rows), 4):
            out.append(''.join('%6d %04X:%08X' % (r[1], 1, r[0] - mod.text_rva) for r in rows[i:i + 4]))
    out += ['', 'Program entry point at %04X:%08X' % (1, mod.entry - mod.text_rva), '']
    del first_data, classes
    return '\r\n'.join(out).encode('utf-8')


# ---- JDBG ----

PACKED = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_'


def base128(values):
    out = bytearray()
    for v in values:
        v &= 0xFFFFFFFF
        while True:
            b = v & 0x7F
            v >>= 7
            out.append(b | (0x80 if v else 0))
            if not v:
                break
    return bytes(out)


def stream(items):
    values = []
    for item in items:
        values += item
    return base128(values + [0x7FFFFFFF])


def packed(text):
    codes = [PACKED.index(c) + 1 for c in text] + [0]
    codes += [0] * (-len(codes) % 4)
    out = bytearray()
    for i in range(0, len(codes), 4):
        v = codes[i] | codes[i + 1] << 6 | codes[i + 2] << 12 | codes[i + 3] << 18
        out += struct.pack('<I', v)[:3]
    return bytes(out)


def jdbg_name(text):
    if re.fullmatch(r'[0-9A-Za-z_]{1,254}', text):
        return packed(text)
    if re.fullmatch(r'@[0-9A-Za-z_]{1,254}', text):
        return b'\2' + packed(text[1:])
    return b'\1' + bytes(b if b == 0xAA else b ^ 0xAA for b in text.encode('utf-8')) + b'\0'


class Words:
    def __init__(self):
        self.data, self.index = bytearray(), {}

    def add(self, text):
        if text not in self.index:
            self.index[text] = len(self.data) + 1
            self.data += jdbg_name(text)
        return self.index[text]


def deltas(items):
    """[(a, b, ...)] -> [[a - previous a, b - previous b, ...]]"""
    out, prev = [], None
    for item in items:
        out.append([v - (prev[i] if prev else 0) for i, v in enumerate(item)])
        prev = item
    return out


def jdbg_file(mod, checksum=True):
    words = Words()
    units = [(s - mod.text_rva, words.add(path.replace('/', '\\'))) for path, s, e in mod.sequences]
    procs = [(rva - mod.text_rva, words.add(name), 0) for rva, name in mod.code]
    lines = [(rva - mod.text_rva, line) for rva, line, path in mod.rows]
    module_name = words.add(os.path.splitext(os.path.basename(mod.path))[0])
    areas = [stream(deltas(units)), stream([]), stream(deltas(procs)), stream(deltas(lines)), bytes(words.data)]
    offsets, at = [], 34
    for a in areas:
        offsets.append(at)
        at += len(a)
    body = b''.join(areas)
    header = b'JDBG' + bytes([1]) + struct.pack('<6I', *offsets, offsets[4] + module_name - 1)
    data = bytearray(header + struct.pack('<IB', 0, 1 if checksum else 0) + body)
    data += b'\0' * (-len(data) % 4)
    if checksum:
        # with the field zero, the checksum is the sum of the file's words (it then checks as the format says)
        total = sum(struct.unpack('<%dI' % (len(data) // 4), data)) & 0xFFFFFFFF
        struct.pack_into('<I', data, 29, total)
    return bytes(data)


# ---- program database table (for the test double of the debug-help library) ----

def pdb_table(mod):
    out = ['ZUNFAKEPDB 1']
    for rva, line, path in mod.rows:
        out.append('L %08X %d %s' % (0x80000000 + rva, line, path.replace('/', '\\')))
    for rva, name in mod.code:
        out.append('S %08X 5 %s' % (0x80000000 + rva, name))
    for rva, name in mod.data:
        out.append('S %08X 7 %s' % (0x80000000 + rva, name))  # data: not read
    return ('\r\n'.join(out) + '\r\n').encode('utf-8')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--module', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--prefix', default='i686-w64-mingw32-')
    ap.add_argument('--sources', default='')
    ap.add_argument('--only', default='td32,map,jdbg,pdb,embedded')
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    mod = Module(args.module, args.prefix)
    stem = os.path.join(args.out, os.path.splitext(os.path.basename(args.module))[0])
    only = args.only.split(',')

    def write(name, data):
        with open(name, 'wb') as f:
            f.write(data)

    if 'td32' in only:
        block = td32_block(mod, b'FB0A')
        write(stem + '.tds', block)
        write(stem + '.fb09.tds', td32_block(mod, b'FB09'))
    if 'embedded' in only:
        image = with_debug_section(args.module, td32_block(mod, b'FB0A'))
        write(stem + '.emb' + os.path.splitext(args.module)[1], image)
        write(stem + '.pe.tds', image)
        reference = b'RSDS' + bytes(range(16)) + struct.pack('<I', 1) + b'SymFixture.pdb\0'
        write(stem + '.rsds' + os.path.splitext(args.module)[1], with_debug_section(args.module, reference, 2))
    if 'map' in only:
        write(stem + '.map', linker_map(mod))
    if 'jdbg' in only:
        write(stem + '.jdbg', jdbg_file(mod))
    if 'pdb' in only:
        write(stem + '.pdb', pdb_table(mod))
    if args.sources:
        sites = mod.call_sites(args.prefix, set(args.sources.split(',')))
        with open(os.path.join(args.out, 'callsites.txt'), 'w', encoding='utf-8') as f:
            for rva, line, src, routine in sites:
                f.write('%x\t%d\t%s\t%s\n' % (rva, line, src, routine))
    return 0


if __name__ == '__main__':
    sys.exit(main())
