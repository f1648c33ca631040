#!/usr/bin/python3
"""Independent checker of the branding file format (stdlib only).

Writes and reads branding files from the byte layout alone and compares, in both directions, with the
program's writer and reader driven through BrandingTool<Edition>.exe under Wine:
  * documents given as text descriptions: the tool's saved file must equal the bytes written here, and
    reading that file here must give back the description;
  * files built here (valid, foreign tags, the other edition's tags, truncations at every offset, hostile
    sizes): the tool's dump must equal the dump of the reader here.
"""
import argparse
import os
import random
import struct
import subprocess
import sys
import zlib

# ---- Tag tables, transcribed for the checker ----

GLYPHS_32x16 = ("SEARCH KEY KEYGEN OPEN ERASE INSERT DELETE EDIT MOVEUP MOVEDN 3D_OPEN 3D_OPEN_FTP 3D_PAGE_DOWN "
                "3D_PAGE_UP 3D_SAVE 3D_SAVE_AS 3D_ZOOM_IN 3D_ZOOM_OUT 3D_EYE 3D_FILL 3D_CHECK 3D_CREATE_KVT "
                "3D_PRINT_DEFAULT 3D_PRINT 2D_OK 2D_CANCEL 2D_REPEAT 2D_SKIP 2D_BACK 2D_HELP 2D_INFO 2D_HAND").split()
NEWGUI = ("AddGroup AddNewFolder AddPage AddUser Back CheckDocument ClosedFolder Conatcts Delete DeleteDocument "
          "DeleteFolder DeleteSigning DeleteUser DoubleView DownloadFromCloud EncryptedAndClosedFolder FileOrDocument "
          "FillForm Filter Finish FitToScreen FitToWidth Group Help History Key LastPage Lock Logout Next NextPage OK "
          "OpenedFolder OpenFile Print Profil SaveFile SaveFileAsTemplate Search SendFileAsEMail SendInvitation "
          "ShoppingCart Sign SignImage SignDigi StartSignatureSetAssistent StartSigningProcess StopSigning "
          "UploadToCloud ViewingMode WorkPlace ZoomIn ZoomOut Cancel Repeat").split()
Q77 = "CANCEL DOCUMENT JUMPPREV JUMPNEXT OK PAGEDOWN PAGEUP REPEAT STARTSIGNING ROTATE WAIT ZOOMIN ZOOMOUT".split()


class Edition:
    def __init__(self, word, other, switches):
        self.word, self.other, self.switches = word, other, switches
        self.strings = ["Dialogs Caption", "LCD Signing Text", "LCD Logo Text", "Driver Copyright Link Text",
                        "Company name", "Company full name", "Country name", "Company URL", "Copyright stamp",
                        word + " product name"]
        self.bools = ([word + " Disable Version in Startup", word + " Disable Copyright in Startup"]
                      if switches else [])
        self.images = [(word + " Startup Image", 465, 281), (word + " Left Toolbar Logo", 166, 64),
                       (word + " Right Toolbar Logo", 225, 54), (word + " Administration Window Logo", 345, 103),
                       ("LCD Logo", 155, 77), ("Driver Copyright Link Image", 129, 22), ("Driver Logo", 70, 33)]
        self.images += [("IDB_" + g, 32, 16) for g in GLYPHS_32x16]
        for base in NEWGUI:
            variants = (["Blue", "BS", "Green", "GS", "LightGreen", "Orange", "Red", "Yellow"]
                        if base in ("Key", "Lock") else ["BS", "CS", "GS"])
            self.images += [("IDB_NEWGUI_%s_%s" % (base, v), 42, 32) for v in variants]
        self.images += [("IDB_Q77_" + q, 28, 28) for q in Q77]
        assert len(self.images) == 227
        assert self.images[39][0] == "IDB_NEWGUI_AddGroup_BS" and self.images[114][0] == "IDB_NEWGUI_Key_Blue"
        assert self.images[213][0] == "IDB_NEWGUI_Repeat_GS"
        self.image_names = [n for n, _, _ in self.images]


FIRST = Edition("Varnosk", "Brelvan", True)
SECOND = Edition("Brelvan", "Varnosk", False)


def pattern(seed, x, y):
    r = (x * 7 + y * 13 + seed * 31) & 0xFF
    g = (x * y + seed * 3) & 0xFF
    b = (x + 3 * y + seed * 5) & 0xFF
    return r | (g << 8) | (b << 16)


def pattern_pixels(w, h, seed):
    return b"".join(struct.pack("<I", pattern(seed, x, y)) for y in range(h) for x in range(w))


# ---- Document as plain data: strings {row: [text, left, top]}, bools {row}, images {row: (w, h, bytes)} ----

class Doc:
    def __init__(self):
        self.strings, self.bools, self.images = {}, set(), {}

    def dump(self, ed):
        out = []
        for i, name in enumerate(ed.strings):
            text, left, top = self.strings.get(i, [b"", 0, 0])
            if text or left or top:
                out.append("S\t%s\t%d\t%d\t%s" % (name, left, top, text.hex()))
        out += ["B\t%s" % ed.bools[i] for i in sorted(self.bools)]
        for i in sorted(self.images):
            w, h, px = self.images[i]
            out.append("I\t%s\t%d\t%d\t%08x" % (ed.image_names[i], w, h, zlib.crc32(px)))
        return out


def write(doc, ed):
    """The writer: strings, switches, images in table order, then 0x00."""
    out = bytearray()

    def record(name, block):
        out.extend(name.encode("latin-1") + b"\0" + struct.pack("<I", len(block)) + block)

    for i, name in enumerate(ed.strings):
        text, left, top = doc.strings.get(i, [b"", 0, 0])
        if text:
            record(name, text + b"\0" + struct.pack("<ii", left, top))
    for i, name in enumerate(ed.bools):
        if i in doc.bools:
            record(name, b"*\0")
    for i, (name, _, _) in enumerate(ed.images):
        if i in doc.images:
            w, h, px = doc.images[i]
            record(name, struct.pack("<ii", w, h) + px)
    out.append(0)
    return bytes(out)


class RangeErr(Exception):
    pass


class Overflow(Exception):
    pass


def read(data, ed):
    """The reader; returns (status line, Doc). Values read before an error or the end stay."""
    doc = Doc()
    size = len(data)

    def until_nul(p):
        n = data.find(b"\0", p)
        return (data[p:], size) if n < 0 else (data[p:n], n + 1)

    def i32(p):
        return struct.unpack_from("<i", data, p)[0]

    def string_block(p, row):
        text, p = until_nul(p)
        val = [text, 0, 0]
        doc.strings[row] = val
        for k in (1, 2):
            if size - p < 4:
                return size
            val[k] = i32(p)
            p += 4
        return p

    def bool_block(p, row):
        text, p = until_nul(p)
        if text[-1:] == b"*":
            doc.bools.add(row)
        else:
            doc.bools.discard(row)
        return p

    def image_block(p, row):
        if size - p <= 8:
            return size
        w, h = i32(p), i32(p + 4)
        p += 8
        count = w * h
        if count == 0:
            doc.images.pop(row, None)
            return p
        if w < 0 or h < 0:
            raise RangeErr()
        if count > 0x7FFFFFFF or count * 4 > 0x7FFFFFFF:
            raise Overflow()
        if count * 4 > size - p:
            doc.images.pop(row, None)
            return size
        px = bytearray(data[p:p + count * 4])
        px[3::4] = bytes(len(px[3::4]))
        doc.images[row] = (w, h, bytes(px))
        return p + count * 4

    pos = 0
    try:
        while pos < size and data[pos] != 0:
            name, pos = until_nul(pos)
            have = size - pos >= 4
            block = 0
            if have:
                block = struct.unpack_from("<I", data, pos)[0]
                pos += 4
            else:
                pos = size
            sname = name.decode("latin-1")
            if have:
                if sname in ed.strings:
                    pos = string_block(pos, ed.strings.index(sname))
                    if pos < size:
                        continue
                elif sname in ed.bools:
                    pos = bool_block(pos, ed.bools.index(sname))
                    if pos < size:
                        continue
                elif sname in ed.image_names:
                    pos = image_block(pos, ed.image_names.index(sname))
                    if pos < size:
                        continue
            if ed.other in sname:
                return "result 0", Doc()
            pos = pos + block if block <= size - pos else size
        return ("result 1" if pos < size else "result 0"), doc
    except RangeErr:
        return "exception ERangeError", doc
    except Overflow:
        return "exception EIntOverflow", doc


# ---- Driving the tool ----

def winpath(path):
    """The path as a Windows program under Wine sees it (drive Z: is the root)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Tool:
    def __init__(self, wine, exe, work):
        self.wine, self.exe, self.work = wine, exe, work

    def run(self, *args):
        r = subprocess.run([self.wine, self.exe] + list(args), capture_output=True, timeout=300)
        if r.returncode != 0:
            raise RuntimeError("%s %s failed (%d): %s" % (self.exe, args, r.returncode, r.stderr.decode()))
        return r.stdout.decode("latin-1").replace("\r\n", "\n")

    def dump_many(self, paths):
        """Dumps of many files from one process (a process start under Wine costs more than the work)."""
        listing = os.path.join(self.work, "list-%s.txt" % os.path.basename(self.exe))
        with open(listing, "w", newline="\n") as f:
            f.write("\n".join(winpath(p) for p in paths) + "\n")
        out, current = {}, None
        for line in self.run("dumplist", winpath(listing)).rstrip("\n").split("\n"):
            if line.startswith("file "):
                current = line[5:]
                out[current] = []
            else:
                out[current].append(line)
        return [out.get(winpath(p)) for p in paths]


def desc_text(doc, ed):
    lines = []
    for i, (text, left, top) in sorted(doc.strings.items()):
        lines.append("S\t%s\t%d\t%d\t%s" % (ed.strings[i], left, top, text.hex()))
    lines += ["B\t%s" % ed.bools[i] for i in sorted(doc.bools)]
    for i, (w, h, seed) in sorted(doc.seeds.items()):
        lines.append("I\t%s\t%d\t%d\t%d" % (ed.image_names[i], w, h, seed))
    return "\n".join(lines) + "\n"


def make_doc(ed, strings=(), bools=(), images=()):
    doc = Doc()
    doc.seeds = {}
    for row, text, left, top in strings:
        doc.strings[row] = [text, left, top]
    for row in bools:
        doc.bools.add(row)
    for row, w, h, seed in images:
        doc.seeds[row] = (w, h, seed)
        doc.images[row] = (w, h, pattern_pixels(w, h, seed))
    return doc


def full_doc(ed):
    strings = [(i, ("Text of %s \xe4\xf6\xfc" % n).encode("latin-1"), i * 3 - 7, 1000 + i)
               for i, n in enumerate(ed.strings)]
    images = [(i, w, h, i) for i, (_, w, h) in enumerate(ed.images)]
    return make_doc(ed, strings, range(len(ed.bools)), images)


def documents(ed):
    yield "empty", make_doc(ed)
    yield "company ABC", make_doc(ed, [(4, b"ABC", 0, 0)])
    yield "positions", make_doc(ed, [(2, b"LCD", -5, 70000), (1, b"x", 1, 0)])
    if ed.switches:
        yield "switch", make_doc(ed, bools=[0])
    yield "mixed", make_doc(ed, [(9, b"P", 1, 2), (8, b"(c)", 0, 0)], range(len(ed.bools)),
                            [(4, 155, 77, 3), (226, 28, 28, 4), (0, 600, 400, 5)])
    yield "full", full_doc(ed)


def hostile_files(ed, rnd):
    base = write(make_doc(ed, [(4, b"ABC", 0, 0), (2, b"Logo", 3, 4)], range(len(ed.bools)),
                          [(6, 3, 2, 1), (214, 2, 2, 2)]), ed)
    yield "valid", base
    yield "empty", b""
    for n in range(len(base)):
        yield "prefix %d" % n, base[:n]
    rec = lambda name, block: name + b"\0" + struct.pack("<I", len(block)) + block
    abc = rec(b"Company name", b"ABC\0" + bytes(8))
    yield "foreign", rec(b"Foo", b"xyz") + abc + b"\0"
    yield "foreign size past end", abc + b"Foo\0" + struct.pack("<I", 0xFFFFFFF0) + b"\0"
    yield "other word", abc + rec(ed.other.encode() + b" product name", b"X\0" + bytes(8)) + b"\0"
    yield "other word in foreign", rec(b"Old " + ed.other.encode() + b" thing", b"") + abc + b"\0"
    yield "other switch", abc + rec(ed.other.encode() + b" Disable Version in Startup", b"*\0") + b"\0"
    yield "repeated", abc + rec(b"Company name", b"Q\0" + bytes(8)) + b"\0"
    yield "no nul", b"Company name"
    yield "zero image", rec(b"LCD Logo", struct.pack("<ii", 0, 5)) + abc + b"\0"
    yield "zero image negative", rec(b"LCD Logo", struct.pack("<ii", -4, 0)) + abc + b"\0"
    yield "negative", abc + b"LCD Logo\0" + bytes(4) + struct.pack("<ii", -2, 3) + bytes(30)
    yield "overflow", abc + b"LCD Logo\0" + bytes(4) + struct.pack("<ii", 65536, 65536) + bytes(30)
    yield "huge claim", b"LCD Logo\0" + bytes(4) + struct.pack("<ii", 23000, 23000) + b"\0"
    yield "short pixels", rec(b"Driver Logo", struct.pack("<ii", 2, 2) + bytes(12)) + b"\0"
    yield "switch block odd", rec(ed.bools[0].encode() if ed.bools else b"Foo", b"ab*\0") + b"\0"
    yield "string without nul", b"Company name\0" + bytes(4) + b"ABC"
    for k in range(60):
        data = bytearray(base)
        for _ in range(rnd.randint(1, 4)):
            data[rnd.randrange(len(data))] = rnd.randrange(256)
        yield "mutation %d" % k, bytes(data[:rnd.randint(0, len(data))])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--tool1", required=True)
    ap.add_argument("--tool2", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    rnd = random.Random(20240601)
    passed = failed = 0

    def check(ok, what, detail=""):
        nonlocal passed, failed
        if ok:
            passed += 1
        else:
            failed += 1
            print("FAIL: %s %s" % (what, detail))

    for ed, exe, tag in ((FIRST, args.tool1, "first"), (SECOND, args.tool2, "second")):
        tool = Tool(args.wine, exe, args.work)
        # Writer direction: the program's file equals ours, and our reader gets the description back.
        for name, doc in documents(ed):
            desc = os.path.join(args.work, "%s-%s.desc" % (tag, name.replace(" ", "_")))
            out = desc[:-5] + ".qbx"
            with open(desc, "w", encoding="latin-1", newline="\n") as f:
                f.write(desc_text(doc, ed))
            tool.run("write", winpath(desc), winpath(out))
            with open(out, "rb") as f:
                theirs = f.read()
            ours = write(doc, ed)
            check(theirs == ours, "%s writer %s" % (tag, name), "(%d vs %d bytes)" % (len(theirs), len(ours)))
            status, back = read(theirs, ed)
            check(status == "result 1" and back.dump(ed) == doc.dump(ed), "%s reads back %s" % (tag, name))
            # Reader direction on the same file.
            got = tool.run("dump", winpath(out)).rstrip("\n").split("\n")
            check(got == [status] + back.dump(ed), "%s program reads %s" % (tag, name))
        # Reader direction: files built here, hostile ones included.
        files = []
        for name, data in hostile_files(ed, rnd):
            path = os.path.join(args.work, "%s-h%03d.qbx" % (tag, len(files)))
            with open(path, "wb") as f:
                f.write(data)
            files.append((name, path, data))
        dumps = tool.dump_many([path for _, path, _ in files])
        for (name, path, data), got in zip(files, dumps):
            status, doc = read(data, ed)
            want = [status] + doc.dump(ed)
            check(got == want, "%s reader %s" % (tag, name), "\n  program: %s\n  checker: %s" % (got, want))
    # Shared tags load the same in both editions; each refuses the other's product tags.
    shared = make_doc(FIRST, [(4, b"ABC", 0, 0)], [], [(8, 32, 16, 9)])
    data = write(shared, FIRST)
    check(write(shared, SECOND) == data, "shared tags written alike")
    check(read(data, SECOND)[1].dump(SECOND) == shared.dump(FIRST), "shared tags read alike")
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
