#!/usr/bin/python3
"""Peer oracles for the support units: SupportTool.exe (under Wine) against python's zlib, zipfile and base64,
pycryptodome's Blowfish, pefile, unzip -t and zipinfo -v. Prints timing figures of deflate on the way."""
import argparse
import base64
import ctypes
import ctypes.util
import datetime
import os
import random
import re
import shutil
import subprocess
import sys
import time
import zipfile
import zlib
import zoneinfo

import pefile
from Cryptodome.Cipher import Blowfish
from Cryptodome.Util import Counter

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def tool(args, *params, tz=None):
    cmd = [args.wine_run, args.tool, *params]
    env = dict(os.environ, TZ=tz) if tz else None  # Wine takes its local time from TZ
    t0 = time.time()
    r = subprocess.run(cmd, capture_output=True, timeout=600, env=env)
    out = r.stdout.decode("utf-8", "replace")
    check(r.returncode == 0, f"{params[0]} exited {r.returncode}: {r.stderr.decode('utf-8', 'replace')[-500:]}")
    return out, time.time() - t0


def sample(n, seed):
    """Compressible but varied bytes: words from a small vocabulary plus some noise."""
    rnd = random.Random(seed)
    words = [bytes(rnd.choice(b"abcdefghijklmnop ") for _ in range(rnd.randint(2, 9))) for _ in range(300)]
    out = bytearray()
    while len(out) < n:
        out += rnd.choice(words) if rnd.random() < 0.9 else rnd.randbytes(rnd.randint(1, 40))
    return bytes(out[:n])


def reference_deflate(data):
    c = zlib.compressobj(2, zlib.DEFLATED, -15, 8)
    return c.compress(data) + c.flush()


def test_deflate(args, work):
    sizes = {"empty": 0, "small": 100, "1MiB-1": (1 << 20) - 1, "1MiB": 1 << 20, "1MiB+1": (1 << 20) + 1,
             "6MiB": 6 << 20}
    for label, n in sizes.items():
        data = sample(n, n)
        d = os.path.join(work, "deflate-" + label)
        os.makedirs(d, exist_ok=True)
        src = os.path.join(d, "input.bin")
        with open(src, "wb") as f:
            f.write(data)
        expected = reference_deflate(data)
        t0 = time.time()
        expected = reference_deflate(data)
        py_ms = (time.time() - t0) * 1000
        out, _ = tool(args, "deflate", win(src), win(d))
        check("MISMATCH" not in out, f"deflate {label}: round trip through inflate\n{out}")
        forms = [f"{s}-{t}" for s in ("buf", "map", "file") for t in ("buf", "map", "file") if n or s != "map"]
        for form in forms:
            with open(os.path.join(d, form + ".bin"), "rb") as f:
                got = f.read()
            check(got == expected, f"deflate {label} {form}: {len(got)} bytes, python zlib {len(expected)} bytes")
            check(zlib.decompressobj(-15).decompress(got) == data, f"deflate {label} {form}: python inflate")
        crcs = {line.split()[3] for line in out.splitlines() if line.startswith("compress")}
        check(crcs == {"crc=%08x" % zlib.crc32(data)}, f"deflate {label}: CRC {crcs}")
        if n >= 1 << 20:
            ms = {line.split()[0] + " " + line.split()[1]: float(line.split("ms=")[1])
                  for line in out.splitlines() if "ms=" in line}
            deflate_ms = [v for k, v in ms.items() if k.startswith("compress")]
            inflate_ms = [v for k, v in ms.items() if k.startswith("uncompress")]
            print(f"timing {label} under Wine: deflate {min(deflate_ms):.1f}-{max(deflate_ms):.1f} ms over the "
                  f"nine forms (buffers {ms['compress buf-buf']:.1f} ms), inflate {min(inflate_ms):.1f}-"
                  f"{max(inflate_ms):.1f} ms; python zlib level 2 natively: {py_ms:.1f} ms")


def zipinfo_fields(archive):
    text = subprocess.run(["zipinfo", "-v", archive], capture_output=True).stdout.decode("utf-8", "replace")
    entries = text.split("Central directory entry #")[1:]
    return text, entries


def test_zip(args, work):
    d = os.path.join(work, "zip")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    files = {
        "hello.txt": b"hello, world\r\n" * 50,
        "empty.txt": b"",
        "Grüße €.txt": "Grüße aus Köln, 5 €\n".encode("utf-8") * 20,
        "random.bin": random.Random(3).randbytes(300_000),
        "big.log": sample(3 << 20, 7),
    }
    # Known last-write times (odd seconds among them) and one read-only file; the tool runs in a zone far from UTC,
    # where the DOS times must show local wall-clock time.
    zone = "Asia/Tokyo"
    base = datetime.datetime(2021, 6, 15, 12, 0, 1, tzinfo=datetime.timezone.utc).timestamp()
    read_only = "random.bin"
    for i, (name, data) in enumerate(files.items()):
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(data)
        os.utime(path, (base + i * 86400 * 40 + i * 3677, base + i * 86400 * 40 + i * 3677))
    os.chmod(os.path.join(d, read_only), 0o444)
    archive = os.path.join(d, "report.zip")
    # Names from the files themselves (last path component), one missing file in front.
    params = [win(archive), win(os.path.join(d, "missing.txt")), "-"]
    for name in files:
        params += [win(os.path.join(d, name)), "-"]
    out, seconds = tool(args, "zip", *params, tz=zone)
    check("zip true" in out, f"zip: {out}")
    print(f"zip of {len(files)} files ({sum(map(len, files.values()))} bytes): {out.strip()}, {seconds:.2f} s with start")

    r = subprocess.run(["unzip", "-t", archive], capture_output=True)
    check(r.returncode == 0, f"unzip -t: {r.stdout.decode('utf-8', 'replace')}")
    with zipfile.ZipFile(archive) as z:
        infos = z.infolist()
        check([i.filename for i in infos] == list(files), f"zip names {[i.filename for i in infos]}")
        for info in infos:
            check(z.read(info) == files[info.filename], f"zip content of {info.filename}")
            check(info.flag_bits == 0x0800, f"zip flags of {info.filename}: {info.flag_bits:#x}")
            check(info.compress_type == zipfile.ZIP_DEFLATED, f"zip method of {info.filename}")
            check(info.create_version == 20 and info.extract_version == 20, f"zip versions of {info.filename}")
            check(info.create_system == 0, f"zip origin of {info.filename}")
            check(info.extra == b"" and info.comment == b"", f"zip extra/comment of {info.filename}")
            local = datetime.datetime.fromtimestamp(os.path.getmtime(os.path.join(d, info.filename)),
                                                    zoneinfo.ZoneInfo(zone))
            want_time = (local.year, local.month, local.day, local.hour, local.minute, local.second // 2 * 2)
            check(info.date_time == want_time, f"zip time of {info.filename}: {info.date_time} vs {zone} {want_time}")
            # The file's own attributes: archive, plus read-only where the host file cannot be written.
            want_attr = 0x21 if info.filename == read_only else 0x20
            check(info.external_attr == want_attr, f"zip attributes of {info.filename}: {info.external_attr:#x}")
            # Raw deflate of the entry is what python's zlib makes at level 2.
            with open(archive, "rb") as f:
                f.seek(info.header_offset + 30 + len(info.filename.encode("utf-8")))
                raw = f.read(info.compress_size)
            check(raw == reference_deflate(files[info.filename]), f"zip data of {info.filename} vs python zlib")
    text, entries = zipinfo_fields(archive)
    check(len(entries) == len(files), "zipinfo entry count")
    for e in entries:
        for field in ("file system or operating system of origin:      MS-DOS, OS/2 or NT FAT",
                      "version of encoding software:                   2.0",
                      "minimum software version required to extract:   2.0",
                      "compression method:                             deflated",
                      "compression sub-type (deflation):               normal",
                      "file security status:                           not encrypted",
                      "extended local header:                          no",
                      "length of extra field:                          0 bytes",
                      "length of file comment:                         0 characters"):
            check(field in e, f"zipinfo field {field!r} in entry {e[:60]!r}")
    # Debian's zipinfo shows names of "fat" origin through the OEM code page even with bit 11 set (also for
    # archives python makes with these fields), so the UTF-8 name is checked in the raw central directory.
    with open(archive, "rb") as f:
        raw_archive = f.read()
    check(raw_archive.count("Grüße €.txt".encode("utf-8")) == 2, "UTF-8 name in local header and directory")

    # zipAs names, including a folder part; a file left out takes its own name with it.
    renamed = os.path.join(d, "renamed.zip")
    out, _ = tool(args, "zip", win(renamed), win(os.path.join(d, "hello.txt")), "logs/Ärger.txt",
                  win(os.path.join(d, "missing.txt")), "fehlt", win(os.path.join(d, "empty.txt")), "leer")
    with zipfile.ZipFile(renamed) as z:
        check(z.namelist() == ["logs/Ärger.txt", "leer"], f"zipAs names {z.namelist()}")
        check(z.read("leer") == b"", "empty entry")
        check(z.read("logs/Ärger.txt") == files["hello.txt"], "zipAs entry content")
    # A shorter archive replacing a longer one leaves none of the old bytes behind.
    out, _ = tool(args, "zip", win(renamed), win(os.path.join(d, "hello.txt")), "-")
    with open(renamed, "rb") as f:
        raw = f.read()
    end = raw.find(b"PK\x05\x06")
    check(end + 22 == len(raw), f"replaced archive: first end record at {end} of {len(raw)} bytes")
    try:
        with zipfile.ZipFile(renamed) as z:
            check(z.namelist() == ["hello.txt"] and z.read("hello.txt") == files["hello.txt"], "replaced archive")
    except zipfile.BadZipFile as e:
        check(False, f"replaced archive: {e}")
    # An archive of only missing files.
    nothing = os.path.join(d, "nothing.zip")
    out, _ = tool(args, "zip", win(nothing), win(os.path.join(d, "missing.txt")), "-")
    check("zip false" in out and not os.path.exists(nothing), "zip of missing files only")


def swap_words(block):
    """The legacy layout: little-endian words with the halves exchanged = standard layout on the reversed block."""
    return block[::-1]


def peer_key(key):
    """The cipher uses its key cyclically, so a short key equals itself repeated (the peer wants 4+ bytes)."""
    return key * -(-4 // len(key)) if len(key) < 4 else key


def openssl_bf_ecb(key, data, encrypt):
    """OpenSSL's own Blowfish (libcrypto), which takes keys up to the full 72 bytes (pycryptodome stops at 56)."""
    lib = ctypes.CDLL(ctypes.util.find_library("crypto"))
    schedule = ctypes.create_string_buffer(4 * (18 + 4 * 256))
    lib.BF_set_key(schedule, len(key), key)
    out = b""
    for j in range(0, len(data) // 8 * 8, 8):
        block = ctypes.create_string_buffer(8)
        lib.BF_ecb_encrypt(data[j:j + 8], block, schedule, 1 if encrypt else 0)
        out += block.raw
    return out + data[len(out):]


def counter_iv(start):
    """The iv whose counter, read as a big-endian number, is `start`."""
    return int.from_bytes(start.to_bytes(8, "big"), "little")


def password_counters():
    """The two counter start values of the stored-password decoder, from its header."""
    header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../../zunExcept/send/zunExceptSmtp.h")
    with open(header) as f:
        text = f.read()
    return tuple(int(re.search(r"%s = (0x[0-9A-Fa-f]+);" % name, text).group(1), 16)
                 for name in ("CPasswordServerCounter", "CPasswordAccountCounter"))


def ctr_encipher(key, data, iv):
    """The counter layout with padding, on libcrypto's Blowfish (any key length): block i is XORed with the
    enciphered big-endian counter bswap(iv) + 1 + i."""
    pad = 8 - len(data) % 8
    data += bytes([pad]) * pad
    start = int.from_bytes(iv.to_bytes(8, "little"), "big") + 1
    counters = b"".join(((start + i) % (1 << 64)).to_bytes(8, "big") for i in range(len(data) // 8))
    stream = openssl_bf_ecb(key, counters, True)
    return bytes(a ^ b for a, b in zip(data, stream))


def stored_password(plain, account, server):
    """A password as the settings store it: UTF-8, enciphered under the UTF-8 account, then under the server in
    the ANSI code page (Windows-1252 in the test prefixes), Base64."""
    server_counter, account_counter = password_counters()
    data = plain.encode("utf-8")
    if account:
        data = ctr_encipher(account.encode("utf-8"), data, account_counter)
    if server:
        data = ctr_encipher(server.encode("cp1252"), data, server_counter)
    return base64.b64encode(data).decode()


# Stored passwords of the test DLL's settings (PasswordDll): property, clear text, account, server.
STORED_PASSWORDS = (
    ("Smtp", "P\u00e4ssw\u00f6rt \u2713 long enough for two blocks", "account-" + "\u00fc" * 40 + "-longer-than-56-bytes",
     "mail.\u00e9t\u00e9-\u20ac.example"),
    ("Http", "only-the-server", "", "upload.example"),
    ("BugTr", "x", "tracker", "upload.example"),
)


def write_password_settings(path):
    """The settings form text of the test DLL, its passwords stored by this peer."""
    lines = ["object zunExcept: TZunExcept", "  Enabled = True"]
    servers = {}
    for prop, plain, account, server in STORED_PASSWORDS:
        lines.append("  %sAccount = %s" % (prop, form_text(account)))
        lines.append("  %sPassword = %s" % (prop, form_text(stored_password(plain, account, server))))
        servers["Http" if prop == "BugTr" else prop] = server
    for prop, server in servers.items():
        lines.append("  %sServer = %s" % (prop, form_text(server)))
    lines.append("end")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def form_text(text):
    """A form-text string: quoted ASCII runs, other characters as #code."""
    out, run = "", ""
    for ch in text:
        if 32 <= ord(ch) < 127 and ch != "'":
            run += ch
            continue
        if run:
            out += "'%s'" % run
            run = ""
        out += "#%d" % ord(ch)
    if run or not out:
        out += "'%s'" % run
    return out


def test_crypt(args, work):
    rnd = random.Random(1)
    jobs, expected = [], []
    # Long keys: bytes 57 to 72 take part in the schedule, bytes past 72 do not.
    for n in (57, 64, 71, 72, 80):
        key, data = rnd.randbytes(n), rnd.randbytes(24)
        for direction in ("enc", "dec"):
            jobs.append(f"std {direction} {key.hex()} 0 {data.hex()}")
            expected.append(openssl_bf_ecb(key, data, direction == "enc"))
    # Counters whose low bytes run over within five blocks: the carry reaches one byte, several, or wraps around.
    for start in (0xFE, 0x1234FFFFFD, 0xFFFFFFFFFFFFFFFE, 0xFFFFFFFFFFFFFFFF):
        key, data = rnd.randbytes(16), rnd.randbytes(43)
        ctr = Blowfish.new(key, Blowfish.MODE_CTR,
                           counter=Counter.new(64, initial_value=(start + 1) % (1 << 64), allow_wraparound=True))
        jobs.append(f"ctr enc {key.hex()} {counter_iv(start):x} {data.hex()}")
        expected.append(ctr.encrypt(data[:40]) + data[40:])
    for i in range(60):
        key = bytes(rnd.randrange(256) for _ in range(rnd.choice([1, 4, 5, 8, 16, 23, 56])))
        data = bytes(rnd.randrange(256) for _ in range(rnd.choice([0, 7, 8, 13, 16, 40])))
        whole = len(data) // 8 * 8
        ecb = Blowfish.new(peer_key(key), Blowfish.MODE_ECB)
        std_enc = ecb.encrypt(data[:whole]) + data[whole:]
        std_dec = ecb.decrypt(data[:whole]) + data[whole:]
        old_enc = b"".join(swap_words(ecb.encrypt(swap_words(data[j:j + 8]))) for j in range(0, whole, 8)) + data[whole:]
        old_dec = b"".join(swap_words(ecb.decrypt(swap_words(data[j:j + 8]))) for j in range(0, whole, 8)) + data[whole:]
        iv = rnd.getrandbits(64) or 1
        start = (int.from_bytes(iv.to_bytes(8, "little"), "big") + 1) % (1 << 64)
        ctr = Blowfish.new(peer_key(key), Blowfish.MODE_CTR, counter=Counter.new(64, initial_value=start, allow_wraparound=True))
        ctr_out = ctr.encrypt(data[:whole]) + data[whole:]
        for layout, direction, want in (("std", "enc", std_enc), ("std", "dec", std_dec), ("old", "enc", old_enc),
                                        ("old", "dec", old_dec), ("ctr", "enc", ctr_out)):
            jobs.append(f"{layout} {direction} {key.hex()} {iv:x} {data.hex() or '-'}")
            expected.append(want)
    # Decrypt with padding: plain text padded as PKCS#5, enciphered by the peer.
    for i in range(20):
        key = rnd.randbytes(rnd.choice([3, 8, 16]))
        plain = rnd.randbytes(rnd.randint(1, 30))
        pad = 8 - len(plain) % 8
        padded = plain + bytes([pad]) * pad
        cipher = Blowfish.new(peer_key(key), Blowfish.MODE_ECB).encrypt(padded)
        jobs.append(f"decrypt dec {key.hex()} 0 {cipher.hex()}")
        expected.append(plain if pad > 1 or padded[-1] == 1 else padded)
        # The same with a counter: deciphering runs the counter blocks forward through the enciphering direction.
        start = rnd.getrandbits(64) or 1
        ctr = Blowfish.new(peer_key(key), Blowfish.MODE_CTR,
                           counter=Counter.new(64, initial_value=(start + 1) % (1 << 64), allow_wraparound=True))
        jobs.append(f"decrypt dec {key.hex()} {counter_iv(start):x} {ctr.encrypt(padded).hex()}")
        expected.append(plain if pad > 1 or padded[-1] == 1 else padded)
    jobs_file, results_file = os.path.join(work, "crypt-jobs.txt"), os.path.join(work, "crypt-results.txt")
    with open(jobs_file, "w") as f:
        f.write("\n".join(jobs) + "\n")
    tool(args, "crypt", win(jobs_file), win(results_file))
    with open(results_file) as f:
        results = [bytes.fromhex(line.strip()) if line.strip() != "-" else b"" for line in f]
    check(len(results) == len(expected), f"crypt: {len(results)} results for {len(expected)} jobs")
    for job, want, got in zip(jobs, expected, results):
        check(got == want, f"crypt {job}: {got.hex()} != {want.hex()}")


def test_base64(args, work):
    rnd = random.Random(2)
    jobs, expected = [], []
    for n in list(range(0, 10)) + [57, 100, 1000]:
        data = bytes(rnd.randrange(256) for _ in range(n))
        jobs.append(f"enc {data.hex() or '-'}")
        expected.append(base64.b64encode(data))
        if n:
            jobs.append(f"dec {base64.b64encode(data).decode()}")
            expected.append(data)
    jobs_file, results_file = os.path.join(work, "b64-jobs.txt"), os.path.join(work, "b64-results.txt")
    with open(jobs_file, "w") as f:
        f.write("\n".join(jobs) + "\n")
    tool(args, "base64", win(jobs_file), win(results_file))
    with open(results_file) as f:
        results = [bytes.fromhex(line.strip()) if line.strip() != "-" else b"" for line in f]
    check(results == expected, "base64 against python's base64")


def test_pe(args, work):
    system32 = os.path.join(os.environ["BUILD_DIR"], "wineprefix", "drive_c", "windows", "system32")
    for dll in ("kernel32.dll", "user32.dll"):
        pe = pefile.PE(os.path.join(system32, dll))
        names = [s.name.decode() for s in pe.DIRECTORY_ENTRY_EXPORT.symbols if s.name]
        names_file = os.path.join(work, dll + ".names")
        with open(names_file, "w") as f:
            f.write("\n".join(names) + "\n")
        out, _ = tool(args, "exports", dll, win(names_file))
        check(f"exports checked={len(names)} mismatches=0" in out, f"exports of {dll}: {out[-2000:]}")
        fixed = pe.VS_FIXEDFILEINFO[0]
        want = "%d.%d.%d.%d" % (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16,
                                fixed.FileVersionLS & 0xFFFF)
        out, _ = tool(args, "filever", "C:\\windows\\system32\\" + dll)
        check(out.strip() == want, f"file version of {dll}: {out.strip()} != {want}")
        print(f"{dll}: {len(names)} named exports agree with GetProcAddress; file version {want}")
    out, _ = tool(args, "os")
    print("system description:", out.strip())


def test_9x_line(args, work):
    """The ANSI paths: a copy of the tool that Wine runs as Windows 98 (top bit of GetVersion set)."""
    copy = os.path.join(work, "SupportTool9x.exe")
    shutil.copy(args.tool, copy)
    subprocess.run([args.wine_run, "reg", "add", "HKCU\\Software\\Wine\\AppDefaults\\SupportTool9x.exe", "/v",
                    "Version", "/d", "win98", "/f"], capture_output=True, timeout=120)
    nine_x = argparse.Namespace(tool=copy, wine_run=args.wine_run)
    out, _ = tool(nine_x, "os")
    check(out.strip().startswith("Windows 98"), f"9x line: system description {out.strip()!r}")
    out_nt, _ = tool(args, "filever", "C:\\windows\\system32\\kernel32.dll")
    out, _ = tool(nine_x, "filever", "C:\\windows\\system32\\kernel32.dll")
    check(out == out_nt and out.strip(), f"9x line: file version {out.strip()!r} vs {out_nt.strip()!r}")
    d = os.path.join(work, "zip9x")
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    data = sample(100_000, 9)
    with open(os.path.join(d, "report.txt"), "wb") as f:
        f.write(data)
    archive = os.path.join(d, "ansi.zip")
    out, _ = tool(nine_x, "zip", win(archive), win(os.path.join(d, "report.txt")), "-")
    check("zip true" in out, f"9x line: zip {out}")
    with zipfile.ZipFile(archive) as z:
        check(z.namelist() == ["report.txt"] and z.read("report.txt") == data, "9x line: zip content")
    # Free 16-bit resources: Wine offers no 16-bit user.exe thunk here, so only "no fault, 0..100" is checked.
    out, _ = tool(nine_x, "resources")
    check(out.strip().isdigit() and int(out) <= 100, f"9x line: free resources {out.strip()!r}")
    out_nt, _ = tool(args, "resources")
    check(out_nt.strip() == "0", f"NT line: free resources {out_nt.strip()!r}")
    print("9x line (Wine as Windows 98):", tool(nine_x, "os")[0].strip(), "- free resources:", out.strip())


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--password-settings":
        write_password_settings(sys.argv[2])
        return 0
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--wine-run", required=True)
    p.add_argument("--work", required=True)
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    for test in (test_deflate, test_zip, test_crypt, test_base64, test_pe, test_9x_line):
        test(args, args.work)
    if failures:
        print(f"{len(failures)} failure(s)")
        return 1
    print("all oracle checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
