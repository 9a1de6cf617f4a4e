"""Builds the Debian package with CPack from the build tree and checks what
it holds: the files below /usr, the library's links, the control fields
(libmodbus5 among the dependencies), the shlibs entry, ldconfig on install,
and a pkg-config file naming /usr.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys


def output(cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=120).stdout


def read_text(path):
    """The file's text, or "" when it does not exist."""
    if not os.path.isfile(path):
        return ""
    with open(path, encoding="utf-8") as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser()
    for option in ("cpack", "config", "work", "dpkg-deb", "version", "libdir", "with-tool"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)

    built = subprocess.run([args.cpack, "-G", "DEB", "--config", args.config, "-B", args.work],
                           capture_output=True, text=True, timeout=120)
    if built.returncode != 0:
        print(built.stdout, built.stderr)
        return 1
    debs = glob.glob(os.path.join(args.work, "*.deb"))
    arch = output(["dpkg", "--print-architecture"]).strip()
    want_name = "quentardll_%s_%s.deb" % (args.version, arch)
    if [os.path.basename(d) for d in debs] != [want_name]:
        print("packages %s, expected %s" % (debs, want_name))
        return 1
    deb = debs[0]
    problems = []

    fields = {}
    for key in ("Package", "Version", "Architecture", "Depends", "Maintainer", "Section"):
        fields[key] = output([args.dpkg_deb, "--field", deb, key]).strip()
    for key, want in (("Package", "quentardll"), ("Version", args.version), ("Architecture", arch)):
        if fields[key] != want:
            problems.append("%s: %r, expected %r" % (key, fields[key], want))
    depends = [d.strip() for d in fields["Depends"].split(",")]
    if not any(re.fullmatch(r"libmodbus5( \(>= 3\.1\.\d+\))?", d) for d in depends):
        problems.append("Depends does not name libmodbus5: %r" % fields["Depends"])
    if not re.fullmatch(r".+ <[^@<> ]+@[^@<> ]+>", fields["Maintainer"]):
        problems.append("Maintainer %r is not 'name <address>'" % fields["Maintainer"])

    # Contents: path -> link target ("" for files and directories).
    entries = {}
    for line in output([args.dpkg_deb, "--contents", deb]).splitlines():
        path = line.split(None, 5)[5]
        path, _, target = path.partition(" -> ")
        entries[path.rstrip("/")] = target
    lib = "./usr/" + args.libdir
    wanted = {
        lib + "/libquentardll.so.1.0.0": "",
        lib + "/libquentardll.so.1": "libquentardll.so.1.0.0",
        lib + "/libquentardll.so": "libquentardll.so.1",
        lib + "/pkgconfig/quentardll.pc": "",
        lib + "/cmake/quentardll/quentardll-config.cmake": "",
        lib + "/cmake/quentardll/quentardll-config-version.cmake": "",
        lib + "/cmake/quentardll/quentardll-targets.cmake": "",
        "./usr/include/quentardll.h": "",
        "./usr/bin/quentar-sim": "",
    }
    if args.with_tool == "1":
        wanted["./usr/bin/quentar"] = ""
        for path in ("grafana/quentar.json", "grafana/provider.yml", "prometheus/alerts.yml",
                     "prometheus/records.yml"):
            wanted["./usr/share/quentar/" + path] = ""
    for path, target in wanted.items():
        if path not in entries:
            problems.append("%s not in the package" % path)
        elif entries[path] != target:
            problems.append("%s links to %r, expected %r" % (path, entries[path], target))
    stray = [p for p in entries if p not in (".", "./usr") and not p.startswith("./usr/")]
    stray += [p for p in entries if p.startswith("./usr/local") or "_CPack_Packages" in p]
    if stray:
        problems.append("files outside /usr or from the staging tree: %s" % stray)

    control = os.path.join(args.work, "control")
    subprocess.run([args.dpkg_deb, "--control", deb, control], check=True, timeout=60)
    shlibs = read_text(os.path.join(control, "shlibs")).split("\n")
    if not any(re.fullmatch(r"libquentardll 1 quentardll( \(>= 1\.0\.0\))?", s) for s in shlibs):
        problems.append("shlibs %r has no entry for libquentardll.so.1" % shlibs)
    if "ldconfig" not in read_text(os.path.join(control, "postinst")):
        problems.append("postinst does not run ldconfig")

    root = os.path.join(args.work, "root")
    subprocess.run([args.dpkg_deb, "--extract", deb, root], check=True, timeout=60)
    pc = read_text(os.path.join(root, "usr", args.libdir, "pkgconfig", "quentardll.pc"))
    if not re.search(r"^prefix=/usr$", pc, re.MULTILINE):
        problems.append("quentardll.pc does not name /usr as its prefix:\n" + pc)

    # A unit in the package starts a program of the package.
    for path in entries:
        if path.endswith(".service"):
            for program in re.findall(r"^Exec\w*=[-@!+:]*(\S+)", read_text(os.path.join(root, path)),
                                      re.MULTILINE):
                if "." + program not in entries:
                    problems.append("%s starts %s, which is not in the package" % (path, program))

    for p in problems:
        print(p)
    if problems:
        return 1
    print("%s: %d entries, Depends: %s" % (os.path.basename(deb), len(entries), fields["Depends"]))
    shutil.rmtree(args.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
