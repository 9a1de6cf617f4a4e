#!/usr/bin/env python3
"""quentard's figures, each beside what it is measured against in the same
run: CPU per sweep and sweep time against the same reads by hand in a C
program (sweep_baseline), out of process, with no page and with 100 pages
open; resident memory and PSS with MQTT off and on, and the libraries mapped;
/metrics latency under wrk against the smallest HTTP server sending a body of
the same size (static_server), between sweeps, during sweeps and with the
controller frozen; the in-process sweep; idle CPU; recovery after the
controller is killed and restarted; and 50 instances against 50 simulators.

    service_bench.py [--quick] [--build DIR]

--quick runs everything briefly so that CI knows it still works; its
figures mean nothing. Everything listens on 127.0.0.1 and stops by itself.
"""
import argparse
import os
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ARGS = None
EVENT_BYTES = []  # the size of quentard's events as its pages received them


def binary(*parts):
    return os.path.join(ARGS.build, *parts)


def read_line(proc, pattern, limit=10):
    """The first match of `pattern` in the child's first output line."""
    end = time.monotonic() + limit
    os.set_blocking(proc.stdout.fileno(), False)
    text = b""
    while b"\n" not in text and time.monotonic() < end:
        chunk = proc.stdout.read()
        if chunk:
            text += chunk
        else:
            time.sleep(0.01)
    m = re.search(pattern, text.decode(errors="replace"))
    if not m:
        raise RuntimeError("no ready line from %s: %r" % (proc.args[0], text))
    return int(m.group(1))


def pin(cpu):
    return ["taskset", "-c", str(cpu)] if cpu is not None else []


def start_sim(port=0, cpu=None):
    proc = subprocess.Popen(pin(cpu) + [binary("sim", "quentar-sim"), "--port", str(port),
                                        "--duration", "600"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return proc, read_line(proc, r"port (\d+)")


def start_service(sim_port, *extra, cpu=None, history=None):
    """quentard against the simulator on `sim_port`; with no history unless
    `history` names a folder for its file (the default configuration keeps
    one, but the reads by hand keep none)."""
    keep = ["--history-path", os.path.join(history, "history.db")] if history else \
        ["--history-enabled", "false"]
    proc = subprocess.Popen(pin(cpu) + [binary("service", "quentard"), "--controller-host",
                                        "127.0.0.1", "--controller-port", str(sim_port),
                                        "--controller-name", "bench", "--http-port", "0",
                                        "--log-level", "error", *keep, *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return proc, read_line(proc, r"http://127\.0\.0\.1:(\d+)/")


def stop(*procs):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGCONT)
            p.kill()
        p.wait(timeout=10)


def scrape(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=2) as r:
            return r.read().decode()
    except OSError:
        return ""


def up(port):
    m = re.search(r'^quentar_up\{[^}]*\} (\S+)$', scrape(port), re.M)
    return float(m.group(1)) if m else None


def wait_for(check, limit):
    """Seconds until check() held, or None after `limit`."""
    start = time.monotonic()
    while time.monotonic() - start < limit:
        if check():
            return time.monotonic() - start
        time.sleep(0.02)
    return None


def wrk_p99(port, seconds):
    """The median of three runs' 99th percentiles (the machine may be shared)."""
    runs = sorted((wrk_once(port, seconds) for _ in range(1 if ARGS.quick else 3)),
                  key=lambda r: to_ms(r[0]))
    return runs[len(runs) // 2]


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    if not m:
        return float("inf")
    return float(m.group(1)) * {"us": 1e-3, "ms": 1, "s": 1e3}[m.group(2)]


def wrk_once(port, seconds):
    out = subprocess.run(["wrk", "-t4", "-c100", "-d%ds" % seconds, "--latency",
                          "http://127.0.0.1:%d/metrics" % port],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    p99 = re.search(r"^\s*99%\s+(\S+)", out, re.M)
    rate = re.search(r"^Requests/sec:\s+(\S+)", out, re.M)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return (p99.group(1) if p99 else "?", rate.group(1) if rate else "?",
            errors.group(1) if errors else "0")


def start_static(size):
    proc = subprocess.Popen([binary("bench", "static_server"), str(size), "600"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return proc, read_line(proc, r"port (\d+)")


def latency(rows):
    """/metrics p99 against the static server, runs interleaved: the ratio of
    the medians of three runs each."""
    seconds = 2 if ARGS.quick else 5
    runs = 1 if ARGS.quick else 3
    sim, sim_port = start_sim()
    try:
        for label, interval in (("between sweeps (10 s interval)", "10"),
                                ("sweeps every 0.1 s", "0.1"),
                                ("controller frozen", "10")):
            svc, port = start_service(sim_port, "--poll-interval", interval)
            static = None
            try:
                wait_for(lambda: up(port) == 1, 10)
                size = len(scrape(port).encode())
                static, static_port = start_static(size)
                if label == "controller frozen":
                    sim.send_signal(signal.SIGSTOP)
                    time.sleep(0.5)
                mine, theirs = [], []
                for i in range(runs):
                    order = [(mine, port), (theirs, static_port)]
                    for into, p in (order if i % 2 == 0 else order[::-1]):
                        into.append(wrk_once(p, seconds))
                sim.send_signal(signal.SIGCONT)
                p99 = statistics.median(to_ms(r[0]) for r in mine)
                base = statistics.median(to_ms(r[0]) for r in theirs)
                rows.append(("/metrics p99, 100 clients, " + label, "%.2f" % (p99 / base),
                             "%.2f ms against %.2f ms (static server, %d bytes); %s req/s, "
                             "%s errors" % (p99, base, size, mine[-1][1], mine[-1][2]),
                             "1.0"))
            finally:
                sim.send_signal(signal.SIGCONT)
                stop(svc, *([static] if static else []))
    finally:
        stop(sim)


def sweep(rows):
    cpu = str(os.sched_getaffinity(0).__iter__().__next__()) if ARGS.quick else \
        str(max(os.sched_getaffinity(0)))
    out = subprocess.run(["taskset", "-c", cpu, binary("bench", "service_sweep_bench")] +
                         (["--quick"] if ARGS.quick else []),
                         capture_output=True, text=True, timeout=300).stdout
    m = re.search(r"by hand (\S+) us, quentard (\S+) us, ratio (\S+)", out)
    if not m:
        raise RuntimeError("service_sweep_bench: %r" % out)
    rows.append(("sweep of the three blocks, quentard against by hand (pinned to one CPU)",
                 m.group(3), "%s µs against %s µs" % (m.group(2), m.group(1)), "1.05"))


def proc_cpu_ns(pid):
    """CPU time of every thread of the process, in ns."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


def proc_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def idle(rows):
    window = 3 if ARGS.quick else 30
    sim, sim_port = start_sim()
    svc, port = start_service(sim_port)
    try:
        wait_for(lambda: up(port) == 1, 10)
        time.sleep(0.5)
        before = proc_cpu_ns(svc.pid)
        time.sleep(window)
        used = proc_cpu_ns(svc.pid) - before
        rows.append(("CPU between polls, 10 s interval, over %d s" % window,
                     "%.2f ms" % (used / 1e6), "%.4f %% of one CPU" % (used / 1e7 / window),
                     "none"))
        rows.append(("resident memory after the first sweeps", "%.1f MB" % (proc_rss_kb(svc.pid) / 1024),
                     "VmRSS", "10 MB"))
    finally:
        stop(svc, sim)


def recovery(rows):
    interval = 1.0 if ARGS.quick else 10.0
    sim, sim_port = start_sim()
    svc, port = start_service(sim_port, "--poll-interval", str(interval))
    try:
        wait_for(lambda: up(port) == 1, 10)
        time.sleep(interval / 2)
        stop(sim)
        down = wait_for(lambda: up(port) == 0, 3 * interval + 5)
        sim, _ = start_sim(sim_port)
        back = wait_for(lambda: up(port) == 1, 5 * interval + 65)
        rows.append(("killed: quentar_up 0 after (interval %g s)" % interval,
                     "%.2f s" % down if down is not None else "never", "", "interval + 1 s"))
        rows.append(("restarted: quentar_up 1 after", "%.2f s" % back if back is not None else "never",
                     "same process", "2 intervals"))
    finally:
        stop(svc, sim)


def fleet(rows):
    count = 5 if ARGS.quick else 50
    sims, services = [], []
    try:
        for _ in range(count):
            sims.append(start_sim())
        start = time.monotonic()
        for _, sim_port in sims:
            services.append(start_service(sim_port, "--poll-interval", "1"))
        took = time.monotonic() - start
        took = None if wait_for(lambda: all(up(port) == 1 for _, port in services), 30) is None else \
            time.monotonic() - start
        time.sleep(1)
        rss = [proc_rss_kb(p.pid) for p, _ in services]
        before = sum(proc_cpu_ns(p.pid) for p, _ in services)
        time.sleep(2 if ARGS.quick else 10)
        used = sum(proc_cpu_ns(p.pid) for p, _ in services) - before
        rows.append(("%d instances against %d simulators, all up after starting them" %
                     (count, count),
                     "%.1f s" % took if took is not None else "never",
                     "RSS max %.1f MB, total %.0f MB; CPU %.2f %% of one CPU at a 1 s interval, "
                     "%.2f ms per instance and second" %
                     (max(rss) / 1024, sum(rss) / 1024, used / 1e7 / (2 if ARGS.quick else 10),
                      used / 1e6 / count / (2 if ARGS.quick else 10)),
                     "all up"))
    finally:
        stop(*[p for p, _ in services], *[p for p, _ in sims])


def cpu_idle():
    """Idle ticks of each processor so far, from /proc/stat."""
    idle = {}
    with open("/proc/stat") as f:
        for line in f:
            m = re.match(r"cpu(\d+) (.*)", line)
            if m:
                ticks = [int(t) for t in m.group(2).split()]
                idle[int(m.group(1))] = ticks[3] + ticks[4]
    return idle


def subject_cpus():
    """Two processors for a subject and its simulator: the two of those this
    process may use that were idle the longest over the last half second
    (the machine may be shared: others' work moves between processors)."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return None, None
    before = cpu_idle()
    time.sleep(0.5)
    after = cpu_idle()
    quiet = sorted(cpus, key=lambda c: (after.get(c, 0) - before.get(c, 0), c), reverse=True)
    return quiet[0], quiet[1]


class Pages:
    """`count` pages on /api/v1/events, drained on a thread of their own."""

    def __init__(self, port, count):
        self.sel = selectors.DefaultSelector()
        self.socks = []
        for _ in range(count):
            c = socket.create_connection(("127.0.0.1", port), timeout=5)
            c.sendall(b"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            c.setblocking(False)
            self.sel.register(c, selectors.EVENT_READ)
            self.socks.append(c)
        self.events = 0
        self.bytes = 0
        self.stopping = False
        self.thread = threading.Thread(target=self.drain)
        self.thread.start()

    def drain(self):
        while not self.stopping:
            for key, _ in self.sel.select(0.2):
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:  # the server went away (reset)
                    data = b""
                if not data:
                    self.sel.unregister(key.fileobj)
                    continue
                self.events += data.count(b"event: status")
                self.bytes += len(data)

    def close(self):
        self.stopping = True
        self.thread.join()
        for c in self.socks:
            c.close()


def sweeps_total(port):
    m = re.search(r"^quentar_sweeps_total\S* (\S+)$", scrape(port), re.M)
    return int(float(m.group(1))) if m else 0


def sweep_durations(port, seconds):
    """Each sweep's duration as /metrics reports it, sampled every 50 ms."""
    seen, durations = None, []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        text = scrape(port)
        n = re.search(r"^quentar_sweeps_total\S* (\S+)$", text, re.M)
        d = re.search(r"^quentar_sweep_duration_seconds\S* (\S+)$", text, re.M)
        if n and d and n.group(1) != seen:
            seen = n.group(1)
            durations.append(float(d.group(1)))
        time.sleep(0.05)
    return durations[1:]


def measure_by_hand(interval, window, cpu, sim_cpu, pages=0, event_bytes=0):
    """The reads by hand; with `pages`, also one event of `event_bytes` to
    each of that many pages after every sweep."""
    sim, sim_port = start_sim(cpu=sim_cpu)
    proc = subprocess.Popen(pin(cpu) + [binary("bench", "sweep_baseline"), "127.0.0.1",
                                        str(sim_port), str(interval)] +
                            ([str(event_bytes)] if pages else []),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    open_pages = None
    try:
        ready = proc.stdout.readline().strip()
        if not ready.startswith("ready"):
            raise RuntimeError("sweep_baseline did not connect")
        if pages:
            open_pages = Pages(int(ready.split()[-1]), pages)
        time.sleep(1)
        before = proc_cpu_ns(proc.pid)
        time.sleep(window)
        used = proc_cpu_ns(proc.pid) - before
        proc.send_signal(signal.SIGTERM)
        m = re.search(r"median_us (\S+)", proc.stdout.readline())
        return used / (window / interval), float(m.group(1)) / 1e6 if m else float("nan")
    finally:
        if open_pages:
            open_pages.close()
        stop(proc, sim)


def measure_service(interval, window, cpu, sim_cpu, pages, history=False):
    sim, sim_port = start_sim(cpu=sim_cpu)
    folder = tempfile.mkdtemp(prefix="service_bench_") if history else None
    svc, port = start_service(sim_port, "--poll-interval", str(interval), "--poll-blocks",
                              "status", cpu=cpu, history=folder)
    open_pages = None
    try:
        wait_for(lambda: up(port) == 1, 10)
        if pages:
            open_pages = Pages(port, pages)
        time.sleep(1)
        events, received = (open_pages.events, open_pages.bytes) if open_pages else (0, 0)
        first = sweeps_total(port)
        before = proc_cpu_ns(svc.pid)
        time.sleep(window)
        used = proc_cpu_ns(svc.pid) - before
        sweeps = sweeps_total(port) - first
        if open_pages and open_pages.events > events:
            EVENT_BYTES.append((open_pages.bytes - received) / (open_pages.events - events))
        durations = [] if pages or history else sweep_durations(port, window / 2)
        return used / max(sweeps, 1), statistics.median(durations) if durations else None
    finally:
        if open_pages:
            open_pages.close()
        stop(svc, sim)
        if folder:
            shutil.rmtree(folder, ignore_errors=True)


def cpu_and_sweep_time(rows):
    """CPU per sweep and sweep time at a 0.2 s interval, quentard (status
    block only) against sweep_baseline, each with its own simulator, the
    subject and its simulator pinned to one processor each; the subjects
    take turns, in an order that alternates from round to round."""
    interval = 0.2
    window = 2 if ARGS.quick else 20
    rounds = 1 if ARGS.quick else 3
    hand, alone, paged, kept, hand_sweep, svc_sweep, hand_paged = [], [], [], [], [], [], []
    for r in range(rounds):
        steps = ["hand", "alone", "paged", "hand_paged", "history"]
        for step in (steps if r % 2 == 0 else steps[::-1]):
            cpu, sim_cpu = subject_cpus()
            if step == "hand":
                c, d = measure_by_hand(interval, window, cpu, sim_cpu)
                hand.append(c)
                hand_sweep.append(d)
            elif step == "alone":
                c, d = measure_service(interval, window, cpu, sim_cpu, 0)
                alone.append(c)
                svc_sweep.append(d if d is not None else float("nan"))
            elif step == "paged":
                paged.append(measure_service(interval, window, cpu, sim_cpu, 100)[0])
            elif step == "hand_paged":
                size = int(statistics.median(EVENT_BYTES)) if EVENT_BYTES else 6550
                hand_paged.append(measure_by_hand(interval, window, cpu, sim_cpu, 100, size)[0])
            else:
                kept.append(measure_service(interval, window, cpu, sim_cpu, 0, history=True)[0])
    h = statistics.median(hand)
    rows.append(("CPU per sweep, no page open (0.2 s interval, 23 reads)",
                 "%.2f" % (statistics.median(alone) / h),
                 "%.3f ms against %.3f ms by hand; rounds: %s" %
                 (statistics.median(alone) / 1e6, h / 1e6,
                  ", ".join("%.3f/%.3f" % (a / 1e6, b / 1e6) for a, b in zip(alone, hand))),
                 "1.15"))
    hp = statistics.median(hand_paged)
    rows.append(("CPU per sweep, 100 pages open", "%.2f" % (statistics.median(paged) / h),
                 "%.3f ms; rounds: %s" % (statistics.median(paged) / 1e6,
                                          ", ".join("%.3f" % (p / 1e6) for p in paged)),
                 "1.5"))
    rows.append(("CPU per sweep, 100 pages open, against by hand with the same events sent "
                 "by hand (one send of %d bytes a page)" %
                 (int(statistics.median(EVENT_BYTES)) if EVENT_BYTES else 6550),
                 "%.2f" % (statistics.median(paged) / hp),
                 "%.3f ms by hand with the events (%.2f × the reads alone); rounds: %s" %
                 (hp / 1e6, hp / h, ", ".join("%.3f" % (p / 1e6) for p in hand_paged)), ""))
    rows.append(("CPU per sweep, no page open, the history kept (the default)",
                 "%.2f" % (statistics.median(kept) / h),
                 "%.3f ms; rounds: %s" % (statistics.median(kept) / 1e6,
                                          ", ".join("%.3f" % (k / 1e6) for k in kept)),
                 ""))
    hs = statistics.median(hand_sweep)
    ss = statistics.median(svc_sweep)
    rows.append(("sweep time, out of process", "%.3f" % (ss / hs),
                 "%.0f µs against %.0f µs by hand (medians of the rounds); rounds: %s" %
                 (ss * 1e6, hs * 1e6,
                  ", ".join("%.0f/%.0f" % (a * 1e6, b * 1e6) for a, b in zip(svc_sweep, hand_sweep))),
                 "1.05"))


def memory_of(pid):
    """Rss and Pss in KiB, and Rss per file mapped (the program, each shared
    library) plus the anonymous rest, from /proc/PID/smaps."""
    with open("/proc/%d/smaps_rollup" % pid) as f:
        text = f.read()
    rss = int(re.search(r"^Rss:\s+(\d+)", text, re.M).group(1))
    pss = int(re.search(r"^Pss:\s+(\d+)", text, re.M).group(1))
    per = {}
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                path = head[5] if len(head) > 5 else ""
                name = os.path.basename(path).split(".so")[0] if path.startswith("/") else \
                    "anonymous" if not path else path.strip("[]")
            elif head and head[0] == "Rss:" and name:
                per[name] = per.get(name, 0) + int(head[1])
    libs = sorted(n for n in per if n.startswith("lib") or n.startswith("ld-"))
    return rss, pss, libs, per


def start_broker():
    mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    if not os.path.exists(mosquitto):
        return None, None, None
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    folder = tempfile.mkdtemp(prefix="service_bench_")
    config = os.path.join(folder, "mosquitto.conf")
    with open(config, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
    proc = subprocess.Popen([mosquitto, "-c", config], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    time.sleep(0.3)
    return proc, port, folder


def memory(rows):
    """Resident memory and PSS after some sweeps: with MQTT off and no
    history, with the defaults (the history kept, MQTT off), and with MQTT on
    (no TLS, no history); which libraries each maps and what of each is
    resident."""
    settle = 1 if ARGS.quick else 5
    sim, sim_port = start_sim()
    broker, broker_port, folder = start_broker()
    history = tempfile.mkdtemp(prefix="service_bench_")
    try:
        configs = [("MQTT off, no history", [], None, "6 MiB"),
                   ("the defaults (history kept, MQTT off)", [], history, "")]
        if broker:
            configs.append(("MQTT on, no TLS, no history",
                            ["--mqtt-host", "127.0.0.1", "--mqtt-port", str(broker_port)], None,
                            ""))
        for label, extra, keep, target in configs:
            svc, port = start_service(sim_port, "--poll-interval", "0.2", *extra, history=keep)
            try:
                wait_for(lambda: up(port) == 1, 10)
                time.sleep(settle)
                rss, pss, libs, per = memory_of(svc.pid)
                biggest = sorted(per.items(), key=lambda kv: -kv[1])
                rows.append(("resident memory, " + label, "%.2f MiB" % (rss / 1024),
                             "PSS %.2f MiB; maps %s; resident KiB: %s" %
                             (pss / 1024, " ".join(libs),
                              ", ".join("%s %d" % kv for kv in biggest if kv[1] >= 40)),
                             target))
            finally:
                stop(svc)
    finally:
        stop(sim, *([broker] if broker else []))
        for f in (folder, history):
            if f:
                shutil.rmtree(f, ignore_errors=True)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    steps = (cpu_and_sweep_time, memory, latency, sweep, idle, recovery, fleet)
    parser.add_argument("--only", default="",
                        help="comma-separated steps to run: " + ", ".join(s.__name__ for s in steps))
    ARGS = parser.parse_args()
    only = [name for name in ARGS.only.split(",") if name]
    rows = []
    for step in steps:
        if not only or step.__name__ in only:
            step(rows)
    print("| measure | figure | detail | target |")
    print("|---|--:|---|--:|")
    for r in rows:
        print("| %s | %s | %s | %s |" % r)
    return 0


if __name__ == "__main__":
    sys.exit(main())
