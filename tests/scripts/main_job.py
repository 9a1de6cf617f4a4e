"""The main job as a new user runs it (scripts/demo.sh): what it installs on
a fresh Debian machine, resolved by apt against an empty package database
(so also what it would pull in as dependencies and recommends), holds none
of the test stack; the build folder it configures builds the programs and no
test, benchmark or fuzz target.

    main_job.py --source TREE --work FOLDER
"""

import argparse
import os
import shutil
import subprocess
import sys

SKIP = 77


class Unavailable(Exception):
    """Nothing to resolve against here: skip."""
# The test stack: servers that start themselves when installed, the browser,
# the checkers. None of them is needed to build or run the programs.
NOT_FOR_THE_MAIN_JOB = ("chromium", "prometheus", "prometheus-node-exporter", "mosquitto",
                        "valgrind", "clang", "clang-14", "wrk", "lintian", "libgtest-dev",
                        "libbenchmark-dev", "systemd-container")
PROGRAMS = ("quentar", "quentard", "quentar-sim")


def installs_on_a_fresh_machine(source):
    packages = subprocess.run(["bash", os.path.join(source, "scripts", "install.sh"), "--list",
                               "build"], check=True, capture_output=True, text=True,
                              timeout=30).stdout.split()
    done = subprocess.run(["apt-get", "-s", "-o", "Dir::State::status=/dev/null", "install",
                           *packages], capture_output=True, text=True, timeout=300)
    if done.returncode != 0 and "Unable to locate package" in done.stderr:
        raise Unavailable("apt has no package lists (apt-get update): %s" % done.stderr[-300:])
    if done.returncode != 0:
        raise RuntimeError("apt-get -s: %s" % done.stderr[-2000:])
    return packages, [line.split()[1] for line in done.stdout.splitlines()
                      if line.startswith("Inst ")]


def targets_of_the_main_job(source, work):
    shutil.rmtree(work, ignore_errors=True)
    subprocess.run(["bash", os.path.join(source, "scripts", "setup.sh"), "--programs",
                    "--configure-only", work], check=True, capture_output=True, text=True,
                   timeout=300)
    out = subprocess.run(["ninja", "-C", work, "-t", "targets", "all"], check=True,
                         capture_output=True, text=True, timeout=30).stdout
    names = [line.split(":")[0] for line in out.splitlines()]
    return [os.path.relpath(n, work) if os.path.isabs(n) else n for n in names]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    if shutil.which("apt-get") is None or shutil.which("ninja") is None:
        print("skipped: needs apt-get and ninja")
        return SKIP
    problems = []
    try:
        listed, installed = installs_on_a_fresh_machine(args.source)
    except Unavailable as e:
        print("skipped: %s" % e)
        return SKIP
    problems += ["the main job installs %s" % p for p in installed + listed
                 if p in NOT_FOR_THE_MAIN_JOB]
    targets = targets_of_the_main_job(args.source, args.work)
    programs = {os.path.basename(t) for t in targets}
    problems += ["the main job does not build %s" % p for p in PROGRAMS if p not in programs]
    extra = sorted(t for t in targets if t.endswith(("_test", "_bench"))
                   or t.startswith(("tests/", "bench/", "fuzz/")))
    if extra:
        problems.append("the main job builds %d test, benchmark or fuzz targets: %s"
                        % (len(extra), extra[:10]))
    for p in problems:
        print(p)
    if problems:
        return 1
    print("main job: %d packages from nothing, %d build targets, none of the test stack"
          % (len(installed), len(targets)))
    shutil.rmtree(args.work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
