"""A Debian 12 system booted with systemd as PID 1 in a container
(systemd-nspawn), for tests of the unit and of what package installs do to
services.

The root is made once by debootstrap (minbase, with systemd and the
libraries quentard links) from the mirror apt is configured with, and kept
in the build folder; every boot runs on a volatile overlay of it, so that
nothing a test does stays. Each container is powered off when its `with`
block ends, and killed if it does not go in time.
"""

import fcntl
import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

SUITE = "bookworm"
PACKAGES = ("systemd", "systemd-sysv", "dbus")
STAMP = ".quentar-root"
SKIP = 77


class Unavailable(Exception):
    """No container can run here (not root, tools missing): skip."""


def mirror():
    """The first Debian mirror of apt's sources (one-line or deb822 form)."""
    for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        for line in text.splitlines():
            found = re.match(r"^\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+" + SUITE + r"\s", line)
            if found:
                return found.group(1)
        for stanza in re.split(r"\n\s*\n", text):
            uris = re.search(r"^URIs:\s*(\S+)", stanza, re.MULTILINE)
            suites = re.search(r"^Suites:(.*)$", stanza, re.MULTILINE)
            types = re.search(r"^Types:(.*)$", stanza, re.MULTILINE)
            if uris and suites and SUITE in suites.group(1).split() and types and \
                    "deb" in types.group(1).split():
                return uris.group(1)
    raise Unavailable("apt has no source for %s" % SUITE)


def packages_of(programs):
    """The Debian packages that hold the shared libraries `programs` load
    (as the loader resolves them here), less the project's own."""
    found = set()
    for program in programs:
        out = subprocess.run(["ldd", program], capture_output=True, text=True, timeout=30,
                             check=True).stdout
        for path in re.findall(r"=> (/\S+)", out):
            if "libquentardll" in path:
                continue
            owner = subprocess.run(["dpkg", "-S", os.path.realpath(path)], capture_output=True,
                                   text=True, timeout=30)
            if owner.returncode != 0:
                owner = subprocess.run(["dpkg", "-S", path], capture_output=True, text=True,
                                       timeout=30)
            if owner.returncode == 0:
                found.add(owner.stdout.split(":")[0].strip())
    return sorted(found)


def ensure_root(root, programs=()):
    """The cached root with systemd and the libraries `programs` need, made
    first if it is missing or was made for another package list. Several
    tests may ask at once: one makes it."""
    for tool in ("systemd-nspawn", "debootstrap", "nsenter"):
        if shutil.which(tool) is None:
            raise Unavailable("no %s (scripts/install.sh tests installs it)" % tool)
    if os.geteuid() != 0:
        raise Unavailable("needs root")
    packages = list(PACKAGES) + [p for p in packages_of(programs) if p not in PACKAGES]
    wanted = " ".join(packages)
    os.makedirs(os.path.dirname(root), exist_ok=True)
    with open(root + ".lock", "w", encoding="utf-8") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        stamp = os.path.join(root, STAMP)
        if os.path.isfile(stamp):
            with open(stamp, encoding="utf-8") as f:
                if set(packages) <= set(f.read().split()):
                    return root
        shutil.rmtree(root, ignore_errors=True)
        fresh = root + ".new"
        shutil.rmtree(fresh, ignore_errors=True)
        started = time.monotonic()
        done = subprocess.run(["debootstrap", "--variant=minbase", "--include=" + ",".join(packages),
                               SUITE, fresh, mirror()], capture_output=True, text=True,
                              timeout=1200, stdin=subprocess.DEVNULL)
        if done.returncode != 0:
            raise RuntimeError("debootstrap: %d\n%s" % (done.returncode, done.stdout[-3000:]
                                                       + done.stderr[-3000:]))
        # No console login to wait for, no network to bring up.
        for unit in ("console-getty.service", "getty@.service", "systemd-networkd.service"):
            for link in glob.glob(os.path.join(fresh, "etc/systemd/system/*.wants", unit)):
                os.unlink(link)
        with open(os.path.join(fresh, STAMP), "w", encoding="utf-8") as f:
            f.write(wanted + "\n")
        os.rename(fresh, root)
        print("made the container root in %.0f s" % (time.monotonic() - started))
    return root


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid), encoding="ascii") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid, encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return ""


class Container:
    """`with Container(root, binds=[(host, inside)], network=False) as c:`
    boots it and waits until systemd says the system is up; c.run(cmd) runs
    a command inside (all its namespaces), c.systemctl(...) a systemctl."""

    def __init__(self, root, binds=(), network=False, name="quentar-test"):
        self.root = root
        self.binds = list(binds)
        self.network = network
        self.name = "%s-%d" % (name, os.getpid())
        self.nspawn = None
        self.init = None
        self.log = None

    def __enter__(self):
        self.log = tempfile.TemporaryFile()
        cmd = ["systemd-nspawn", "--quiet", "--directory", self.root, "--volatile=overlay",
               "--boot", "--register=no", "--keep-unit", "--console=passive",
               "--machine", self.name]
        if not self.network:
            cmd.append("--private-network")
        for host, inside in self.binds:
            cmd.append("--bind-ro=%s:%s" % (host, inside))
        self.nspawn = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self.log,
                                       stderr=subprocess.STDOUT, start_new_session=True)
        try:
            self._wait_booted()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def _wait_booted(self):
        end = time.monotonic() + 90
        state = None
        while time.monotonic() < end:
            if self.nspawn.poll() is not None:
                raise RuntimeError("systemd-nspawn ended with %d:\n%s"
                                   % (self.nspawn.returncode, self.output()))
            # The container's PID 1 is the child of nspawn that runs systemd
            # (nspawn passes through a short-lived child of its own first).
            self.init = next((pid for pid in children(self.nspawn.pid)
                              if comm(pid) == "systemd"), None)
            if self.init is not None:
                state = self.run(["systemctl", "is-system-running"], check=False).stdout.strip()
                if state in ("running", "degraded"):
                    return
            time.sleep(0.2)
        jobs = self.run(["systemctl", "list-jobs", "--no-pager"], check=False).stdout \
            if self.init is not None else ""
        raise RuntimeError("the container did not boot in 90 s (%s):\n%s\n%s"
                           % (state, jobs, self.output()))

    def output(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")[-4000:]

    def run(self, cmd, check=True, timeout=120):
        done = subprocess.run(["nsenter", "--target", str(self.init), "--mount", "--uts", "--ipc",
                               "--net", "--pid", "--cgroup", "--", *cmd],
                              capture_output=True, text=True, timeout=timeout,
                              stdin=subprocess.DEVNULL, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                                                             "LANG": "C.UTF-8"})
        if check and done.returncode != 0:
            raise RuntimeError("%s in the container: %d\n%s%s" % (" ".join(cmd), done.returncode,
                                                               done.stdout, done.stderr))
        return done

    def systemctl(self, *args, check=True):
        return self.run(["systemctl", "--no-pager", *args], check=check)

    def show(self, unit, *properties):
        out = self.systemctl("show", unit, "-p", ",".join(properties)).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def __exit__(self, *exc):
        if self.nspawn is None:
            return False
        if self.nspawn.poll() is None:
            # SIGTERM to nspawn asks the container's systemd to power off.
            self.nspawn.send_signal(signal.SIGTERM)
            try:
                self.nspawn.wait(timeout=30)
            except subprocess.TimeoutExpired:
                # Killing the container's PID 1 ends everything inside it.
                if self.init is not None:
                    try:
                        os.kill(self.init, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                os.killpg(self.nspawn.pid, signal.SIGKILL)
                self.nspawn.wait(timeout=30)
        self.log.close()
        return False
