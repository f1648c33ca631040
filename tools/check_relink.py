#!/usr/bin/python3
"""Checks that a module's second link changed nothing but its resources.

Usage: check_relink.py [--delete-on-failure] <first link> <second link>

Passes when
  - both have the same sections in the same order, with the same flags;
  - every section before .rsrc keeps its address, file position, sizes and contents;
  - every section behind .rsrc keeps its sizes and contents (its address and file position may move);
  - the headers are equal but for: the time stamps (file header, export directory), the checksum, the
    symbol table's file position (moved by as much as the end of the sections' raw data),
    SizeOfInitializedData (changed by exactly the change of .rsrc's raw size rounded to the file alignment),
    SizeOfImage (the end of each image's last section), the resource directory's size (.rsrc's) and the
    addresses of directories inside sections behind .rsrc (moved with their section).
A stripped second link (debug sections moved out by `objcopy --only-keep-debug`, then stripped with
`--add-gnu-debuglink`) is compared without the first's debug sections and its own ".gnu_debuglink": those
contents are compared with the debug file the link names (beside it, its CRC-32 the one in the link). Its
symbol table may be gone (with the flags that say so), and its headers may be shorter by the section headers it
lost: every section's file position then moves by as much as SizeOfHeaders.
Anything else is printed and the exit code is 1; with --delete-on-failure the second link is deleted then, so
the build does not leave a module whose code differs from its symbol data.
Uses pefile (Debian: python3-pefile).
"""
import os
import struct
import sys
import zlib

import pefile

RESOURCE = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]
EXPORT = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]


def section_name(pe, sec):
    """The section's name, long names ("/4") resolved through the COFF string table."""
    raw = sec.Name.rstrip(b"\0").decode("latin-1")
    if raw.startswith("/") and raw[1:].isdigit():
        fh = pe.FILE_HEADER
        table = fh.PointerToSymbolTable + 18 * fh.NumberOfSymbols
        off = table + int(raw[1:])
        data = pe.__data__
        if fh.PointerToSymbolTable and off < len(data):
            end = data.find(b"\0", off)
            return data[off:end if end >= 0 else len(data)].decode("latin-1")
    return raw


def align(v, a):
    return (v + a - 1) // a * a if a else v


def raw_end(pe):
    return max(s.PointerToRawData + s.SizeOfRawData for s in pe.sections)


def image_end(pe):
    last = pe.sections[-1]
    return align(last.VirtualAddress + max(last.Misc_VirtualSize, last.SizeOfRawData),
                 pe.OPTIONAL_HEADER.SectionAlignment)


def export_stamp_offset(pe):
    """File offset of the export directory's time stamp, None without exports."""
    d = pe.OPTIONAL_HEADER.DATA_DIRECTORY[EXPORT]
    if not d.VirtualAddress or not d.Size:
        return None
    try:
        return pe.get_offset_from_rva(d.VirtualAddress) + 4
    except pefile.PEFormatError:
        return None


def is_debug(name):
    return name.startswith((".debug_", ".zdebug_"))


def debug_link(pe, path):
    """(debug file path, CRC-32) that the ".gnu_debuglink" section names, None without one."""
    for s in pe.sections:
        if section_name(pe, s) == ".gnu_debuglink":
            raw = s.get_data()[:s.Misc_VirtualSize or s.SizeOfRawData]
            end = raw.find(b"\0")
            if end <= 0 or len(raw) < 4:
                return None
            crc = struct.unpack_from("<I", raw, len(raw) - 4)[0]
            return os.path.join(os.path.dirname(os.path.abspath(path)), raw[:end].decode("latin-1")), crc
    return None


def file_crc(path):
    crc = 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            crc = zlib.crc32(block, crc)
    return crc


def compare_debug(pe1, names1, path2, link):
    """The first link's debug sections against the contents of the debug file that the stripped link names."""
    debug_path, crc = link
    if not os.path.exists(debug_path):
        return ["debug file %s is missing" % debug_path]
    if file_crc(debug_path) != crc:
        return ["debug file %s does not match the CRC-32 of its link" % debug_path]
    pe3 = pefile.PE(debug_path, fast_load=True)
    theirs = {section_name(pe3, s): s for s in pe3.sections if is_debug(section_name(pe3, s))}
    errors = []
    for s1, name in zip(pe1.sections, names1):
        if not is_debug(name):
            continue
        s3 = theirs.pop(name, None)
        if s3 is None:
            errors.append("%s: not in the debug file" % name)
        elif s1.get_data()[:s1.Misc_VirtualSize] != s3.get_data()[:s3.Misc_VirtualSize]:
            errors.append("%s: contents differ from the debug file's" % name)
    errors += ["%s: only in the debug file" % n for n in theirs]
    return errors


def compare(path1, path2):
    """The list of differences that the rules do not allow (empty: the links agree)."""
    pe1, pe2 = pefile.PE(path1, fast_load=True), pefile.PE(path2, fast_load=True)
    errors = []
    names1 = [section_name(pe1, s) for s in pe1.sections]
    names2 = [section_name(pe2, s) for s in pe2.sections]
    link = debug_link(pe2, path2)
    stripped = link is not None and not any(is_debug(n) for n in names2) and any(is_debug(n) for n in names1)
    secs1, secs2 = list(pe1.sections), list(pe2.sections)
    if stripped:
        errors += compare_debug(pe1, names1, path2, link)
        secs1 = [s for s, n in zip(secs1, names1) if not is_debug(n)]
        secs2 = [s for s, n in zip(secs2, names2) if n != ".gnu_debuglink"]
        names1 = [n for n in names1 if not is_debug(n)]
        names2 = [n for n in names2 if n != ".gnu_debuglink"]
    if names1 != names2:
        return ["sections differ: %s / %s" % (names1, names2)]
    if ".rsrc" not in names1:
        return ["no .rsrc section"]
    rsrc = names1.index(".rsrc")

    data1, data2 = bytearray(pe1.__data__), bytearray(pe2.__data__)
    # The export directory's time stamp lies in a section; it is a time stamp, not code or data.
    for pe, data in ((pe1, data1), (pe2, data2)):
        off = export_stamp_offset(pe)
        if off is not None:
            data[off:off + 4] = b"\0\0\0\0"

    # A stripped link's headers lose the debug sections' headers: its sections' file positions move with them.
    shift = 0
    if stripped and secs1 and secs2:
        shift = secs2[0].PointerToRawData - secs1[0].PointerToRawData
        if shift != pe2.OPTIONAL_HEADER.SizeOfHeaders - pe1.OPTIONAL_HEADER.SizeOfHeaders:
            errors.append("sections moved by %#x in the file, the headers by %#x" % (
                shift, pe2.OPTIONAL_HEADER.SizeOfHeaders - pe1.OPTIONAL_HEADER.SizeOfHeaders))
    moved = {}  # section index -> address change
    for i, (s1, s2) in enumerate(zip(secs1, secs2)):
        name = names1[i]
        if s1.Characteristics != s2.Characteristics:
            errors.append("%s: flags %#x / %#x" % (name, s1.Characteristics, s2.Characteristics))
        if i == rsrc:
            continue
        if (s1.Misc_VirtualSize, s1.SizeOfRawData) != (s2.Misc_VirtualSize, s2.SizeOfRawData):
            errors.append("%s: sizes %#x,%#x / %#x,%#x" % (name, s1.Misc_VirtualSize, s1.SizeOfRawData,
                                                            s2.Misc_VirtualSize, s2.SizeOfRawData))
            continue
        if i < rsrc and (s1.VirtualAddress, s1.PointerToRawData + (shift if s1.PointerToRawData else 0)) != (
                s2.VirtualAddress, s2.PointerToRawData):
            errors.append("%s: moved from %#x (file %#x) to %#x (file %#x)" % (
                name, s1.VirtualAddress, s1.PointerToRawData, s2.VirtualAddress, s2.PointerToRawData))
        moved[i] = s2.VirtualAddress - s1.VirtualAddress
        c1 = bytes(data1[s1.PointerToRawData:s1.PointerToRawData + s1.SizeOfRawData])
        c2 = bytes(data2[s2.PointerToRawData:s2.PointerToRawData + s2.SizeOfRawData])
        if c1 != c2:
            first = next((k for k in range(min(len(c1), len(c2))) if c1[k] != c2[k]), min(len(c1), len(c2)))
            errors.append("%s: contents differ (first at section offset %#x)" % (name, first))

    # Headers: DOS header and stub up to the PE signature are bytes; the rest field by field.
    e_lfanew = pe1.DOS_HEADER.e_lfanew
    if data1[:e_lfanew] != data2[:e_lfanew]:
        errors.append("DOS header or stub differs")
    fh_skip = {"TimeDateStamp", "PointerToSymbolTable"}
    # The symbol table follows the sections' raw data: it moves by exactly as much as their end.
    p1, p2 = pe1.FILE_HEADER.PointerToSymbolTable, pe2.FILE_HEADER.PointerToSymbolTable
    if stripped:
        fh_skip.update(("NumberOfSections", "Characteristics"))
        strip_flags = 0x0004 | 0x0008  # IMAGE_FILE_LINE_NUMS_STRIPPED, IMAGE_FILE_LOCAL_SYMS_STRIPPED
        c1, c2 = pe1.FILE_HEADER.Characteristics, pe2.FILE_HEADER.Characteristics
        if c1 & ~strip_flags != c2 & ~strip_flags:
            errors.append("file header Characteristics: %#x / %#x" % (c1, c2))
    if stripped and pe2.FILE_HEADER.NumberOfSymbols == 0:
        fh_skip.add("NumberOfSymbols")  # stripped of its symbols; the string table of long section names stays
    if (p1 == 0) != (p2 == 0) or p2 - p1 != raw_end(pe2) - raw_end(pe1):
        errors.append("file header PointerToSymbolTable: %#x / %#x" % (p1, p2))
    for field in pe1.FILE_HEADER.__keys__:
        f = field[0]
        if f not in fh_skip and getattr(pe1.FILE_HEADER, f) != getattr(pe2.FILE_HEADER, f):
            errors.append("file header %s: %#x / %#x" % (f, getattr(pe1.FILE_HEADER, f), getattr(pe2.FILE_HEADER, f)))
    oh1, oh2 = pe1.OPTIONAL_HEADER, pe2.OPTIONAL_HEADER
    for field in oh1.__keys__:
        f = field[0]
        v1, v2 = getattr(oh1, f), getattr(oh2, f)
        if f == "CheckSum" or v1 == v2:
            continue
        if f == "SizeOfInitializedData":
            fa = oh1.FileAlignment
            grow = align(secs2[rsrc].SizeOfRawData, fa) - align(secs1[rsrc].SizeOfRawData, fa)
            if v2 - v1 == grow:
                continue
        if f == "SizeOfImage" and v1 == image_end(pe1) and v2 == image_end(pe2):
            continue
        if f == "SizeOfHeaders" and stripped and v2 - v1 == shift:
            continue
        errors.append("optional header %s: %#x / %#x (.rsrc %#x,%#x / %#x,%#x)" % (
            f, v1, v2, secs1[rsrc].Misc_VirtualSize, secs1[rsrc].SizeOfRawData,
            secs2[rsrc].Misc_VirtualSize, secs2[rsrc].SizeOfRawData))
    for k, (d1, d2) in enumerate(zip(oh1.DATA_DIRECTORY, oh2.DATA_DIRECTORY)):
        if k == RESOURCE:
            if d1.VirtualAddress != d2.VirtualAddress or d1.VirtualAddress != secs1[rsrc].VirtualAddress:
                errors.append("resource directory moved: %#x / %#x" % (d1.VirtualAddress, d2.VirtualAddress))
            if d1.Size != secs1[rsrc].Misc_VirtualSize or d2.Size != secs2[rsrc].Misc_VirtualSize:
                errors.append("resource directory size %#x / %#x is not .rsrc's" % (d1.Size, d2.Size))
            continue
        if d1.Size != d2.Size:
            errors.append("directory %s: size %#x / %#x" % (d1.name, d1.Size, d2.Size))
        if d1.VirtualAddress != d2.VirtualAddress:
            sec = next((i for i, s in enumerate(secs1) if s.contains_rva(d1.VirtualAddress)), None)
            if sec is None or sec <= rsrc or d2.VirtualAddress - d1.VirtualAddress != moved.get(sec):
                errors.append("directory %s: address %#x / %#x" % (d1.name, d1.VirtualAddress, d2.VirtualAddress))
    return errors


def main(argv):
    delete = "--delete-on-failure" in argv
    args = [a for a in argv if a != "--delete-on-failure"]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        errors = compare(args[0], args[1])
    except (OSError, pefile.PEFormatError, struct.error) as e:
        errors = ["unreadable: %s" % e]
    if not errors:
        return 0
    print("check_relink: %s and %s differ beyond .rsrc:" % (args[0], args[1]), file=sys.stderr)
    for e in errors[:50]:
        print("  " + e, file=sys.stderr)
    if delete and os.path.exists(args[1]):
        os.remove(args[1])
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
