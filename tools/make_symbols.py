#!/usr/bin/python3
"""The library's own symbol data of a module, and the finishing of the module after its second link.

    make_symbols.py generate --image <first link> --out <EXCEPT.bin> --calibrate <CALIBRATE.bin>
                             [--minimal --zun <module.zun> --identity <file>
                              --settings-in <form text> --settings-out <form text>]
                             [--nm NM] [--objdump OBJDUMP] [--cxxfilt CXXFILT]
    make_symbols.py strip --image <module> --debug <debug file> [--objcopy OBJCOPY]
    make_symbols.py finish --image <second link> [--symbols <debug file>] [--nm NM]
    make_symbols.py dump <EXCEPT.bin | module.zun>

generate reads the first link (its code symbols through `nm -C`, its DWARF line table through
`objdump --dwarf=decodedline`) and writes the resource "EXCEPT" and the 20 placeholder bytes of "CALIBRATE".
With --minimal the resource holds the minimal form and the full data goes to the ".zun" file; the form text of
the settings resource gets "MinDebugInfo" = the identity text of the ".zun" data.

strip moves the module's debug information to the debug file (`objcopy --only-keep-debug`) and strips the module,
leaving a ".gnu_debuglink" to that file: the shipped module carries no DWARF and no symbol table.

finish fills "CALIBRATE" in the linked image from its own headers and nm's anchors (read from the debug file of
a stripped module), then writes the PE checksum (last: the fill breaks the one the linker wrote). On any failure
of strip or finish the image is deleted, so no half-finished module is left behind and the next build links it
again.

The data (all numbers little-endian; the reader is zunExcept/inspect/zunMapFile.cpp):
    0   marker "zunSymbolMap"
    12  uint32 payload length L
    16  uint32 version 3
    20  uint32 identity word 1: CRC-32 of the plain stream
    24  uint32 identity word 2: CRC-32 of the first code section's contents (min(VirtualSize, SizeOfRawData)
        bytes of the file)
    28  uint32 flags: bit 0 = minimal data
    32  uint8  layout byte 0
    33  payload: the plain stream in the compressed-string form (uint32 plain length, uint32 0, uint32 CRC-32 of
        the plain stream, raw deflate at zlib level 2, 15-bit window, memLevel 8), enciphered in place with the
        legacy Blowfish layout (each whole 8-byte block read as two little-endian words, high word first,
        through standard Blowfish; a trailing part is left as it is) under the key CSymbolMapKey + decimal L.
The plain stream; addresses are relative to the code base (the first section when it holds code, else
BaseOfCode):
    segments  uint32 count; per segment uint32 start, uint32 length, then the unit as a packed string
              (minimal: one byte LineNumbers = 1)
    publics   uint32 count; the names as packed strings, one per public in address order (minimal: none); then
              the addresses: the first as uint32, each further one as a packed difference to the previous
    lines     uint32 count (minimal: 0); the first as uint32 line and uint32 address, each further one as two
              packed differences (line, address)
    entry     uint32 entry point
A packed string is one length byte and that many UTF-8 bytes (names are cut at 255 bytes, on a character
boundary); a packed integer is one signed byte in -127..127, or the byte 0x80 and an int32.

Contents:
    routines  the code symbols of `nm -C` (types t and T inside the code range), names as nm prints them, with
              their parameter lists. Section symbols are not routines, except that a `.text$<name>` alone at its
              address names the routine by its demangled suffix. One name per address: a global before a local,
              a real symbol before a section-derived name, then the first in nm's order.
    lines     one row per address: of rows sharing an address in a sequence the last counts (as addr2line
              reads them); rows of sequences outside the code range (discarded code) are dropped.
    units     a segment is a run of rows of one source file, named by the file's name without path; it ends
              where a row of another file starts or where its sequence ends. Code without rows has no segment.

The cipher is a container format, not protection: its key is a constant here and in the reader.
Only the standard library, pefile and pycryptodome (Debian: python3-pefile, python3-pycryptodome) are used.
"""
import argparse
import os
import re
import struct
import subprocess
import sys
import zlib

import pefile
from Cryptodome.Cipher import Blowfish

CSymbolMapKey = "zunSymbolMap/"  # the same constant as in zunExcept/inspect/zunMapFile.h
MARKER = b"zunSymbolMap"
VERSION = 3
FLAG_MINIMAL = 1
CALIBRATE_SIZE = 20
# The placeholder: value 0 with bit 31 set is ignored by the library's own module until the fill.
CALIBRATE_PLACEHOLDER = b"\xff" * CALIBRATE_SIZE
IMAGE_SCN_CNT_CODE = 0x20


class SymbolError(Exception):
    pass


# ---- the image ------------------------------------------------------------------------------------------

class Image:
    """What the data needs from a linked PE image: base, code range, first code section, entry point."""

    def __init__(self, path):
        self.path = path
        self.pe = pefile.PE(path, fast_load=True)
        oh = self.pe.OPTIONAL_HEADER
        self.image_base = oh.ImageBase
        secs = self.pe.sections
        if secs and secs[0].Characteristics & IMAGE_SCN_CNT_CODE:
            first = secs[0]
            self.code_rva = first.VirtualAddress
            top = first.VirtualAddress + first.Misc_VirtualSize
            if len(secs) > 1 and secs[1].Characteristics & IMAGE_SCN_CNT_CODE:
                top = secs[1].VirtualAddress + secs[1].Misc_VirtualSize
            self.code_top_rva = top
        else:
            self.code_rva = oh.BaseOfCode
            self.code_top_rva = oh.BaseOfCode + oh.SizeOfCode
        code = next((s for s in secs if s.Characteristics & IMAGE_SCN_CNT_CODE), None)
        if code is None:
            raise SymbolError("%s: no code section" % path)
        n = min(code.Misc_VirtualSize, code.SizeOfRawData)
        self.code_bytes = self.pe.__data__[code.PointerToRawData:code.PointerToRawData + n]
        self.entry_rva = oh.AddressOfEntryPoint

    @property
    def code_base(self):
        return self.image_base + self.code_rva

    @property
    def code_top(self):
        return self.image_base + self.code_top_rva


# ---- routines -------------------------------------------------------------------------------------------

def run(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, errors="replace").stdout


def parse_nm(text):
    """(address, type, name) of every nm line with an address."""
    out = []
    for line in text.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and re.fullmatch(r"[0-9a-fA-F]+", parts[0]):
            out.append((int(parts[0], 16), parts[1], parts[2]))
    return out


def demangle_all(names, cxxfilt):
    """Demangled forms of assembler names (no leading underscore stripped)."""
    if not names:
        return {}
    res = subprocess.run([cxxfilt, "-n"], input="\n".join(names) + "\n", check=True, capture_output=True,
                         text=True, errors="replace").stdout.splitlines()
    return dict(zip(names, res))


def cut_utf8(name, limit=255):
    data = name.encode("utf-8", "replace")
    if len(data) <= limit:
        return data
    data = data[:limit]
    while data and (data[-1] & 0xC0) == 0x80:  # drop a cut continuation byte
        data = data[:-1]
    if data and data[-1] >= 0xC0:  # and the lead byte it belonged to
        data = data[:-1]
    return data


def routines(nm_text, image, cxxfilt):
    """Sorted [(address, name bytes)]: one routine per code address."""
    by_addr = {}
    order = 0
    lone_sections = []
    for addr, kind, name in parse_nm(nm_text):
        if kind not in "tT" or not (image.code_base <= addr < image.code_top):
            continue
        order += 1
        if name.startswith("."):
            if name.startswith(".text$") and len(name) > 6:
                lone_sections.append((addr, order, name[6:]))
            continue
        rank = (0 if kind == "T" else 1, 0, order)
        by_addr.setdefault(addr, []).append((rank, name))
    suffixes = demangle_all(sorted({s for _, _, s in lone_sections}), cxxfilt)
    for addr, order, suffix in lone_sections:
        if addr not in by_addr:
            by_addr.setdefault(addr, []).append(((2, 1, order), suffixes.get(suffix, suffix)))
    return [(addr, cut_utf8(min(cands)[1])) for addr, cands in sorted(by_addr.items())]


# ---- lines and units ------------------------------------------------------------------------------------

ROW_RE = re.compile(r"^(\S.*?)\s+(\d+|-)\s+(0x[0-9a-fA-F]+|0)(?:\s.*)?$")


def parse_decodedline(text):
    """Sequences of rows [(file, line, address)], each ended by its end row (file, None, address)."""
    seqs, cur = [], []
    for line in text.splitlines():
        m = ROW_RE.match(line)
        if not m or line.startswith("File name"):
            continue
        name, num, addr = m.group(1), m.group(2), int(m.group(3), 16)
        if num == "-":
            cur.append((name, None, addr))
            seqs.append(cur)
            cur = []
        else:
            cur.append((name, int(num), addr))
    return seqs


def lines_and_units(seqs, image):
    """Sorted rows [(address, line)] and segments [(start, length, unit bytes)] (absolute addresses)."""
    rows, segments = [], []
    for seq in seqs:
        if len(seq) < 2 or seq[-1][1] is not None:
            continue
        start, end = seq[0][2], seq[-1][2]
        if not (image.code_base <= start < image.code_top) or end <= start or end > image.code_top:
            continue
        last = {}
        for name, num, addr in seq[:-1]:
            last[addr] = (os.path.basename(name), num)  # of rows at one address, the last counts
        addrs = sorted(last)
        run_start = None
        for i, addr in enumerate(addrs):
            unit, num = last[addr]
            rows.append((addr, num))
            nxt = addrs[i + 1] if i + 1 < len(addrs) else end
            if run_start is None:
                run_start = addr
            if nxt == end or last[nxt][0] != unit:
                segments.append((run_start, nxt - run_start, cut_utf8(unit)))
                run_start = None
    rows.sort()
    segments.sort()
    # Sequences never overlap after a link; if two did, the earlier segment stops where the next starts.
    for i in range(len(segments) - 1):
        s, n, u = segments[i]
        if s + n > segments[i + 1][0]:
            segments[i] = (s, segments[i + 1][0] - s, u)
    segments = [x for x in segments if x[1] > 0]
    dedup = {}
    for addr, num in rows:
        dedup[addr] = num
    return sorted(dedup.items()), segments


# ---- the stream -----------------------------------------------------------------------------------------

def packed_int(v):
    if -127 <= v <= 127:
        return struct.pack("<b", v)
    return b"\x80" + struct.pack("<i", v)


def packed_str(data):
    assert len(data) <= 255
    return bytes([len(data)]) + data


def plain_stream(image, segs, pubs, rows, minimal):
    base = image.code_base
    out = [struct.pack("<I", len(segs))]
    for start, length, unit in segs:
        out.append(struct.pack("<II", start - base, length))
        out.append(b"\x01" if minimal else packed_str(unit))
    out.append(struct.pack("<I", len(pubs)))
    if not minimal:
        out += [packed_str(name) for _, name in pubs]
    prev = None
    for addr, _ in pubs:
        out.append(struct.pack("<I", addr - base) if prev is None else packed_int(addr - prev))
        prev = addr
    rows = [] if minimal else rows
    out.append(struct.pack("<I", len(rows)))
    prev = None
    for addr, line in rows:
        if prev is None:
            out.append(struct.pack("<II", line & 0xFFFFFFFF, addr - base))
        else:
            out.append(packed_int(line - prev[1]) + packed_int(addr - prev[0]))
        prev = (addr, line)
    out.append(struct.pack("<I", (image.image_base + image.entry_rva - base) & 0xFFFFFFFF))
    return b"".join(out)


def compressed_string(plain):
    c = zlib.compressobj(2, zlib.DEFLATED, -15, 8)
    return struct.pack("<III", len(plain), 0, zlib.crc32(plain)) + c.compress(plain) + c.flush()


def legacy_blowfish(data, password, encrypt):
    """Whole 8-byte blocks, each reversed around standard Blowfish (two little-endian words, high word first)."""
    n = len(data) // 8 * 8
    if n == 0 or not password:
        return data
    bf = Blowfish.new(password.encode("latin-1"), Blowfish.MODE_ECB)
    rev = b"".join(data[i:i + 8][::-1] for i in range(0, n, 8))
    done = bf.encrypt(rev) if encrypt else bf.decrypt(rev)
    return b"".join(done[i:i + 8][::-1] for i in range(0, n, 8)) + data[n:]


def symbol_data(plain, code_crc, flags):
    packed = compressed_string(plain)
    payload = legacy_blowfish(packed, CSymbolMapKey + str(len(packed)), True)
    header = MARKER + struct.pack("<IIIII", len(payload), VERSION, zlib.crc32(plain), code_crc, flags) + b"\x00"
    return header + payload


def identity_text(data):
    length, _, w1, w2 = struct.unpack_from("<IIII", data, 12)
    return "$%08x, $%08x, $%08x" % (length, w1, w2)


def read_symbol_data(data):
    """(flags, plain stream) of symbol data; SymbolError when it is not ours."""
    if len(data) < 33 or data[:12] != MARKER:
        raise SymbolError("no symbol data marker")
    length, version, w1, w2, flags = struct.unpack_from("<IIIII", data, 12)
    if version != VERSION or data[32] != 0 or 33 + length > len(data):
        raise SymbolError("unknown version or layout, or short data")
    packed = legacy_blowfish(data[33:33 + length], CSymbolMapKey + str(length), False)
    plen, _, crc = struct.unpack_from("<III", packed, 0)
    plain = zlib.decompress(packed[12:], -15)
    if len(plain) != plen or zlib.crc32(plain) != crc or crc != w1:
        raise SymbolError("payload does not match its header")
    return flags, plain


def decode_plain(plain, minimal):
    """Segments, publics and lines of a plain stream, addresses relative to the code base."""
    pos = 0

    def u32():
        nonlocal pos
        v = struct.unpack_from("<I", plain, pos)[0]
        pos += 4
        return v

    def pint():
        nonlocal pos
        b = struct.unpack_from("<b", plain, pos)[0]
        pos += 1
        if b != -128:
            return b
        v = struct.unpack_from("<i", plain, pos)[0]
        pos += 4
        return v

    def pstr():
        nonlocal pos
        n = plain[pos]
        s = plain[pos + 1:pos + 1 + n].decode("utf-8", "replace")
        pos += 1 + n
        return s

    segs = []
    for i in range(u32()):
        start, length = u32(), u32()
        if minimal:
            pos += 1
            segs.append((start, length, "segment%%%d" % i))
        else:
            segs.append((start, length, pstr()))
    count = u32()
    names = ["public%%%d" % i if minimal else pstr() for i in range(count)]
    pubs, addr = [], None
    for name in names:
        addr = u32() if addr is None else addr + pint()
        pubs.append((addr, name))
    rows, prev = [], None
    for _ in range(u32()):
        prev = (u32(), u32()) if prev is None else (prev[0] + pint(), prev[1] + pint())
        rows.append(prev)
    entry = u32() if pos + 4 <= len(plain) else None
    return segs, pubs, rows, entry


# ---- settings -------------------------------------------------------------------------------------------

def settings_with_identity(form_text, identity):
    """The form text with MinDebugInfo set to identity in the top object (the last "end")."""
    lines = [x for x in form_text.splitlines() if not re.match(r"\s*MinDebugInfo\s*=", x)]
    for i in range(len(lines) - 1, -1, -1):
        if lines[i].strip() == "end":
            lines.insert(i, "  MinDebugInfo = '%s'" % identity)
            return "\n".join(lines) + "\n"
    raise SymbolError("form text without an end")


def symbols_file(path):
    """The file that holds a module's symbols and DWARF: the debug file its ".gnu_debuglink" names (beside it),
    else the module itself. Outside tools (nm, addr2line, objdump --dwarf) read this one."""
    import check_relink  # the section names and the link's layout
    pe = pefile.PE(path, fast_load=True)
    link = check_relink.debug_link(pe, path)
    return link[0] if link and os.path.exists(link[0]) else path


# ---- finishing ------------------------------------------------------------------------------------------

def find_resource(pe, type_name, name):
    """(file offset, size) of a named resource of a named type, None when absent."""
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for t in root.entries if root else []:
        if t.name is None or str(t.name) != type_name:
            continue
        for n in t.directory.entries:
            if n.name is not None and str(n.name) == name:
                for lang in n.directory.entries:
                    d = lang.data.struct
                    return pe.get_offset_from_rva(d.OffsetToData), d.Size
    return None


def anchors(nm_text):
    """Addresses of CalibrateCode and CalibrateData (None when a module lacks them)."""
    code = data = None
    for addr, kind, name in parse_nm(nm_text):
        if name in ("CalibrateCode", "CalibrateCode()") and kind in "tT":
            code = addr
        elif name == "CalibrateData" and kind in "dDbBrR":
            data = addr
    return code, data


def calibrate_values(pe, code_anchor, data_anchor):
    """The five values from the image's own headers. Without anchors (a module that does not carry the library)
    the values are the header's bases with bit 31 set, which the library's own module ignores."""
    oh = pe.OPTIONAL_HEADER
    base = oh.ImageBase
    if code_anchor is not None and data_anchor is not None:
        v0 = code_anchor - base - oh.BaseOfCode
        v1 = data_anchor - base - oh.BaseOfData
        if not (0 <= v0 < 0x80000000 and 0 <= v1 < 0x80000000):
            raise SymbolError("calibration anchors below their bases: %#x, %#x" % (v0, v1))
    else:
        v0, v1 = oh.BaseOfCode | 0x80000000, oh.BaseOfData | 0x80000000
    return struct.pack("<5I", v0, v1, oh.SizeOfCode, oh.SizeOfInitializedData, oh.SizeOfUninitializedData)


def strip(path, debug, objcopy):
    """The module's debug information into debug, the module stripped with a debug link to it."""
    tmp = debug + ".tmp"
    run([objcopy, "--only-keep-debug", path, tmp])
    os.replace(tmp, debug)
    tmp = path + ".tmp"
    # objcopy stores the debug file's name without its folder: the file stays beside the module.
    run([objcopy, "--strip-all", "--add-gnu-debuglink=" + debug, path, tmp])
    os.chmod(tmp, os.stat(path).st_mode)
    os.replace(tmp, path)


def finish(path, nm, symbols=None):
    data = bytearray(open(path, "rb").read())
    pe = pefile.PE(data=bytes(data), fast_load=True)
    where = find_resource(pe, "ZUN", "CALIBRATE")
    if where is None or where[1] != CALIBRATE_SIZE:
        raise SymbolError("%s: no 20-byte CALIBRATE resource" % path)
    off = where[0]
    if bytes(data[off:off + CALIBRATE_SIZE]) != CALIBRATE_PLACEHOLDER:
        raise SymbolError("%s: CALIBRATE is not the placeholder (filled twice?)" % path)
    code_anchor, data_anchor = anchors(run([nm, "-C", symbols or path]))
    data[off:off + CALIBRATE_SIZE] = calibrate_values(pe, code_anchor, data_anchor)
    pe = pefile.PE(data=bytes(data), fast_load=True)
    pe.OPTIONAL_HEADER.CheckSum = 0
    pe.OPTIONAL_HEADER.CheckSum = pe.generate_checksum()
    out = pe.write()
    check = pefile.PE(data=out, fast_load=True)
    if check.OPTIONAL_HEADER.CheckSum != check.generate_checksum():
        raise SymbolError("%s: checksum does not verify" % path)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out)
    os.chmod(tmp, os.stat(path).st_mode)
    os.replace(tmp, path)


# ---- commands -------------------------------------------------------------------------------------------

def generate(a):
    image = Image(a.image)
    pubs = routines(run([a.nm, "-C", a.image]), image, a.cxxfilt)
    rows, segs = lines_and_units(parse_decodedline(run([a.objdump, "--dwarf=decodedline", "-w", a.image])), image)
    code_crc = zlib.crc32(image.code_bytes)
    full = symbol_data(plain_stream(image, segs, pubs, rows, False), code_crc, 0)
    if a.minimal:
        if not (a.zun and a.identity):
            raise SymbolError("--minimal needs --zun and --identity")
        write(a.zun, full)
        identity = identity_text(full)
        write(a.identity, identity.encode() + b"\n")
        if a.settings_in and a.settings_out:
            text = open(a.settings_in, encoding="latin-1").read()
            write(a.settings_out, settings_with_identity(text, identity).encode("latin-1"))
        write(a.out, symbol_data(plain_stream(image, segs, pubs, rows, True), code_crc, FLAG_MINIMAL))
    else:
        write(a.out, full)
    write(a.calibrate, CALIBRATE_PLACEHOLDER)
    print("%s: %d routines, %d segments, %d lines, %d bytes (.text %d bytes)" % (
        os.path.basename(a.image), len(pubs), len(segs), len(rows), len(full), len(image.code_bytes)))


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def dump(path):
    data = open(path, "rb").read()
    flags, plain = read_symbol_data(data)
    segs, pubs, rows, entry = decode_plain(plain, bool(flags & FLAG_MINIMAL))
    print("identity %s flags %d entry %s" % (identity_text(data), flags, entry))
    for s in segs:
        print("segment %08x %08x %s" % s)
    for p in pubs:
        print("public %08x %s" % p)
    for r in rows:
        print("line %d %08x" % r)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--image", required=True)
    g.add_argument("--out", required=True)
    g.add_argument("--calibrate", required=True)
    g.add_argument("--minimal", action="store_true")
    g.add_argument("--zun")
    g.add_argument("--identity")
    g.add_argument("--settings-in")
    g.add_argument("--settings-out")
    g.add_argument("--nm", default="i686-w64-mingw32-nm")
    g.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    g.add_argument("--cxxfilt", default="i686-w64-mingw32-c++filt")
    st = sub.add_parser("strip")
    st.add_argument("--image", required=True)
    st.add_argument("--debug", required=True)
    st.add_argument("--objcopy", default="i686-w64-mingw32-objcopy")
    f = sub.add_parser("finish")
    f.add_argument("--image", required=True)
    f.add_argument("--symbols", help="the debug file of a stripped image: nm reads the anchors there")
    f.add_argument("--nm", default="i686-w64-mingw32-nm")
    d = sub.add_parser("dump")
    d.add_argument("data")
    a = p.parse_args(argv)
    try:
        if a.cmd == "generate":
            generate(a)
        elif a.cmd in ("strip", "finish"):
            try:
                if a.cmd == "strip":
                    strip(a.image, a.debug, a.objcopy)
                else:
                    finish(a.image, a.nm, a.symbols)
            except BaseException:
                os.remove(a.image)
                raise
        else:
            dump(a.data)
    except (SymbolError, pefile.PEFormatError, subprocess.CalledProcessError, OSError) as e:
        print("make_symbols: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
