"""ABI check of the shared object: its dynamic symbol table defines the 17
exports as functions of version QUENTARDLL_1 and nothing else (the version
node itself shows up as an absolute symbol), and its SONAME is
libquentardll.so.1.

    check_symbols.py NM OBJDUMP LIBRARY
"""

import re
import subprocess
import sys

from exports import EXPORTS, SONAME, VERSION_NODE


def defined_symbols(nm, library):
    out = subprocess.run([nm, "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 2:
            continue
        kind, full = fields[-2], fields[-1]
        name, _, version = full.partition("@")
        symbols.append((kind, name, version.lstrip("@")))
    return symbols


def main(nm, objdump, library):
    problems = []
    functions = {}
    for kind, name, version in defined_symbols(nm, library):
        if name == VERSION_NODE and kind == "A":
            continue
        if name not in EXPORTS:
            problems.append("unexpected symbol %s %s" % (kind, name))
            continue
        if kind != "T":
            problems.append("%s is of kind %s, not a function (T)" % (name, kind))
        if version != VERSION_NODE:
            problems.append("%s has version %s, not %s" % (name, version, VERSION_NODE))
        functions[name] = version
    for name in sorted(EXPORTS - functions.keys()):
        problems.append("missing export %s" % name)

    headers = subprocess.run([objdump, "-p", library], check=True, capture_output=True,
                             text=True).stdout
    sonames = re.findall(r"^\s*SONAME\s+(\S+)", headers, re.MULTILINE)
    if sonames != [SONAME]:
        problems.append("SONAME %s, expected %s" % (sonames, SONAME))

    for p in problems:
        print(p)
    if problems:
        return 1
    print("%d exports, version %s, SONAME %s" % (len(functions), VERSION_NODE, SONAME))
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
