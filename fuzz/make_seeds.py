#!/usr/bin/env python3
"""Writes the seed corpora of the two fuzz targets (corpus/render,
corpus/sequence). The byte layouts follow render_fuzz.cpp / link_fuzz.cpp and
sequence_fuzz.cpp; run it again after changing them."""
import os
import random
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(folder, name, data):
    path = os.path.join(HERE, "corpus", folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(bytes(data))


# ---- render: a control byte per read (0xF0 and above: the read fails),
# then the registers, high byte first; the input is used cyclically.
def regs(*values):
    out = [0]
    for v in values:
        out += [v >> 8 & 0xFF, v & 0xFF]
    return out


rng = random.Random(20240611)
write("render", "zeros", [0] * 64)
write("render", "ones", [0xEF] * 64)
write("render", "failures", [0xF0 + i % 16 for i in range(64)])
write("render", "ascending", list(range(0xF0)))
write("render", "labels", regs(0x0005, 0x0023, 0x000E, 0x0C05, 0x07E8, 0x1100, 0x1200, 0x0096,
                               0xFFFF, 0x8000, 0x00FA, 0x03FB, 0x0022, 0x001E))
write("render", "signed", regs(0xFFF6, 0xFFCE, 0x7FFF, 0x8000, 0xFFFF, 0xFFFF, 0x0001))
write("render", "random", [rng.randrange(256) for _ in range(512)])

# ---- sequence: steps of an operation byte (mod 12) and its arguments.
def near(index, offset=0):       # number(): one of the boundary numbers
    return [index, offset & 0xFF]


def band(pick):                  # number(): a register of the bands
    return [150, pick >> 8, pick & 0xFF]


def i32(v):
    return list(struct.pack(">i", v))


def text(s):
    b = s.encode("latin-1")
    return [len(b)] + list(b)


FAULTS = ["Exception", "Close", "ReadValue", "RefuseWrite", "CloseMidAnswer", "BadLength",
          "BadProtocolId", "BadTransactionId", "BadFunctionCode", "StrayBytes", "Pass"]


def fault(kind, code=2, value=0, count=1):
    return [0, FAULTS.index(kind), code, value >> 8, value & 0xFF, count - 1]


def read(n):
    return [2] + n


def block(b, item):
    return [4, 0, b, 0, item + 1]


def write_reg(n, s, null=False):
    return [5] + n + text(s) + [255 if null else 0]


EEPROM = [6]


def password(s, null=False):
    return [7] + text(s) + [255 if null else 0]


def clear_log(n):
    return [8] + i32(n)


def connect(ip=None, port_sel=0):
    sel = [0] if ip is None else [200] + text(ip)
    return [9] + sel + [port_sel]


DISCONNECT = [10]


def lookup(n):
    return [11] + n


def set_reg(pick, value):
    return [1, pick >> 8, pick & 0xFF, value >> 8, value & 0xFF]


write("sequence", "reads",
      read(near(3)) + read(near(4)) + read(near(2)) + read(near(0)) + read(near(6)) +
      read(near(8)) + read(near(24)) + read(band(73)) + block(1, 5) + block(2, 4) +
      block(3, 7) + block(3, 24) + block(4, 0) + block(2, 23))
write("sequence", "exceptions",
      sum((fault("Exception", code) + read(near(3)) for code in (1, 2, 3, 4, 6, 11)), []) +
      fault("Exception", 4) + block(2, 1) + fault("Exception", 2) + read(near(4)))
write("sequence", "broken_replies",
      sum((fault(k) + read(near(3)) for k in FAULTS[4:10]), []) + read(near(3)))
write("sequence", "closed",
      fault("Close") + read(near(3)) + read(near(4)) + EEPROM + password("1") + connect() +
      read(near(3)))
write("sequence", "writes",
      write_reg(band(49), "270") + write_reg(near(0), "-1") + write_reg(near(21), "65536") +
      write_reg(near(24), "7", null=True) + fault("RefuseWrite") + write_reg(band(49), "1") +
      fault("Pass") + fault("Exception", 3) + write_reg(band(49), "2") +
      fault("ReadValue", value=9) + write_reg(band(49), "3") + EEPROM +
      fault("Exception", 6) + EEPROM + password("-123456789") + password("", null=True) +
      fault("Exception", 4) + password("99999999999") + clear_log(0) + clear_log(8))
write("sequence", "connections",
      connect() + connect("127.0.0.1", 200) + connect("127.1") + connect("", 192) +
      connect("\xff\xfe") + DISCONNECT + DISCONNECT + read(near(3)) + write_reg(band(49), "5") +
      connect() + fault("Exception", 2) + connect() + read(near(3)) +
      fault("StrayBytes") + read(near(3)) + read(near(3)) + read(near(3)))
write("sequence", "values",
      set_reg(19, 0x1100) + read(band(19)) + read(near(3, 5)) + set_reg(63, 14) +
      read(band(63)) + set_reg(174, 40) + read(band(174)) + set_reg(106, 9) + read(band(106)) +
      fault("ReadValue", value=0xFFFF, count=3) + read(near(3)) + read(near(2)) + read(near(4)) +
      lookup(near(6)) + lookup(i32(-5)))
write("sequence", "empty", [])
write("sequence", "random", [rng.randrange(256) for _ in range(400)])
