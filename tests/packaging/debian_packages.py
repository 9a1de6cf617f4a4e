"""Builds the Debian packages from debian/ in a clean copy of the source tree
with dpkg-buildpackage, runs lintian on them (any error, warning or
informational tag that is not overridden fails), installs the three packages
on this machine, uses what they installed (the tool from PATH, the manual
pages, a C host built through pkg-config against the -dev package, the
service's unit), then purges them and checks that nothing they put in place
is left behind.

With --host-triplet (a cross build tree), the packages are cross-built for
that architecture instead (dpkg-buildpackage -a ARCH -Pcross,nocheck), linted
and their contents checked, but not installed. With --contents DIR, the
files each package holds (library folder written as @LIB@) are written to
DIR/contents-ARCH.txt; a cross build's must be the same as the build
machine's found there.

Needs root and Debian's packaging tools; exits 77 (skipped) without them.
"""

import argparse
import fcntl
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from simproc import Simulator

PACKAGES = ("libquentardll1", "libquentardll-dev", "quentar")
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
LOCK = "/tmp/quentar-dpkg.lock"
SKIP = 77

# What each package must hold; @LIB@ is the multiarch library folder. The
# service's files are expected once the tree has the service.
CONTENTS = {
    "libquentardll1": ("@LIB@/libquentardll.so.1.0.0", "@LIB@/libquentardll.so.1",
                       "/usr/share/doc/libquentardll1/copyright"),
    "libquentardll-dev": ("/usr/include/quentardll.h", "@LIB@/libquentardll.so",
                          "@LIB@/pkgconfig/quentardll.pc",
                          "@LIB@/cmake/quentardll/quentardll-config.cmake",
                          "/usr/share/doc/libquentardll-dev/examples/c-host/quentar_host.c"),
    "quentar": ("/usr/bin/quentar", "/usr/bin/quentar-sim", "/usr/share/man/man1/quentar.1.gz",
                "/usr/share/man/man1/quentar-sim.1.gz"),
}
SERVICE_CONTENTS = ("/usr/bin/quentard", "/usr/share/man/man1/quentard.1.gz",
                    "/lib/systemd/system/quentard@.service", "/etc/quentar/example.toml",
                    "/usr/share/quentar/grafana/quentar.json",
                    "/usr/share/quentar/grafana/provider.yml",
                    "/usr/share/quentar/prometheus/alerts.yml",
                    "/usr/share/quentar/prometheus/records.yml",
                    "/usr/share/doc/quentar/service/README.md",
                    "/usr/share/doc/quentar/service/MQTT.md",
                    "/usr/share/doc/quentar/service/http/page/README.md",
                    "/usr/share/doc/quentar/tools/README.md")

# What a device-type-200 controller (default image) shows the C host.
HOST_LINES = ("device type code: 200", "ID Name: QNTR-200", "Charge Stage: Float")


class Failure(Exception):
    pass


def run(cmd, timeout=120, env=None, cwd=None, check=True):
    done = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env, cwd=cwd,
                          stdin=subprocess.DEVNULL)
    if check and done.returncode != 0:
        raise Failure("%s exited with %d:\n%s%s" % (shlex.join(cmd), done.returncode,
                                                   done.stdout[-4000:], done.stderr[-4000:]))
    return done


def copy_tree(source, dest):
    """The source tree without build folders: git's file list when it is a
    work tree (tracked and new files), else everything but build*/."""
    listed = None
    if shutil.which("git"):
        listed = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], capture_output=True, timeout=60)
    if listed is not None and listed.returncode == 0:
        names = [n for n in listed.stdout.decode().split("\0") if n]
    else:
        names = []
        for top, dirs, files in os.walk(source):
            dirs[:] = [d for d in dirs if not (top == source and d.startswith("build")) and d != ".git"]
            names += [os.path.relpath(os.path.join(top, f), source) for f in files]
    for name in names:
        path = os.path.join(source, name)
        if os.path.isfile(path):
            os.makedirs(os.path.dirname(os.path.join(dest, name)), exist_ok=True)
            shutil.copy2(path, os.path.join(dest, name))


def build_packages(source, work, cross_arch):
    tree = os.path.join(work, "quentardll")
    copy_tree(source, tree)
    env = dict(os.environ, DEB_BUILD_OPTIONS="nocheck parallel=%d" % os.cpu_count())
    env.pop("MAKEFLAGS", None)
    cross = ["-a", cross_arch, "-Pcross,nocheck"] if cross_arch else []
    run(["dpkg-buildpackage", "-us", "-uc", "-b", *cross], timeout=900, env=env, cwd=tree)
    return tree


def package_files(work, version, arch):
    debs = {p: os.path.join(work, "%s_%s_%s.deb" % (p, version, arch)) for p in PACKAGES}
    missing = [d for d in debs.values() if not os.path.isfile(d)]
    if missing:
        raise Failure("not built: %s (in %s)" % (missing, sorted(os.listdir(work))))
    return debs


def check_overrides(tree):
    """Every lintian override carries its reason on the comment line above."""
    problems = []
    for top, _, files in os.walk(os.path.join(tree, "debian")):
        for name in files:
            if not name.endswith("lintian-overrides"):
                continue
            with open(os.path.join(top, name), encoding="utf-8") as f:
                lines = f.read().splitlines()
            for i, line in enumerate(lines):
                if line.strip() and not line.startswith("#") and (
                        i == 0 or not lines[i - 1].startswith("#")):
                    problems.append("%s: override without a reason: %s" % (name, line))
    return problems


def lintian(files):
    done = run(["lintian", "--display-info", "--fail-on", "error,warning,info", *files], timeout=300,
               check=False)
    tags = [line for line in done.stdout.splitlines() if re.match(r"^[EWI]: ", line)]
    if done.returncode != 0 or tags:
        return ["lintian (%d): %s" % (done.returncode, "\n".join(tags) or done.stderr[-2000:])]
    return []


def deb_paths(deb):
    """Paths a package installs, as absolute paths."""
    out = run(["dpkg-deb", "--contents", deb]).stdout
    paths = []
    for line in out.splitlines():
        path = line.split(None, 5)[5].partition(" -> ")[0].rstrip("/")
        if path not in (".", ""):
            paths.append(path[1:])
    return paths


def check_contents(debs, libdir, with_service):
    problems = []
    wanted = dict(CONTENTS)
    if with_service:
        wanted["quentar"] = CONTENTS["quentar"] + SERVICE_CONTENTS
    for package, paths in wanted.items():
        have = set(deb_paths(debs[package]))
        for path in paths:
            path = path.replace("@LIB@", libdir)
            if path not in have:
                problems.append("%s does not hold %s" % (package, path))
    return problems


def compare_contents(debs, libdir, folder, arch, reference):
    """Writes this architecture's file lists and compares them with the
    reference architecture's."""
    lines = sorted("%s %s" % (package, path.replace(libdir, "@LIB@"))
                   for package, deb in debs.items() for path in deb_paths(deb))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "contents-%s.txt" % arch), "w", encoding="utf-8") as f:
        f.write("".join(line + "\n" for line in lines))
    if not reference:
        return []
    theirs_file = os.path.join(folder, "contents-%s.txt" % reference)
    if not os.path.isfile(theirs_file):
        return ["no file lists of the %s packages in %s: run that tree's test first"
                % (reference, folder)]
    with open(theirs_file, encoding="utf-8") as f:
        theirs = f.read().splitlines()
    only_here = sorted(set(lines) - set(theirs))
    only_there = sorted(set(theirs) - set(lines))
    if only_here or only_there:
        return ["%s and %s packages differ: only in %s %s, only in %s %s"
                % (arch, reference, arch, only_here, reference, only_there)]
    print("the same %d files as the %s packages" % (len(lines), reference))
    return []


def known_to_dpkg(package):
    """Installed, or removed with its configuration files left."""
    done = run(["dpkg-query", "-W", "-f=${Status}", package], check=False)
    return done.returncode == 0 and not done.stdout.endswith(" not-installed")


def apt_install(debs):
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", PATH=SYSTEM_PATH)
    run(["apt-get", "-o", "DPkg::Lock::Timeout=120", "-y", "-q", "install", *debs], timeout=300,
        env=env)


def check_tool(version):
    problems = []
    env = {"PATH": SYSTEM_PATH, "LANG": "C.UTF-8"}
    tool = shutil.which("quentar", path=SYSTEM_PATH)
    owner = run(["dpkg", "-S", tool or "/usr/bin/quentar"], check=False).stdout
    if tool != "/usr/bin/quentar" or not owner.startswith("quentar:"):
        problems.append("quentar in PATH is %s (%s), not the packaged one" % (tool, owner.strip()))
    out = run(["quentar", "--version"], env=env).stdout
    if not out.startswith("quentar %s " % version):
        problems.append("quentar --version: %r" % out)
    return problems


def man_pages_excluded():
    """Minimal images tell dpkg to leave manual pages out (path-exclude)."""
    folder = "/etc/dpkg/dpkg.cfg.d"
    for name in os.listdir(folder) if os.path.isdir(folder) else ():
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
            if re.search(r"^path-exclude\s*=?\s*/usr/share/man", f.read(), re.MULTILINE):
                return True
    return False


def check_manuals(with_service):
    problems = []
    if man_pages_excluded():
        print("note: dpkg here leaves manual pages out; they were checked in the package only")
        return problems
    pages = ("quentar", "quentar-status", "quentar-sim") + (("quentard",) if with_service else ())
    for program in pages:
        where = run(["man", "-w", program], check=False, env={"PATH": SYSTEM_PATH}).stdout.strip()
        if where != "/usr/share/man/man1/%s.1.gz" % program:
            problems.append("man -w %s: %r" % (program, where))
            continue
        text = run(["man", "-P", "cat", program], env={"PATH": SYSTEM_PATH, "MANWIDTH": "80"},
                   check=False).stdout
        if "--help" not in text or "OPTIONS" not in text.upper():
            problems.append("manual page of %s does not show its options:\n%s" % (program, text))
    return problems


def check_dev_depends(debs):
    """The header includes only <stdint.h> and no static library is shipped:
    building a host needs nothing of libmodbus's development files."""
    depends = run(["dpkg-deb", "-f", debs["libquentardll-dev"], "Depends"]).stdout
    if "libmodbus" in depends:
        return ["libquentardll-dev depends on %r" % depends.strip()]
    return []


def check_python_host(port):
    """The installed Python example loads the library by its SONAME."""
    example = "/usr/share/doc/libquentardll-dev/examples/python/quentar_blocks.py"
    done = run(["python3", "-B", example, "libquentardll.so.1", "127.0.0.1", str(port)],
               env={"PATH": SYSTEM_PATH}, check=False)
    if done.returncode != 0 or "Battery Volts" not in done.stdout:
        return ["%s libquentardll.so.1: %d\n%s%s" % (example, done.returncode, done.stdout[-2000:],
                                                      done.stderr[-2000:])]
    return []


def check_c_host(work):
    """The installed C example, built with nothing from the source tree, once
    through pkg-config and once through find_package(quentardll), runs
    against the installed simulator (the loader finds the library through
    the cache that the ldconfig trigger refreshed)."""
    env = {"PATH": SYSTEM_PATH}
    example = "/usr/share/doc/libquentardll-dev/examples/c-host"
    # quentardll.pc alone in pkg-config's search path, with no other
    # library's .pc beside it: the -dev package is all a host needs.
    alone = os.path.join(work, "pkgconfig")
    os.makedirs(alone, exist_ok=True)
    pcfile = run(["pkg-config", "--variable=pcfiledir", "quentardll"], env=env).stdout.strip()
    shutil.copy(os.path.join(pcfile, "quentardll.pc"), alone)
    flags = run(["pkg-config", "--cflags", "--libs", "quentardll"],
                env=dict(env, PKG_CONFIG_LIBDIR=alone)).stdout
    hosts = [os.path.join(work, "quentar-host")]
    run(["cc", "-std=c99", "-Wall", "-Wextra", "-Werror", os.path.join(example, "quentar_host.c"),
         "-o", hosts[0], *shlex.split(flags)], env=env)
    build = os.path.join(work, "host-cmake")
    run(["cmake", "-S", example, "-B", build, "-DCMAKE_C_FLAGS=-Wall -Wextra -Werror"], env=env)
    run(["cmake", "--build", build], env=env)
    hosts.append(os.path.join(build, "quentar-host"))
    problems = []
    with Simulator("/usr/bin/quentar-sim", "--device-type", "200", duration=30) as sim:
        for host in hosts:
            out = run([host, "127.0.0.1", str(sim.port)], env=env).stdout
            problems += ["%s: no line %r in:\n%s" % (host, want, out)
                         for want in HOST_LINES if want not in out.splitlines()]
        problems += check_python_host(sim.port)
    return problems


def check_unit(work):
    problems = []
    unit = "/lib/systemd/system/quentard@.service"
    wants = [os.path.join(top, f) for top, _, files in os.walk("/etc/systemd/system")
             for f in files if f.startswith("quentard@")]
    if wants:
        problems.append("the package enabled instances: %s" % wants)
    instance = os.path.join(work, "quentard@verify.service")
    shutil.copyfile(unit, instance)
    done = run(["systemd-analyze", "verify", instance], check=False, env={"PATH": SYSTEM_PATH})
    if done.returncode != 0 or done.stderr.strip():
        problems.append("systemd-analyze verify: %d\n%s%s" % (done.returncode, done.stdout,
                                                             done.stderr))
    # The example configuration as shipped is one the shipped service takes.
    checked = run(["quentard", "--check-config", "/etc/quentar/example.toml"], check=False,
                  env={"PATH": SYSTEM_PATH})
    if checked.returncode != 0:
        problems.append("quentard --check-config /etc/quentar/example.toml: %d %s"
                        % (checked.returncode, checked.stdout + checked.stderr))
    conffiles = run(["dpkg-query", "-W", "-f=${Conffiles}", "quentar"]).stdout
    if "/etc/quentar/example.toml" not in conffiles:
        problems.append("/etc/quentar/example.toml is not a conffile: %r" % conffiles)
    return problems


def listed_paths():
    out = run(["dpkg", "-L", *PACKAGES]).stdout
    paths = {os.path.normpath(p) for p in out.splitlines() if p.startswith("/")}
    return paths - {"/"}


def install_and_use(debs, work, version, with_service):
    """Installs, checks, purges (in every outcome); returns the problems.
    What dpkg -L lists once installed, less what was there before, must be
    gone after the purge."""
    shipped = {p for deb in debs.values() for p in deb_paths(deb)}
    there_before = {p for p in shipped if os.path.lexists(p)}
    listed = set(shipped)
    problems = []
    try:
        apt_install(debs.values())
        listed |= listed_paths()
        problems += ["%s listed by dpkg -L but not on disk" % p
                     for p in sorted(listed) if not os.path.lexists(p)]
        problems += check_tool(version)
        problems += check_manuals(with_service)
        problems += check_c_host(work)
        if with_service:
            problems += check_unit(work)
    finally:
        # dpkg, not apt: it purges whatever of them is there (apt refuses
        # the lot when one was never installed) and ignores the rest.
        run(["dpkg", "--purge", *PACKAGES], timeout=300, env={"PATH": SYSTEM_PATH})
    brought = listed - there_before
    left = sorted(p for p in brought if os.path.lexists(p))
    if left:
        problems.append("left behind after purge: %s" % left)
    print("%d paths the packages brought are gone after the purge" % len(brought))
    return problems


def install_here(debs, work, version, with_service):
    with open(LOCK, "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        already = [p for p in PACKAGES if known_to_dpkg(p)]
        if already:
            raise Failure("already installed here, purge them first: %s" % already)
        return install_and_use(debs, work, version, with_service)


def tools_missing(with_service):
    needed = ("dpkg-buildpackage", "dh", "lintian", "apt-get", "man", "pkg-config", "cc", "cmake")
    needed += ("systemd-analyze",) if with_service else ()
    return [t for t in needed if shutil.which(t, path=SYSTEM_PATH) is None]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--host-triplet", help="cross-build for this GNU triplet's architecture")
    parser.add_argument("--contents", help="folder of the architectures' file lists")
    args = parser.parse_args()
    with_service = os.path.isfile(os.path.join(args.source, "service", "CMakeLists.txt"))
    missing = tools_missing(with_service)
    if missing or os.geteuid() != 0:
        print("skipped: needs root and %s" % (missing or "Debian's packaging tools"))
        return SKIP
    target = ["-t", args.host_triplet] if args.host_triplet else []
    build_arch = run(["dpkg-architecture", "-qDEB_BUILD_ARCH"]).stdout.strip()
    arch = run(["dpkg-architecture", *target, "-qDEB_HOST_ARCH"]).stdout.strip()
    libdir = "/usr/lib/" + run(["dpkg-architecture", *target, "-qDEB_HOST_MULTIARCH"]).stdout.strip()
    with tempfile.TemporaryDirectory(prefix="quentar-debian-") as work:
        try:
            tree = build_packages(args.source, work, arch if args.host_triplet else None)
            named = run(["dpkg-parsechangelog", "-l", os.path.join(tree, "debian", "changelog"),
                         "-S", "Version"]).stdout.strip()
            if named != args.version:
                raise Failure("debian/changelog names %s, the project is %s" % (named, args.version))
            debs = package_files(work, args.version, arch)
            problems = check_overrides(tree) + check_contents(debs, libdir, with_service)
            problems += check_dev_depends(debs)
            changes = os.path.join(work, "quentardll_%s_%s.changes" % (args.version, arch))
            problems += lintian([*debs.values(), changes])
            if args.contents:
                reference = build_arch if args.host_triplet else None
                problems += compare_contents(debs, libdir, args.contents, arch, reference)
            if not args.host_triplet:  # a cross build's packages are not installed here
                problems += install_here(debs, work, args.version, with_service)
        except (Failure, subprocess.TimeoutExpired, RuntimeError) as e:
            problems = [str(e)]
    for p in problems:
        print(p)
    if problems:
        return 1
    if args.host_triplet:
        print("cross-built for %s and linted: %s" % (arch, ", ".join(PACKAGES)))
    else:
        print("built, linted, installed, used and purged: %s" % ", ".join(PACKAGES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
