"""debian/libquentardll1.symbols against the library's binary interface: one
entry per export and for the version node, all of node QUENTARDLL_1, each
dated by a version no later than the project's, under the SONAME, in a
package named after the SONAME as Debian names library packages.

    debian_symbols.py DEBIAN_DIR PROJECT_VERSION
"""

import os
import re
import sys

from exports import EXPORTS, SONAME, VERSION_NODE


def version_key(text):
    return tuple(int(n) for n in re.findall(r"\d+", text))


def main(debian, project_version):
    # libquentardll.so.1 -> libquentardll1, as Debian's library policy asks
    stem, _, major = SONAME.partition(".so.")
    package = stem + major
    problems = []
    with open(os.path.join(debian, "control"), encoding="utf-8") as f:
        if not re.search(r"^Package: %s$" % re.escape(package), f.read(), re.MULTILINE):
            problems.append("debian/control has no package %s" % package)
    with open(os.path.join(debian, package + ".symbols"), encoding="utf-8") as f:
        lines = [line for line in f.read().splitlines() if line and not line.startswith("#")]
    if not lines or lines[0] != "%s %s #MINVER#" % (SONAME, package):
        problems.append("first line %r does not name %s and %s" % (lines[:1], SONAME, package))
    seen = set()
    for line in lines[1:]:
        if line.startswith("* "):
            continue
        found = re.fullmatch(r" (\w+)@(\w+) (\S+)", line)
        if not found:
            problems.append("not a symbol entry: %r" % line)
            continue
        name, node, since = found.groups()
        if node != VERSION_NODE:
            problems.append("%s in node %s, not %s" % (name, node, VERSION_NODE))
        if not version_key("1.0.0") <= version_key(since) <= version_key(project_version):
            problems.append("%s dated %s, outside 1.0.0-%s" % (name, since, project_version))
        seen.add(name)
    wanted = EXPORTS | {VERSION_NODE}
    problems += ["missing from the symbols file: %s" % n for n in sorted(wanted - seen)]
    problems += ["not an export: %s" % n for n in sorted(seen - wanted)]
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
