#!/usr/bin/env python3
"""Connect to a Quentar charge controller through quentardll and print its
three block views.

    python3 quentar_blocks.py LIBRARY IP PORT
    python3 quentar_blocks.py libquentardll.so.1 192.0.2.10 502

Standard library only (ctypes). LIBRARY is a path or a name for the dynamic
loader: installed from the Debian packages (or below /usr/local, after
ldconfig), the SONAME libquentardll.so.1 is enough, since the loader finds
it in its own folders; a build tree's library by its path, e.g.
build/lib/libquentardll.so.1.

Texts cross the boundary as raw bytes: the controller's texts are 8-bit, and
some of them hold bytes that are not ASCII (a field name ends in 0xA0, a
resting-reason label in 0x85). Every text result is declared c_char_p, which
ctypes hands back as `bytes` copied up to the terminating zero, with no
decoding (and None for a null pointer). The bytes are written to stdout as
they are; decode them yourself, e.g. with latin-1, if you want str.

Every text the library returns lives in a buffer that its next call
overwrites; a `bytes` result is already a copy, so nothing here goes stale.
"""

import ctypes
import sys

_I32 = ctypes.c_int32
_TEXT = ctypes.c_char_p

# The 17 exports: name, result type, argument types.
PROTOTYPES = (
    ("TestQuentarDll", _I32, ()),
    ("ConnectToQuentar", _I32, (_TEXT, _I32)),
    ("DisconnectQuentar", _I32, ()),
    ("GetFormatedQuentarFldVal", _TEXT, (_I32,)),
    ("GetQFieldByBlock", _TEXT, (_I32, _I32)),
    ("GetIsQFieldWrite", _I32, (_I32,)),
    ("GetQFieldModbusReg", _I32, (_I32,)),
    ("writeQ16StringRegister", _I32, (_I32, _TEXT)),
    ("ForceEpromUpdateWrite", _I32, ()),
    ("SetWriteLockPassword", _I32, (_TEXT,)),
    ("writeQLrFlag4354", _I32, (_I32,)),
    ("GetLastQFieldName", _TEXT, ()),
    ("GetLastQFieldNumber", _I32, ()),
    ("GetLastQModbus", _I32, ()),
    ("GetLastQrawDat", _I32, ()),
    ("GetLastQFieldSufx", _TEXT, ()),
    ("GetLastQProgramError", _TEXT, ()),
)

# Block number, title, number of items.
BLOCKS = (
    (1, b"Identity and network", 15),
    (2, b"Live status", 23),
    (3, b"Charger settings", 25),
)

FAILED = b"ProgramError"


def load(path):
    """Loads the library and declares every export's exact types."""
    lib = ctypes.CDLL(path)
    for name, restype, argtypes in PROTOTYPES:
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def read_item(lib, block, item):
    """One block item: (name, value, unit) as bytes; value is None on failure.

    The name is the item's block name without its padding blanks."""
    value = lib.GetQFieldByBlock(block, item)
    name = (lib.GetLastQFieldName() or b"").rstrip(b" ")
    if value == FAILED:
        return name, None, b""
    return name, value, lib.GetLastQFieldSufx().strip(b" ")


def print_blocks(lib, out):
    """Writes the three blocks to the binary stream `out`; returns the number
    of items that could not be read."""
    failures = 0
    for block, title, count in BLOCKS:
        out.write(b"[%d] %s\n" % (block, title))
        for item in range(count):
            name, value, unit = read_item(lib, block, item)
            if value is None:
                failures += 1
                value, unit = b"(failed: " + lib.GetLastQProgramError().rstrip(b"\n") + b")", b""
            out.write(b"%2d  %s: %s%s\n" % (item, name, value, b" " + unit if unit else b""))
    return failures


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: %s LIBRARY IP PORT\n" % argv[0])
        return 2
    try:
        port = int(argv[3], 10)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        sys.stderr.write("%s: bad port %s\n" % (argv[0], argv[3]))
        return 2
    lib = load(argv[1])
    if lib.TestQuentarDll() != 1:
        sys.stderr.write("%s: the library does not answer\n" % argv[0])
        return 1

    device_type = lib.ConnectToQuentar(argv[2].encode(), port)
    if device_type < 0:
        sys.stderr.flush()
        reason = lib.GetLastQProgramError().decode("latin-1").rstrip("\n")
        sys.stderr.write("\n%s: cannot connect (%d): %s\n" % (argv[0], device_type, reason))
        return 1
    out = sys.stdout.buffer
    out.write(b"device type code: %d\n" % device_type)
    try:
        failures = print_blocks(lib, out)
    finally:
        lib.DisconnectQuentar()
        out.flush()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
