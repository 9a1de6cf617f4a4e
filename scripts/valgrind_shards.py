"""Runs a build's GoogleTest cases under valgrind memcheck in shards: the
cases ctest would run (its selection arguments passed through) grouped by
program, several cases to a process, so that valgrind starts about a
hundred times rather than once per case (its start alone costs nearly a
second of processor time). Cases are packed by the time each took in the
build's last ctest run, so that the timed ones (the controller's pauses,
timeouts) spread over the shards and the shards run side by side.

    valgrind_shards.py BUILD_DIR JOBS VALGRIND_OPTIONS -- CTEST_ARGS...

A shard fails when its program fails a case or exits with valgrind's error
status, or when its log reports an error or a definitely lost block. Tests
that are not GoogleTest cases (the fuzz seed replays; the structure checks,
which run cmake) run in shards of their own, or not at all for cmake.
Prints each failed shard's output and log and exits 1 when any failed.
"""

import concurrent.futures
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import time

# Per shard: at most this much of the last run's time, and this many cases.
SHARD_SECONDS = 12.0
SHARD_CASES = 24
DEFAULT_COST = 1.0
ERRORS = re.compile(r"ERROR SUMMARY: [1-9]|definitely lost: [1-9]")


def costs(build):
    """Each test's average time in the build's earlier ctest runs."""
    found = {}
    try:
        with open(os.path.join(build, "Testing", "Temporary", "CTestCostData.txt")) as f:
            for line in f:
                if line.startswith("---"):
                    break
                parts = line.rsplit(" ", 2)
                if len(parts) == 3:
                    found[parts[0]] = float(parts[2])
    except OSError:
        pass
    return found


def selected(build, ctest_args):
    listing = subprocess.run(["ctest", "--show-only=json-v1", *ctest_args], cwd=build,
                             capture_output=True, text=True, check=True, timeout=120)
    return json.loads(listing.stdout)["tests"]


def property_of(test, name, default=None):
    for p in test.get("properties", []):
        if p["name"] == name:
            return p["value"]
    return default


def shards_of(tests, cost):
    """(command, working folder, timeout, names) for each shard."""
    groups = {}
    single = []
    for t in tests:
        command = t["command"]
        if command[0].endswith("/cmake"):
            continue  # a check of the tree run by cmake: nothing of ours to watch
        filters = [a for a in command if a.startswith("--gtest_filter=")]
        folder = property_of(t, "WORKING_DIRECTORY", os.getcwd())
        timeout = float(property_of(t, "TIMEOUT", 300))
        if not filters:
            single.append((command, folder, timeout, [t["name"]]))
            continue
        rest = tuple(a for a in command[1:] if not a.startswith("--gtest_filter="))
        key = (command[0], rest, folder)
        groups.setdefault(key, []).append(
            (cost.get(t["name"], DEFAULT_COST), filters[0].split("=", 1)[1], timeout, t["name"]))
    shards = list(single)
    for (program, rest, folder), cases in groups.items():
        # The longest first, each into the shard with the least time that
        # still has room: the timed cases end up spread over the shards.
        cases.sort(reverse=True)
        total = sum(c[0] for c in cases)
        count = max(1, int(-(-total // SHARD_SECONDS)), -(-len(cases) // SHARD_CASES))
        bins = [[0.0, []] for _ in range(count)]
        for case in cases:
            target = min(bins, key=lambda b: (len(b[1]) >= SHARD_CASES, b[0]))
            target[0] += case[0]
            target[1].append(case)
        for _, members in bins:
            if not members:
                continue
            command = [program, "--gtest_filter=" + ":".join(m[1] for m in members), *rest]
            timeout = min(sum(m[2] for m in members), 1800.0)
            shards.append((command, folder, timeout, [m[3] for m in members]))
    # The longest shards first, so that none starts last.
    shards.sort(key=lambda s: -sum(cost.get(n, DEFAULT_COST) for n in s[3]))
    return shards


def run_shard(index, shard, valgrind, logs):
    command, folder, timeout, names = shard
    log = os.path.join(logs, "shard-%d.%%p.log" % index)
    argv = [*valgrind, "--log-file=" + log, *command]
    # A session of its own, so that a shard that runs out of time goes with
    # every child its cases started.
    with subprocess.Popen(argv, cwd=folder, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          stdin=subprocess.DEVNULL, start_new_session=True) as child:
        try:
            output, _ = child.communicate(timeout=timeout)
            status = child.returncode
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            output, _ = child.communicate()
            status = "timed out after %d s" % timeout
    output = output.decode(errors="replace")
    reports = []
    for name in os.listdir(logs):
        if name.startswith("shard-%d." % index):
            with open(os.path.join(logs, name), errors="replace") as f:
                text = f.read()
            if ERRORS.search(text):
                reports.append(text)
    return status, output, reports, names, argv


def main():
    if len(sys.argv) < 4 or "--" not in sys.argv:
        print(__doc__, file=sys.stderr)
        return 2
    split = sys.argv.index("--")
    build, jobs = sys.argv[1], int(sys.argv[2])
    valgrind = sys.argv[3:split]
    ctest_args = sys.argv[split + 1:]
    logs = os.path.join(build, "Testing", "Temporary", "valgrind-shards")
    os.makedirs(logs, exist_ok=True)
    for name in os.listdir(logs):
        os.remove(os.path.join(logs, name))

    tests = selected(build, ctest_args)
    shards = shards_of(tests, costs(build))
    cases = sum(len(s[3]) for s in shards)
    print("valgrind memcheck: %d cases in %d shards, %d at a time" % (cases, len(shards), jobs),
          flush=True)
    start = time.monotonic()
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {pool.submit(run_shard, i, s, valgrind, logs): i for i, s in enumerate(shards)}
        for future in concurrent.futures.as_completed(futures):
            status, output, reports, names, argv = future.result()
            if status == 0 and not reports:
                continue
            failed += 1
            print("\n=== shard failed (status %s): %s" % (status, shlex.join(argv)))
            print(output[-20000:])
            for text in reports:
                print(text[-20000:])
    print("valgrind memcheck: %d s, %d of %d shards failed" %
          (time.monotonic() - start, failed, len(shards)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
