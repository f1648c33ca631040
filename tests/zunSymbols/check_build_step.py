#!/usr/bin/python3
"""The build step that gives our modules their symbol data, checked on its outputs.

    check_build_step.py --build <build dir> --module <final>=<first link> ... --probe <a> <b> --minimal <dll> <other dll>

  relink     tools/check_relink.py passes on each module's two links (a stripped module against the debug file its
             link names); on copies of a module changed in one place
             it passes or fails as the table says; it fails on two real links of a program whose code differs
  checksum   every module's CheckSum is pefile's (and not 0)
  calibrate  "CALIBRATE" is 20 bytes: the anchors' offsets from nm against BaseOfCode and BaseOfData, then
             SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData of the final headers (a module without the
             anchors: the bases with bit 31 set)
  data       "EXCEPT": marker, version 3, layout byte 0, word 1 = CRC-32 of the plain stream, word 2 = CRC-32 of the
             first code section; the payload opens with pycryptodome and zlib
  minimal    the DLL's resource holds the minimal form (flag bit 0, no names, no lines), "<dll>.zun" beside it the
             full data of the same build, and its settings resource "MinDebugInfo" = the identity text of that file
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)
import make_symbols  # noqa: E402
import pefile  # noqa: E402

failures = []


def check(cond, what):
    print("%s  %s" % ("ok  " if cond else "FAIL", what))
    if not cond:
        failures.append(what)


def relink(first, final):
    r = subprocess.run([sys.executable, os.path.join(TOOLS, "check_relink.py"), first, final], capture_output=True,
                       text=True)
    return r.returncode, r.stderr


def section(pe, name):
    return next(s for s in pe.sections if s.Name.rstrip(b"\0") == name.encode())


def mutate(path, how):
    """Applies one change to the file at path (in place)."""
    data = bytearray(open(path, "rb").read())
    pe = pefile.PE(data=bytes(data), fast_load=True)
    fh_off = pe.FILE_HEADER.get_file_offset()
    oh_off = pe.OPTIONAL_HEADER.get_file_offset()
    if how.startswith("section:"):
        s = section(pe, how.split(":")[1])
        data[s.PointerToRawData + s.SizeOfRawData // 2] ^= 0x01
    elif how == "debug":
        debug = make_symbols.symbols_file(path)
        if debug != path:  # stripped: a debug section of the debug file beside it
            ddata = bytearray(open(debug, "rb").read())
            dpe = pefile.PE(data=bytes(ddata), fast_load=True)
            s = next(x for x in dpe.sections if x.PointerToRawData and x.SizeOfRawData > 16)
            ddata[s.PointerToRawData + 16] ^= 0x01
            open(debug, "wb").write(ddata)
        else:
            s = pe.sections[-1]  # a debug section, behind .rsrc
            data[s.PointerToRawData + 16] ^= 0x01
    elif how == "debug-file":
        os.remove(make_symbols.symbols_file(path))
    elif how == "timestamp":
        struct.pack_into("<I", data, fh_off + 4, pe.FILE_HEADER.TimeDateStamp ^ 0x1234)
    elif how == "symbol-table":
        struct.pack_into("<I", data, fh_off + 8, pe.FILE_HEADER.PointerToSymbolTable + 0x200)
    elif how == "checksum":
        struct.pack_into("<I", data, oh_off + 64, pe.OPTIONAL_HEADER.CheckSum ^ 0x10)
    elif how == "linker-version":
        data[oh_off + 2] ^= 1
    elif how == "entry-point":
        struct.pack_into("<I", data, oh_off + 16, pe.OPTIONAL_HEADER.AddressOfEntryPoint + 1)
    elif how == "stack-reserve":
        struct.pack_into("<I", data, oh_off + 72, pe.OPTIONAL_HEADER.SizeOfStackReserve * 2)
    else:
        raise SystemExit("unknown mutation " + how)
    open(path, "wb").write(data)


# (change, passes): what the comparer makes of a final image changed in one place.
MUTATIONS = [
    ("section:.rsrc", True),  # resources are what the second link changes
    ("timestamp", True),
    ("checksum", True),
    ("section:.text", False),
    ("section:.data", False),
    ("section:.rdata", False),
    ("debug", False),
    ("debug-file", False),  # a stripped module without the debug file its link names
    ("symbol-table", False),
    ("linker-version", False),
    ("entry-point", False),
    ("stack-reserve", False),
]


def check_relink(modules, probe):
    for final, first in modules:
        rc, err = relink(first, final)
        check(rc == 0, "relink: %s agrees with its first link %s" % (os.path.basename(final), err.strip()))
    final, first = modules[0]
    with tempfile.TemporaryDirectory() as d:
        debug = make_symbols.symbols_file(final)
        for how, passes in MUTATIONS:
            copy = os.path.join(d, "changed.exe")
            shutil.copyfile(final, copy)
            if debug != final:  # a stripped module: its debug link names the file beside it
                shutil.copyfile(debug, os.path.join(d, os.path.basename(debug)))
            mutate(copy, how)
            rc, err = relink(first, copy)
            check((rc == 0) == passes, "relink: %s changed in %s %s" % (
                os.path.basename(final), how, "passes" if passes else "fails (%s)" % err.strip().replace("\n", ";")))
    rc, err = relink(probe[0], probe[1])
    check(rc != 0 and ".text: contents differ" in err, "relink: two links of different code fail on .text (%s)" %
          err.strip().replace("\n", ";"))


def check_checksum(path):
    pe = pefile.PE(path, fast_load=True)
    cs = pe.OPTIONAL_HEADER.CheckSum
    check(cs != 0 and cs == pe.generate_checksum(), "checksum: %s %#x, pefile %#x" % (
        os.path.basename(path), cs, pe.generate_checksum()))


def resource(path, name):
    pe = pefile.PE(path, fast_load=True)
    where = make_symbols.find_resource(pe, "ZUN", name)
    if where is None:
        return None
    return pe.__data__[where[0]:where[0] + where[1]]


def nm_anchors(path, nm):
    code = data = None
    for addr, kind, name in make_symbols.parse_nm(subprocess.run([nm, "-C", path], capture_output=True, text=True,
                                                                 check=True).stdout):
        if name == "CalibrateCode()":
            code = addr
        elif name == "CalibrateData":
            data = addr
    return code, data


def check_calibrate(path, nm, anchored):
    pe = pefile.PE(path, fast_load=True)
    oh = pe.OPTIONAL_HEADER
    raw = resource(path, "CALIBRATE")
    check(raw is not None and len(raw) == 20, "calibrate: %s has 20 bytes" % os.path.basename(path))
    if raw is None or len(raw) != 20:
        return
    values = struct.unpack("<5I", raw)
    code, data = nm_anchors(make_symbols.symbols_file(path), nm)
    check((code is not None and data is not None) == anchored, "calibrate: %s anchors in nm: %s" % (
        os.path.basename(path), (code, data)))
    if anchored:
        want = (code - oh.ImageBase - oh.BaseOfCode, data - oh.ImageBase - oh.BaseOfData)
    else:
        want = (oh.BaseOfCode | 0x80000000, oh.BaseOfData | 0x80000000)
    want += (oh.SizeOfCode, oh.SizeOfInitializedData, oh.SizeOfUninitializedData)
    check(values == want, "calibrate: %s %s, expected %s" % (
        os.path.basename(path), [hex(v) for v in values], [hex(v) for v in want]))
    if anchored:
        check(values[0] < 0x80000000 and values[1] < 0x80000000, "calibrate: bit 31 clear in %s" % path)


def check_data(path, data, minimal):
    name = os.path.basename(path)
    check(data[:12] == b"zunSymbolMap" and len(data) >= 33, "data: %s marker" % name)
    length, version, w1, w2, flags = struct.unpack_from("<5I", data, 12)
    check(version == 3 and data[32] == 0 and length + 33 <= len(data), "data: %s version 3, layout 0, length %d" % (
        name, length))
    check((flags & 1) == (1 if minimal else 0), "data: %s flags %#x" % (name, flags))
    flags_, plain = make_symbols.read_symbol_data(data)
    check(zlib.crc32(plain) == w1, "data: %s word 1 is the CRC-32 of the plain stream" % name)
    return w2, plain


def code_crc(path):
    img = make_symbols.Image(path)
    return zlib.crc32(img.code_bytes)


def form_string(form, key):
    """The text value of a property of a binary form stream (kinds 6 string, 12 long string, 20 UTF-8)."""
    k = form.find(bytes([len(key)]) + key.encode())
    if k < 0:
        return None
    p = k + 1 + len(key)
    kind = form[p]
    if kind == 6:
        return form[p + 2:p + 2 + form[p + 1]].decode("latin-1")
    if kind in (12, 20):
        n = struct.unpack_from("<I", form, p + 1)[0]
        return form[p + 5:p + 5 + n].decode("utf-8")
    return None


def check_minimal(dll, other):
    zun = os.path.splitext(dll)[0] + ".zun"
    check(os.path.exists(zun), "minimal: %s beside %s" % (os.path.basename(zun), os.path.basename(dll)))
    rdata = resource(dll, "EXCEPT")
    w2, plain = check_data(dll, rdata, True)
    segs, pubs, rows, _ = make_symbols.decode_plain(plain, True)
    check(len(segs) > 0 and len(pubs) > 0 and rows == [], "minimal: %d segments, %d publics, %d lines" % (
        len(segs), len(pubs), len(rows)))
    full = open(zun, "rb").read()
    fw2, fplain = check_data(zun, full, False)
    fsegs, fpubs, frows, _ = make_symbols.decode_plain(fplain, False)
    check([p[0] for p in fpubs] == [p[0] for p in pubs] and [s[:2] for s in fsegs] == [s[:2] for s in segs],
          "minimal: the resource's segments and publics are the full data's")
    check(any(n == "SymDllTarget" for _, n in fpubs) and len(frows) > 0, "minimal: the .zun names SymDllTarget")
    check(w2 == fw2 == code_crc(dll), "minimal: word 2 of both is the code section's CRC-32")
    pe = pefile.PE(dll, fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    form = None
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for n in t.directory.entries:
            if n.name is not None and str(n.name) == "TZUNEXCEPT":
                d = n.directory.entries[0].data.struct
                form = pe.get_data(d.OffsetToData, d.Size)
    identity = make_symbols.identity_text(full)
    got = form_string(form, "MinDebugInfo") if form else None
    check(got == identity and len(identity) == 31, "minimal: MinDebugInfo %r, .zun identity %r" % (got, identity))
    other_zun = os.path.splitext(other)[0] + ".zun"
    check(make_symbols.identity_text(open(other_zun, "rb").read()) != identity,
          "minimal: another build's .zun has another identity")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--module", action="append", required=True,
                   help="<final>=<first link>: the programs (with the library), and the minimal DLL")
    p.add_argument("--probe", nargs=2, required=True)
    p.add_argument("--minimal", nargs=2, required=True, metavar=("DLL", "OTHER_DLL"))
    p.add_argument("--nm", default="i686-w64-mingw32-nm")
    a = p.parse_args()
    modules = [tuple(m.split("=", 1)) for m in a.module]
    check_relink(modules, a.probe)
    for final, _ in modules:
        check_checksum(final)
    if a.minimal[0] not in (m[0] for m in modules):
        check_checksum(a.minimal[0])
    programs = [m for m in modules if os.path.abspath(m[0]) != os.path.abspath(a.minimal[0])]
    for final, _ in programs:
        check_calibrate(final, a.nm, True)
        w2, _ = check_data(final, resource(final, "EXCEPT"), False)
        check(w2 == code_crc(final), "data: %s word 2 is the code section's CRC-32" % os.path.basename(final))
    check_calibrate(a.minimal[0], a.nm, False)
    check_minimal(*a.minimal)
    print("%d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
