#!/usr/bin/python3
"""Turns a readable form text into the binary form stream ("TPF0") embedded as RCDATA.

Usage: form2bin.py <in.txt> <out.bin>

The text is the usual object notation:

    object zunExcept: TZunExcept
      Name = value
      object Child: TClass
      end
    end

Values: integers (decimal or $hex, smallest signed kind that holds them), floats (10-byte extended),
strings made of 'quoted' parts and #n / #$hh characters joined with '+', identifiers (True, False
and nil have their own kinds), [sets], (lists), <collections of item ... end> and {hex binary data}.
A string with a character above 127 given as #n is written as a wide string; quoted bytes are copied
as they are. u8'...' writes a UTF-8 string (kind 20) from the same parts.
A #0 is written as it is, as Free Pascal writes it; the settings reader ends a text value at its first NUL,
so 'x'#0'y' reads back as 'x' in every string kind.
Only the standard library is used.
"""
import struct
import sys
from fractions import Fraction

VA_LIST, VA_INT8, VA_INT16, VA_INT32, VA_EXTENDED, VA_STRING, VA_IDENT = 1, 2, 3, 4, 5, 6, 7
VA_FALSE, VA_TRUE, VA_BINARY, VA_SET, VA_LSTRING, VA_NIL, VA_COLLECTION = 8, 9, 10, 11, 12, 13, 14
VA_WSTRING, VA_INT64, VA_UTF8STRING = 18, 19, 20


class FormError(Exception):
    pass


class Lexer:
    """Tokens: ('ident', s) ('int', n) ('float', text) ('str', parts) ('sym', c) ('eof', None).
    A string token's parts are (code, fromHash) pairs."""

    def __init__(self, text):
        self.s = text
        self.i = 0
        self.line = 1

    def error(self, msg):
        raise FormError("line %d: %s" % (self.line, msg))

    def _skip(self):
        s = self.s
        while self.i < len(s):
            c = s[self.i]
            if c == "\n":
                self.line += 1
                self.i += 1
            elif c in " \t\r":
                self.i += 1
            else:
                break

    def peek(self):
        save = (self.i, self.line)
        tok = self.next()
        self.i, self.line = save
        return tok

    def next(self):
        self._skip()
        s = self.s
        if self.i >= len(s):
            return ("eof", None)
        c = s[self.i]
        if c == "u" and s[self.i:self.i + 3] in ("u8'", "u8#"):
            self.i += 2
            return ("u8str", self._string())
        if c.isalpha() or c == "_":
            j = self.i
            while j < len(s) and (s[j].isalnum() or s[j] in "_."):
                j += 1
            tok = s[self.i:j]
            self.i = j
            return ("ident", tok)
        if c in "'#":
            return ("str", self._string())
        if c == "$":
            j = self.i + 1
            while j < len(s) and s[j] in "0123456789abcdefABCDEF":
                j += 1
            if j == self.i + 1:
                self.error("hex digits expected")
            tok = s[self.i + 1:j]
            self.i = j
            return ("int", int(tok, 16))
        if c.isdigit() or (c == "-" and self.i + 1 < len(s) and (s[self.i + 1].isdigit() or s[self.i + 1] == "$")):
            neg = c == "-"
            j = self.i + 1 if neg else self.i
            if s[j] == "$":
                k = j + 1
                while k < len(s) and s[k] in "0123456789abcdefABCDEF":
                    k += 1
                value = int(s[j + 1:k], 16)
                self.i = k
                return ("int", -value if neg else value)
            k = j
            while k < len(s) and s[k].isdigit():
                k += 1
            isfloat = False
            if k < len(s) and s[k] == "." and k + 1 < len(s) and s[k + 1].isdigit():
                isfloat = True
                k += 1
                while k < len(s) and s[k].isdigit():
                    k += 1
            if k < len(s) and s[k] in "eE":
                isfloat = True
                k += 1
                if k < len(s) and s[k] in "+-":
                    k += 1
                while k < len(s) and s[k].isdigit():
                    k += 1
            tok = s[self.i:k]
            if k < len(s) and s[k] in "scdSCD" and isfloat:
                k += 1  # single, currency and date suffixes: written as extended all the same
            self.i = k
            return ("float", tok) if isfloat else ("int", int(tok))
        if c in "=:[](),<>{}+":
            self.i += 1
            return ("sym", c)
        self.error("unexpected character %r" % c)

    def _string(self):
        """'quoted' and #n parts, adjacent ones joined; '+' joins across lines."""
        s = self.s
        parts = []
        while True:
            if self.i < len(s) and s[self.i] == "'":
                self.i += 1
                while True:
                    if self.i >= len(s) or s[self.i] == "\n":
                        self.error("unterminated string")
                    ch = s[self.i]
                    if ch == "'":
                        if self.i + 1 < len(s) and s[self.i + 1] == "'":
                            parts.append((39, False))
                            self.i += 2
                            continue
                        self.i += 1
                        break
                    parts.append((ord(ch), False))
                    self.i += 1
            elif self.i < len(s) and s[self.i] == "#":
                j = self.i + 1
                if j < len(s) and s[j] == "$":
                    k = j + 1
                    while k < len(s) and s[k] in "0123456789abcdefABCDEF":
                        k += 1
                    code = int(s[j + 1:k], 16)
                else:
                    k = j
                    while k < len(s) and s[k].isdigit():
                        k += 1
                    if k == j:
                        self.error("character code expected")
                    code = int(s[j:k])
                if code > 0xFFFF:
                    self.error("character code above $FFFF")
                parts.append((code, True))
                self.i = k
            else:
                break
            # a '+' (possibly after line breaks) continues the string
            save = (self.i, self.line)
            self._skip()
            if self.i < len(s) and s[self.i] == "+":
                self.i += 1
                self._skip()
                if self.i < len(s) and s[self.i] in "'#":
                    continue
                self.error("string expected after '+'")
            self.i, self.line = save
            if self.i < len(s) and s[self.i] in "'#":
                continue
            break
        return parts


def short_str(text_bytes):
    if len(text_bytes) > 255:
        raise FormError("name longer than 255 bytes")
    return bytes([len(text_bytes)]) + text_bytes


def name_bytes(name):
    return name.encode("latin-1")


def extended_bytes(text):
    """80-bit extended of a decimal text, rounded to nearest, ties to even."""
    value = Fraction(text)
    sign = 0
    if value < 0:
        sign = 1
        value = -value
    if value == 0:
        return bytes(8) + struct.pack("<H", sign << 15)
    exp = value.numerator.bit_length() - value.denominator.bit_length()
    while Fraction(2) ** exp > value:
        exp -= 1
    while Fraction(2) ** (exp + 1) <= value:
        exp += 1
    scaled = value / (Fraction(2) ** (exp - 63))  # in [2^63, 2^64)
    mant = scaled.numerator // scaled.denominator
    rest = scaled - mant
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and mant & 1):
        mant += 1
        if mant == 1 << 64:
            mant >>= 1
            exp += 1
    biased = exp + 16383
    if not 0 < biased < 0x7FFF:
        raise FormError("float out of range: " + text)
    return struct.pack("<QH", mant, (sign << 15) | biased)


def int_bytes(n):
    if -128 <= n <= 127:
        return bytes([VA_INT8]) + struct.pack("<b", n)
    if -32768 <= n <= 32767:
        return bytes([VA_INT16]) + struct.pack("<h", n)
    if -2 ** 31 <= n < 2 ** 31:
        return bytes([VA_INT32]) + struct.pack("<i", n)
    if -2 ** 63 <= n < 2 ** 63:
        return bytes([VA_INT64]) + struct.pack("<q", n)
    raise FormError("integer out of range: %d" % n)


def utf16(codes):
    return b"".join(struct.pack("<H", c) for c in codes)


def string_bytes(parts):
    codes = [c for c, _ in parts]
    if any(h and c > 127 for c, h in parts):
        return bytes([VA_WSTRING]) + struct.pack("<I", len(codes)) + utf16(codes)
    raw = bytes(c & 0xFF for c in codes)
    if len(raw) > 255:
        return bytes([VA_LSTRING]) + struct.pack("<I", len(raw)) + raw
    return bytes([VA_STRING, len(raw)]) + raw


def utf8_string_bytes(parts):
    # Quoted parts are UTF-8 bytes of the text file; #n parts are code points.
    out = bytearray()
    pending = bytearray()
    for code, from_hash in parts:
        if from_hash:
            out += pending
            pending.clear()
            out += chr(code).encode("utf-8", "surrogatepass")
        else:
            pending.append(code)
    out += pending
    return bytes([VA_UTF8STRING]) + struct.pack("<I", len(out)) + bytes(out)


class Writer:
    def __init__(self, lex):
        self.lex = lex
        self.out = bytearray()

    def expect(self, kind, value=None):
        tok = self.lex.next()
        if tok[0] != kind or (value is not None and (tok[1] or "").lower() != value.lower()):
            self.lex.error("expected %s %s, found %r" % (kind, value or "", tok[1]))
        return tok

    def value(self):
        tok = self.lex.next()
        kind, val = tok
        if kind == "int":
            return int_bytes(val)
        if kind == "float":
            return bytes([VA_EXTENDED]) + extended_bytes(val)
        if kind == "str":
            return string_bytes(val)
        if kind == "u8str":
            return utf8_string_bytes(val)
        if kind == "ident":
            low = val.lower()
            if low == "true":
                return bytes([VA_TRUE])
            if low == "false":
                return bytes([VA_FALSE])
            if low == "nil":
                return bytes([VA_NIL])
            return bytes([VA_IDENT]) + short_str(name_bytes(val))
        if kind == "sym" and val == "[":
            out = bytearray([VA_SET])
            while True:
                t = self.lex.next()
                if t == ("sym", "]"):
                    break
                if t[0] != "ident":
                    self.lex.error("set element expected")
                out += short_str(name_bytes(t[1]))
                if self.lex.peek() == ("sym", ","):
                    self.lex.next()
            out.append(0)
            return bytes(out)
        if kind == "sym" and val == "(":
            out = bytearray([VA_LIST])
            while self.lex.peek() != ("sym", ")"):
                out += self.value()
            self.lex.next()
            out.append(0)
            return bytes(out)
        if kind == "sym" and val == "<":
            out = bytearray([VA_COLLECTION])
            while True:
                t = self.lex.next()
                if t == ("sym", ">"):
                    break
                if t[0] != "ident" or t[1].lower() != "item":
                    self.lex.error("item expected")
                out.append(VA_LIST)
                out += self.properties(allow_objects=False)
                out.append(0)
            out.append(0)
            return bytes(out)
        if kind == "sym" and val == "{":
            data = bytearray()
            digits = ""
            s = self.lex.s
            while True:
                if self.lex.i >= len(s):
                    self.lex.error("unterminated binary data")
                ch = s[self.lex.i]
                self.lex.i += 1
                if ch == "}":
                    break
                if ch == "\n":
                    self.lex.line += 1
                if ch in "0123456789abcdefABCDEF":
                    digits += ch
                    if len(digits) == 2:
                        data.append(int(digits, 16))
                        digits = ""
                elif ch not in " \t\r\n":
                    self.lex.error("hex digit expected in binary data")
            if digits:
                self.lex.error("odd number of hex digits")
            return bytes([VA_BINARY]) + struct.pack("<I", len(data)) + bytes(data)
        self.lex.error("value expected, found %r" % (val,))

    def properties(self, allow_objects):
        """Property records up to 'end'; child objects (when allowed) after them."""
        props = bytearray()
        children = bytearray()
        while True:
            tok = self.lex.next()
            if tok[0] != "ident":
                self.lex.error("property name or 'end' expected")
            low = tok[1].lower()
            if low == "end":
                break
            if allow_objects and low in ("object", "inherited", "inline"):
                children += self.object_body(low)
                continue
            if children:
                self.lex.error("property after a child object")
            self.expect("sym", "=")
            props += short_str(name_bytes(tok[1])) + self.value()
        if allow_objects:
            return bytes(props) + b"\x00" + bytes(children) + b"\x00"
        return bytes(props)

    def object_body(self, keyword):
        flags = {"object": 0, "inherited": 1, "inline": 4}[keyword]
        first = self.expect("ident")[1]
        if self.lex.peek() == ("sym", ":"):
            self.lex.next()
            name, cls = first, self.expect("ident")[1]
        else:
            name, cls = "", first
        out = bytearray()
        if flags:
            out.append(0xF0 | flags)
        out += short_str(name_bytes(cls)) + short_str(name_bytes(name))
        out += self.properties(allow_objects=True)
        return bytes(out)

    def form(self):
        tok = self.lex.next()
        if tok[0] != "ident" or tok[1].lower() not in ("object", "inherited", "inline"):
            self.lex.error("'object' expected")
        body = self.object_body(tok[1].lower())
        if self.lex.next()[0] != "eof":
            self.lex.error("text after the final 'end'")
        return b"TPF0" + body


def convert(text):
    # Bytes of the file are taken one by one, as the form text has no encoding of its own.
    return Writer(Lexer(text)).form()


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], "rb") as f:
        text = f.read().decode("latin-1")
    try:
        data = convert(text)
    except FormError as e:
        sys.stderr.write("%s: %s\n" % (argv[1], e))
        return 1
    with open(argv[2], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
