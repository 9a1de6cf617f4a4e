"""The test command's package install under a real systemd (PID 1 in a
container): a package whose install scripts enable and start its daemon, as
Debian's server packages (mosquitto, prometheus, influxdb) do, leaves it
enabled and running when installed plainly, and neither when installed
through `scripts/install.sh --quietly`.

The package is made here (dpkg-deb): a unit running `sleep infinity` and
the postinst debhelper writes for such a unit. The container has no network.

    quiet_install.py --root DIR --install-script scripts/install.sh --work DIR --quentard PROGRAM
"""

import argparse
import os
import shutil
import subprocess
import sys

from container import SKIP, Container, Unavailable, ensure_root

NAME = "quentar-test-daemon"
POSTINST = """#!/bin/sh
set -e
if [ "$1" = "configure" ]; then
	deb-systemd-helper unmask '%(unit)s' >/dev/null || true
	if deb-systemd-helper --quiet was-enabled '%(unit)s'; then
		deb-systemd-helper enable '%(unit)s' >/dev/null || true
	else
		deb-systemd-helper update-state '%(unit)s' >/dev/null || true
	fi
	if [ -d /run/systemd/system ]; then
		systemctl --system daemon-reload >/dev/null || true
		deb-systemd-invoke start '%(unit)s' >/dev/null || true
	fi
fi
""" % {"unit": NAME + ".service"}


def make_package(work):
    tree = os.path.join(work, "pkg")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(tree, "DEBIAN"))
    os.makedirs(os.path.join(tree, "lib/systemd/system"))
    with open(os.path.join(tree, "DEBIAN/control"), "w", encoding="utf-8") as f:
        f.write("Package: %s\nVersion: 1.0\nArchitecture: all\n"
                "Maintainer: quentardll developers <dev@quentardll.invalid>\n"
                "Description: a daemon that enables and starts itself when installed\n" % NAME)
    with open(os.path.join(tree, "DEBIAN/postinst"), "w", encoding="utf-8") as f:
        f.write(POSTINST)
    os.chmod(os.path.join(tree, "DEBIAN/postinst"), 0o755)
    with open(os.path.join(tree, "lib/systemd/system", NAME + ".service"), "w",
              encoding="utf-8") as f:
        f.write("[Unit]\nDescription=A daemon its package starts\n[Service]\n"
                "ExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n")
    deb = os.path.join(work, NAME + ".deb")
    subprocess.run(["dpkg-deb", "--build", "-Zgzip", tree, deb], check=True, capture_output=True,
                   timeout=60)
    return deb


def states(c):
    enabled = c.run(["systemctl", "is-enabled", NAME], check=False).stdout.strip()
    active = c.run(["systemctl", "is-active", NAME], check=False).stdout.strip()
    return enabled, active


def main():
    parser = argparse.ArgumentParser()
    for option in ("root", "install-script", "work", "quentard"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    try:
        # The root the unit's test uses, with quentard's libraries: one root
        # for both.
        root = ensure_root(args.root, [args.quentard])
    except Unavailable as e:
        print("skipped: %s" % e)
        return SKIP
    deb = make_package(args.work)
    binds = [(os.path.realpath(args.install_script), "/quentar/install.sh"), (args.work, "/pkg")]
    inside = "/pkg/" + os.path.basename(deb)
    problems = []
    env = ["env", "DEBIAN_FRONTEND=noninteractive"]
    with Container(root, binds, name="quentar-plain") as c:
        done = c.run(env + ["apt-get", "install", "-y", "-q", inside], check=False, timeout=300)
        plain = states(c)
        if done.returncode != 0 or plain != ("enabled", "active"):
            problems.append("installed plainly the package's daemon is %s (apt %d: %s); the "
                            "test package does not act like a server package"
                            % (plain, done.returncode, done.stderr[-1000:]))
    with Container(root, binds, name="quentar-quiet") as c:
        done = c.run(env + ["bash", "/quentar/install.sh", "--quietly", inside], check=False,
                     timeout=300)
        quiet = states(c)
        if done.returncode != 0:
            problems.append("install.sh --quietly: %d\n%s%s" % (done.returncode, done.stdout[-2000:],
                                                               done.stderr[-2000:]))
        if quiet[0] == "enabled" or quiet[1] == "active":
            problems.append("after install.sh --quietly the daemon is %s/%s" % quiet)
        if c.run(["test", "-e", "/usr/sbin/policy-rc.d"], check=False).returncode == 0:
            problems.append("install.sh left /usr/sbin/policy-rc.d behind")
    for p in problems:
        print(p)
    if problems:
        return 1
    print("plain install: %s/%s; install.sh --quietly: %s/%s" % (plain + quiet))
    shutil.rmtree(args.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
