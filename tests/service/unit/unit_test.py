"""quentard@.service under a real systemd (PID 1 in a container), with the
built quentard: how instances end when their configuration is bad, missing
or unreadable by the unit's dynamic user, when two instances want one port,
and that a good one runs.

    unit_test.py --root DIR --quentard PROGRAM --library LIB --unit UNIT
"""

import argparse
import json
import os
import sys
import tempfile
import time

from container import SKIP, Container, Unavailable, ensure_root

GOOD = '[controller]\nhost = "127.0.0.1"\nport = 1\n[http]\nport = %d\n'
# name: (file content or None for no file, file mode, what the instance
# must come to, a text its one journal line from quentard holds)
CASES = {
    "misspelt": ('[controller]\nhost = "127.0.0.1"\nprot = 502\n', 0o644, "failed",
                 "misspelt.toml:3: unknown key 'controller.prot'"),
    "missing": (None, 0, "failed", "missing.toml: cannot open: No such file or directory"),
    # root's own file, mode 0600: the dynamic user may not read it
    "private": (GOOD % 9801, 0o600, "failed", "private.toml: cannot open: Permission denied"),
    "first": (GOOD % 9800, 0o644, "active", None),
    "second": (GOOD % 9800, 0o644, "start-limit-hit", "Address already in use"),
}
RESTART_PAUSE = 5


def journal_lines(c, unit):
    """What quentard itself (not systemd) wrote to the journal for the unit."""
    out = c.run(["journalctl", "--no-pager", "-o", "json", "-u", unit], check=False).stdout
    lines = []
    for entry in out.splitlines():
        fields = json.loads(entry)
        if fields.get("SYSLOG_IDENTIFIER") == "quentard" and isinstance(fields.get("MESSAGE"), str):
            lines.append(fields["MESSAGE"])
    return lines


def check_instance(c, name, want, says):
    unit = "quentard@%s.service" % name
    state = c.show(unit, "ActiveState", "Result", "NRestarts", "SubState")
    lines = journal_lines(c, unit)
    problems = []
    if want == "active":
        if state.get("ActiveState") != "active" or state.get("NRestarts") != "0":
            problems.append("%s: %s, expected running without restarts" % (unit, state))
        return problems
    if want == "failed":
        # Ended at once, not restarted in a loop; the reason once.
        if state.get("ActiveState") != "failed" or state.get("NRestarts") != "0" or \
                state.get("Result") != "exit-code":
            problems.append("%s: %s, expected failed with no restarts" % (unit, state))
        if len(lines) != 1 or says not in lines[0]:
            problems.append("%s: journal lines %r, expected one holding %r" % (unit, lines, says))
        return problems
    # a start limit that trips with the unit's pause
    if state.get("ActiveState") != "failed" or int(state.get("NRestarts", "99")) > 5:
        problems.append("%s: %s, expected failed by the start limit after at most 5 restarts"
                        % (unit, state))
    tries = [line for line in lines if says in line]
    if not 1 <= len(tries) <= 6:
        problems.append("%s: %d journal lines hold %r, expected one per try (at most 6): %r"
                        % (unit, len(tries), says, lines))
    return problems


def settled(c):
    states = {name: c.show("quentard@%s.service" % name, "ActiveState", "Result")
              for name in CASES}
    return all(states[n].get("ActiveState") == "failed" for n in CASES
               if CASES[n][2] != "active"), states


def main():
    parser = argparse.ArgumentParser()
    for option in ("root", "quentard", "library", "unit"):
        parser.add_argument("--" + option, required=True)
    args = parser.parse_args()
    try:
        root = ensure_root(args.root, [args.quentard])
    except Unavailable as e:
        print("skipped: %s" % e)
        return SKIP
    with tempfile.TemporaryDirectory(prefix="quentar-unit-") as etc:
        os.chmod(etc, 0o755)
        for name, (content, mode, _, _) in CASES.items():
            if content is not None:
                path = os.path.join(etc, name + ".toml")
                with open(path, "w", encoding="utf-8") as f:
                    f.write(content)
                os.chmod(path, mode)
        binds = [(os.path.realpath(args.quentard), "/usr/bin/quentard"),
                 (os.path.realpath(args.library), "/usr/lib/libquentardll.so.1"),
                 (os.path.realpath(args.unit), "/etc/systemd/system/quentard@.service"),
                 (etc, "/etc/quentar")]
        started = time.monotonic()
        with Container(root, binds) as c:
            booted = time.monotonic() - started
            c.systemctl("daemon-reload")
            c.systemctl("start", "quentard@first.service")
            for name in CASES:
                if name != "first":
                    c.systemctl("start", "--no-block", "quentard@%s.service" % name)
            # The second instance restarts every 5 s until the limit: 5 tries.
            end = time.monotonic() + RESTART_PAUSE * 5 + 30
            done, states = settled(c)
            while not done and time.monotonic() < end:
                time.sleep(1)
                done, states = settled(c)
            # Long enough past a restart pause to see any loop.
            time.sleep(RESTART_PAUSE + 1)
            problems = []
            limit = [line for line in c.run(["journalctl", "--no-pager", "-o", "cat", "-u",
                                             "quentard@second.service"]).stdout.splitlines()
                     if "Start request repeated too quickly" in line]
            if len(limit) != 1:
                problems.append("quentard@second.service: systemd did not stop it at the start "
                                "limit once: %r" % limit)
            for name, (_, _, want, says) in CASES.items():
                problems += check_instance(c, name, want, says)
            if not done:
                problems.append("not settled: %s" % states)
        print("booted in %.1f s, all in %.1f s" % (booted, time.monotonic() - started))
    for p in problems:
        print(p)
    if problems:
        return 1
    print("under systemd: bad, missing and unreadable configurations fail at once; a second "
          "instance on a taken port stops at the start limit; a good one runs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
