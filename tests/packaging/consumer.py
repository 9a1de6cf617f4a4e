"""Installs the build tree into a fresh prefix and builds the C host example
from that prefix alone, once through pkg-config and once through
find_package(quentardll); both hosts then talk to the installed simulator.
"""

import argparse
import filecmp
import os
import re
import shlex
import shutil
import subprocess
import sys

from simproc import Simulator

# What a device-type-200 controller (default image) shows the C host.
EXPECTED = (
    "device type code: 200",
    "Device Type/Revision: Quentar 200, (Rev 3 )",
    "ID Name: QNTR-200",
    "Charge Stage: Float",
)


def run(cmd, problems, env=None, cwd=None):
    done = subprocess.run(cmd, capture_output=True, text=True, env=env, cwd=cwd, timeout=120)
    if done.returncode != 0:
        problems.append("%s exited with %d:\n%s%s" % (shlex.join(cmd), done.returncode,
                                                     done.stdout, done.stderr))
        return None
    return done.stdout


def check_layout(args, prefix, problems):
    lib = os.path.join(prefix, args.libdir)
    real = os.path.join(lib, "libquentardll.so.1.0.0")
    if not os.path.isfile(real) or os.path.islink(real):
        problems.append("no library file %s" % real)
    for link, target in (("libquentardll.so.1", "libquentardll.so.1.0.0"),
                         ("libquentardll.so", "libquentardll.so.1")):
        path = os.path.join(lib, link)
        if not os.path.islink(path) or os.readlink(path) != target:
            problems.append("%s is not a link to %s" % (path, target))
    header = os.path.join(prefix, "include", "quentardll.h")
    if not os.path.isfile(header) or not filecmp.cmp(header, args.header, shallow=False):
        problems.append("installed header %s differs from %s" % (header, args.header))
    programs = ["quentar-sim"] + (["quentar"] if args.with_tool == "1" else [])
    for program in programs:
        path = os.path.join(prefix, "bin", program)
        if not os.access(path, os.X_OK):
            problems.append("program %s not installed" % path)
    for name in ("pkgconfig/quentardll.pc", "cmake/quentardll/quentardll-config.cmake",
                 "cmake/quentardll/quentardll-config-version.cmake"):
        if not os.path.isfile(os.path.join(lib, name)):
            problems.append("%s not installed" % name)
    headers = run([args.objdump, "-p", real], problems) or ""
    if not re.search(r"^\s*SONAME\s+libquentardll\.so\.1$", headers, re.MULTILINE):
        problems.append("installed library has no SONAME libquentardll.so.1")


def build_with_pkg_config(args, prefix, source, work, problems):
    # Only the prefix's own folder: a host builds from what the prefix holds,
    # without the development files of the library's own dependencies.
    env = dict(os.environ, PKG_CONFIG_LIBDIR=os.path.join(prefix, args.libdir, "pkgconfig"))
    env.pop("PKG_CONFIG_PATH", None)
    flags = run([args.pkg_config, "--cflags", "--libs", "quentardll"], problems, env=env)
    if flags is None:
        return None
    if "-I%s/include" % prefix not in flags or "-L%s/%s" % (prefix, args.libdir) not in flags:
        problems.append("pkg-config flags do not point into the prefix: %s" % flags.strip())
    version = run([args.pkg_config, "--modversion", "quentardll"], problems, env=env)
    if version is not None and version.strip() != "1.0.0":
        problems.append("pkg-config version %r" % version.strip())
    host = os.path.join(work, "host-pkg-config")
    if run([args.cc, "-std=c99", "-pedantic", "-Wall", "-Wextra", "-Werror", source, "-o", host]
           + shlex.split(flags), problems) is None:
        return None
    return host


def build_with_find_package(args, prefix, source_dir, work, problems):
    build = os.path.join(work, "host-cmake")
    if run([args.cmake, "-S", source_dir, "-B", build, "-G", args.generator,
            "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_C_COMPILER=" + args.cc,
            "-DCMAKE_C_FLAGS=-Wall -Wextra -pedantic -Werror"], problems) is None:
        return None
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as cache:
        found = re.search(r"^quentardll_DIR:PATH=(.*)$", cache.read(), re.MULTILINE)
    if not found or not os.path.realpath(found.group(1)).startswith(os.path.realpath(prefix) + os.sep):
        problems.append("find_package found quentardll outside the prefix: %s"
                        % (found.group(1) if found else None))
    if run([args.cmake, "--build", build], problems) is None:
        return None
    return os.path.join(build, "quentar-host")


def run_host(host, port, env, problems):
    out = run([host, "127.0.0.1", str(port)], problems, env=env)
    if out is None:
        return
    lines = out.splitlines()
    for want in EXPECTED:
        if want not in lines:
            problems.append("%s: missing line %r in:\n%s" % (os.path.basename(host), want, out))


def main():
    parser = argparse.ArgumentParser()
    for option in ("build-dir", "work", "libdir", "header", "cmake", "generator", "cc",
                   "pkg-config", "objdump", "with-tool"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    prefix = os.path.join(args.work, "prefix")
    problems = []
    if run([args.cmake, "--install", args.build_dir, "--prefix", prefix], problems) is None:
        print("\n".join(problems))
        return 1
    check_layout(args, prefix, problems)

    # The example as installed, built with nothing from the source tree.
    example = os.path.join(prefix, "share", "doc", "quentardll", "examples", "c-host")
    hosts = []
    host = build_with_pkg_config(args, prefix, os.path.join(example, "quentar_host.c"),
                                 args.work, problems)
    if host:
        # a plain compiler line sets no run path
        lib = os.path.join(prefix, args.libdir)
        hosts.append((host, dict(os.environ, LD_LIBRARY_PATH=lib)))
    host = build_with_find_package(args, prefix, example, args.work, problems)
    if host:
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        hosts.append((host, env))

    if hosts:
        with Simulator(os.path.join(prefix, "bin", "quentar-sim"), "--device-type", "200") as sim:
            for host, env in hosts:
                run_host(host, sim.port, env, problems)

    for p in problems:
        print(p)
    if problems:
        return 1
    print("installed into %s; built and ran %s" % (prefix, ", ".join(os.path.basename(h) for h, _ in hosts)))
    shutil.rmtree(args.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
