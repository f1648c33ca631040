#!/usr/bin/python3
"""Writes a test "CALIBRATE" resource of the given size: the five values of the runtime-package test modules
(value 0 with bit 31 set), cut or padded to the size."""
import struct
import sys

VALUES = (0x80001234, 0x80005678, 0x00011111, 0x00022222, 0x00000333)

size, out = int(sys.argv[1]), sys.argv[2]
data = struct.pack("<5I", *VALUES)
data = (data + b"\x7f" * size)[:size]
open(out, "wb").write(data)
