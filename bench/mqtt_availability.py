#!/usr/bin/python3
"""Availability over a long run: quentard polls the simulator every second
and publishes to a real mosquitto broker; a subscriber (Debian's
python3-paho-mqtt) counts what Home Assistant would see. A sound run has one
"online" and no "offline" (no flap), one state per sweep and no long gap.

  bench/mqtt_availability.py --quentard build/service/quentard \\
      --sim build/sim/quentar-sim [--duration 600] [--interval 1]

Not part of the test suite (it takes ten minutes); its figures go in
bench/README.md. Exit status 0 when nothing flapped.
"""

import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt


def die_with_parent():
    # PR_SET_PDEATHSIG: every child goes when this script goes.
    ctypes.CDLL("libc.so.6").prctl(1, signal.SIGKILL)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_line(proc, prefix, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        line = proc.stdout.readline()
        if not line:
            break
        if line.startswith(prefix):
            return line
    raise RuntimeError("no %r line" % prefix)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quentard", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--mosquitto", default="/usr/sbin/mosquitto")
    ap.add_argument("--duration", type=float, default=600)
    ap.add_argument("--interval", type=float, default=1.0)
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="quentar-mqtt-bench-")
    port = free_port()
    conf = os.path.join(work, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("persistence false\nallow_anonymous true\nlog_dest none\n"
                "listener %d 127.0.0.1\n" % port)
    children = []
    try:
        broker = subprocess.Popen([args.mosquitto, "-c", conf], preexec_fn=die_with_parent)
        children.append(broker)
        sim = subprocess.Popen([args.sim, "--port", "0", "--duration", str(args.duration + 60)],
                               stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        children.append(sim)
        sim_port = int(wait_line(sim, "port ", 10).split()[1])

        seen = {"availability": [], "state": []}
        lock = threading.Lock()
        ready = threading.Event()

        def on_connect(c, userdata, flags, rc):
            c.subscribe([("quentar/bench/availability", 1), ("quentar/bench/state", 0)])

        def on_subscribe(c, userdata, mid, granted):
            ready.set()

        def on_message(c, userdata, msg):
            kind = msg.topic.rsplit("/", 1)[1]
            with lock:
                seen[kind].append((time.monotonic(), msg.payload.decode()))

        client = mqtt.Client(client_id="bench-watcher")
        client.on_connect, client.on_subscribe, client.on_message = on_connect, on_subscribe, on_message
        for _ in range(50):
            try:
                client.connect("127.0.0.1", port, keepalive=30)
                break
            except OSError:
                time.sleep(0.1)
        client.loop_start()
        if not ready.wait(10):
            raise RuntimeError("the subscriber did not get going")

        service = subprocess.Popen(
            [args.quentard, "--controller-host", "127.0.0.1", "--controller-port", str(sim_port),
             "--controller-name", "bench", "--poll-interval", str(args.interval),
             "--http-port", "0", "--mqtt-host", "127.0.0.1", "--mqtt-port", str(port),
             "--mqtt-keepalive", "5", "--log-level", "warning"],
            stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        children.append(service)
        wait_line(service, "listening on", 10)
        start = time.monotonic()
        time.sleep(args.duration)
        end = time.monotonic()
        client.loop_stop()

        with lock:
            availability = list(seen["availability"])
            states = [t for t, _ in seen["state"] if start <= t <= end]
        online = [t for t, p in availability if p == "online"]
        first_online = online[0] if online else None
        after = [(t, p) for t, p in availability if first_online is not None and t > first_online]
        gaps = sorted(b - a for a, b in zip(states, states[1:]))
        expected = (end - start) / args.interval
        p99 = gaps[int(len(gaps) * 0.99)] if gaps else float("nan")
        print("run: %.0f s at a %.1f s interval" % (end - start, args.interval))
        print("availability messages after the first online: %d (%s)"
              % (len(after), ", ".join(p for _, p in after) or "none"))
        print("states: %d of about %.0f sweeps" % (len(states), expected))
        if gaps:
            print("gap between states: median %.3f s, p99 %.3f s, longest %.3f s"
                  % (gaps[len(gaps) // 2], p99, gaps[-1]))
        flapped = first_online is None or len(after) > 0
        return 1 if flapped else 0
    finally:
        for p in reversed(children):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()


if __name__ == "__main__":
    sys.exit(main())
