#!/usr/bin/env python3
"""quentard's figures: /metrics latency under wrk (idle, during sweeps, with
the controller frozen), the sweep against the same reads by hand, idle CPU
and memory, recovery after the controller is killed and restarted, and 50
instances against 50 simulators on this machine.

    service_bench.py [--quick] [--build DIR]

--quick runs everything briefly so that CI knows it still works; its
figures mean nothing. Everything listens on 127.0.0.1 and stops by itself.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request

ARGS = None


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


def start_sim(port=0):
    proc = subprocess.Popen([binary("sim", "quentar-sim"), "--port", str(port), "--duration", "600"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return proc, read_line(proc, r"port (\d+)")


def start_service(sim_port, *extra):
    proc = subprocess.Popen([binary("service", "quentard"), "--controller-host", "127.0.0.1",
                             "--controller-port", str(sim_port), "--controller-name", "bench",
                             "--http-port", "0", "--log-level", "error", *extra],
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


def latency(rows):
    seconds = 2 if ARGS.quick else 5
    sim, sim_port = start_sim()
    try:
        for label, interval in (("idle between sweeps (10 s interval)", "10"),
                                ("sweeps back to back (0.1 s interval)", "0.1")):
            svc, port = start_service(sim_port, "--poll-interval", interval)
            try:
                wait_for(lambda: up(port) == 1, 10)
                p99, rate, errors = wrk_p99(port, seconds)
                rows.append(("/metrics p99 (median of 3 runs), 100 clients, " + label, p99,
                             "%s req/s, %s errors" % (rate, errors), "2 ms"))
                if interval == "10":
                    sim.send_signal(signal.SIGSTOP)
                    time.sleep(0.5)
                    p99, rate, errors = wrk_p99(port, seconds)
                    sim.send_signal(signal.SIGCONT)
                    rows.append(("/metrics p99 (median of 3 runs), 100 clients, controller frozen",
                                 p99,
                                 "%s req/s, %s errors" % (rate, errors), "2 ms"))
            finally:
                stop(svc)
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
                     "RSS max %.1f MB, total %.0f MB; CPU %.2f %% of one CPU (1 s interval)" %
                     (max(rss) / 1024, sum(rss) / 1024, used / 1e7 / (2 if ARGS.quick else 10)),
                     "all up"))
    finally:
        stop(*[p for p, _ in services], *[p for p, _ in sims])


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    ARGS = parser.parse_args()
    rows = []
    for step in (sweep, latency, idle, recovery, fleet):
        step(rows)
    print("| measure | figure | detail | target |")
    print("|---|--:|---|--:|")
    for r in rows:
        print("| %s | %s | %s | %s |" % r)
    return 0


if __name__ == "__main__":
    sys.exit(main())
