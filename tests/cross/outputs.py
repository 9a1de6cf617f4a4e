"""Runs the tool and the service of one build tree over a set of register
images and keeps what they print, then compares it byte for byte with what
the build machine's tree printed for the same images.

For each image (the simulator's four default images, three where every
register of the three bands holds one pattern, three of seeded random
values, Latin-1 high bytes among them) the tree's own simulator serves it;
the tool's info, status, settings and dump as text and JSON, status in the
Prometheus format, and the service's /metrics and /api/v1/fields are
written to OUT/ARCH/IMAGE/. What changes from run to run (times, ages,
durations, counters, ports) is masked first; everything else must be the
same bytes on every architecture.

A cross build's programs run through --emulator and name --reference, the
build machine's architecture, whose outputs must be there to compare with.
"""

import argparse
import concurrent.futures
import http.client
import json
import os
import random
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

# The packaging drivers' helpers for a program's ready line and its stop.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "packaging"))
import simproc  # noqa: E402 pylint: disable=wrong-import-position

BANDS = (range(4102, 4400), range(16385, 16391), range(20481, 20494))
PATTERNS = {"all-ffff": 0xFFFF, "all-8000": 0x8000, "all-7fff": 0x7FFF}
SEEDS = (1, 2, 3)
TOOL_RUNS = [(cmd, fmt) for cmd in ("info", "status", "settings", "dump") for fmt in ("", "--json")]
TOOL_RUNS.append(("status", "--prometheus"))
# The field list needs no device: shown once, with the first image.
FIELD_RUNS = [("fields", ""), ("fields", "--json")]

# Keys and metric series whose values are the moment, not the device.
VOLATILE_KEY = re.compile(r'"(age_seconds|read_at|port|last_success|last_success_age_seconds|'
                          r'started|duration_seconds|generation)":(-?[0-9.eE+-]+|"[^"]*")')
COUNTERS = re.compile(r'"counters":\{(?:[^{}]|\{[^{}]*\})*\}')
VOLATILE_SERIES = re.compile(r'^(quentar_(?:last_success_timestamp_seconds|[a-z]+_duration_seconds|'
                             r'sweeps_total|reads_total|read_errors_total|reconnects_total)'
                             r'(?:\{[^}]*\})?) .*$', re.MULTILINE)
ADDRESS = re.compile(r"127\.0\.0\.1:\d+")
ISO_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?Z")


class Failure(Exception):
    pass


def images():
    """Name -> {register: value}; an empty map is a default image."""
    out = {"type-%d" % t: {} for t in (150, 200, 250, 251)}
    registers = [r for band in BANDS for r in band]
    for name, value in PATTERNS.items():
        out[name] = {r: value for r in registers}
    for seed in SEEDS:
        rng = random.Random(seed)
        out["random-%d" % seed] = {r: rng.randrange(0x10000) for r in registers}
    return out


def mask(text):
    text = COUNTERS.sub('"counters":#', text)
    text = VOLATILE_KEY.sub(lambda m: '"%s":#' % m.group(1), text)
    text = VOLATILE_SERIES.sub(lambda m: m.group(1) + " #", text)
    text = ADDRESS.sub("127.0.0.1:#", text)
    return ISO_TIME.sub("#", text)


class Program:
    """A program started with its standard output on a pipe, stopped at the
    end in every outcome."""

    def __init__(self, argv):
        self.process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL)

    def first_line(self, pattern, seconds):
        line = simproc.first_line(self.process, seconds).decode(errors="replace")
        found = re.search(pattern, line)
        if not found:
            raise Failure("%s did not get ready: %r" % (self.process.args, line))
        return int(found.group(1))

    def stop(self):
        simproc.stop(self.process)


def get(port, path):
    """An HTTP GET on loopback, no proxy."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        return reply.status, reply.read().decode("utf-8")
    finally:
        conn.close()


def service_outputs(args, sim_port):
    # A history file of its own, out of the home folder and of the outputs.
    with tempfile.TemporaryDirectory(prefix="quentar-outputs-") as work:
        return service_run(args, sim_port, os.path.join(work, "history.db"))


def service_run(args, sim_port, history):
    quentard = Program([*args.emulator, args.service, "--controller-host", "127.0.0.1",
                        "--controller-port", str(sim_port), "--http-port", "0",
                        "--poll-interval", "1", "--history-path", history])
    try:
        port = quentard.first_line(r"http://127\.0\.0\.1:(\d+)/", 30)
        # Once a sweep has read all three blocks and the history file has
        # taken it (it writes beside the poll thread).
        deadline = time.monotonic() + 60
        while True:
            status, fields = get(port, "/api/v1/fields")
            swept = status == 200 and json.loads(fields).get("counters", {}).get("sweeps", 0) >= 1
            _, metrics = get(port, "/metrics")
            stored = not re.search(r"^quentar_history_ok\{.*\} 0$", metrics, re.MULTILINE)
            if swept and stored:
                break
            if time.monotonic() > deadline:
                raise Failure("quentard: no stored sweep within 60 s: %d %s" % (status, fields[:500]))
            time.sleep(0.2)
        _, metrics = get(port, "/metrics")
        _, fields = get(port, "/api/v1/fields")
        return {"metrics.txt": metrics, "fields.json": fields}
    finally:
        quentard.stop()


def run_image(args, name, registers, out):
    folder = os.path.join(out, name)
    os.makedirs(folder, exist_ok=True)
    image = os.path.join(folder, "image.txt")
    with open(image, "w", encoding="ascii") as f:
        f.write("".join("%d %d\n" % item for item in sorted(registers.items())))
    device_type = ["--device-type", name[len("type-"):]] if name.startswith("type-") else []
    sim = Program([*args.emulator, args.sim, "--address", "127.0.0.1", "--port", "0",
                   "--duration", "300", *device_type, *(["--image", image] if registers else [])])
    texts = {}
    try:
        port = sim.first_line(r"^port (\d+)$", 30)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8"}
        for command, form in TOOL_RUNS + (FIELD_RUNS if name == "type-150" else []):
            device = [] if command == "fields" else ["--host", "127.0.0.1", "--port", str(port)]
            argv = [*args.emulator, args.tool, command, *device, *([form] if form else [])]
            done = subprocess.run(argv, capture_output=True, env=env,
                                  timeout=120, stdin=subprocess.DEVNULL)
            texts["%s%s.txt" % (command, form.replace("--", "-"))] = (
                "exit %d\n%s\n--- stderr\n%s" % (done.returncode, done.stdout.decode("utf-8", "replace"),
                                                 done.stderr.decode("utf-8", "replace")))
        if args.service:
            texts.update(service_outputs(args, port))
    finally:
        sim.stop()
    for file, text in texts.items():
        with open(os.path.join(folder, file), "w", encoding="utf-8") as f:
            f.write(mask(text))
    return len(texts)


def compare(out_root, arch, reference):
    """Byte for byte against the reference architecture's outputs."""
    mine = os.path.join(out_root, arch)
    theirs = os.path.join(out_root, reference)
    if not os.path.isdir(theirs):
        return ["no outputs of %s in %s to compare with: run that tree's test first"
                % (reference, out_root)]
    problems = []
    same = 0
    for top, _, files in os.walk(mine):
        for file in sorted(files):
            path = os.path.join(top, file)
            rel = os.path.relpath(path, mine)
            there = os.path.join(theirs, rel)
            if not os.path.isfile(there):
                problems.append("%s: only on %s" % (rel, arch))
                continue
            with open(path, "rb") as a, open(there, "rb") as b:
                left, right = a.read().split(b"\n"), b.read().split(b"\n")
            if left == right:
                same += 1
                continue
            first = next((i for i, (x, y) in enumerate(zip(left, right)) if x != y),
                         min(len(left), len(right)))
            a, b = (left + [b""])[first], (right + [b""])[first]
            column = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
            around = slice(max(column - 80, 0), column + 80)
            problems.append("%s differs on %s and %s at line %d, byte %d:\n  %r\n  %r" % (
                rel, arch, reference, first + 1, column + 1, a[around], b[around]))
    print("%d outputs the same bytes on %s and %s" % (same, arch, reference))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--sim", required=True)
    parser.add_argument("--service", help="quentard (left out when the tree has none)")
    parser.add_argument("--emulator", default="", help="command line that runs the programs")
    parser.add_argument("--arch", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--reference", help="architecture whose outputs must be there")
    args = parser.parse_args()
    args.emulator = shlex.split(args.emulator)
    mine = os.path.join(args.out, args.arch)
    shutil.rmtree(mine, ignore_errors=True)
    started = time.monotonic()
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            jobs = [pool.submit(run_image, args, name, regs, mine) for name, regs in images().items()]
            written = sum(job.result() for job in jobs)
    except (Failure, subprocess.TimeoutExpired, OSError, ValueError) as e:
        shutil.rmtree(mine, ignore_errors=True)  # nothing half-written to compare with
        print(e)
        return 1
    print("%s: %d outputs of %d images in %.1f s" % (args.arch, written, len(images()),
                                                   time.monotonic() - started))
    problems = compare(args.out, args.arch, args.reference) if args.reference else []
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
