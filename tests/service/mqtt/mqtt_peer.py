"""An MQTT client for the tests, standing where Home Assistant stands: it
subscribes to the topics it is given and prints every message as one JSON
line on standard output; each JSON line on standard input is something to
publish. It ends on end of input, on {"quit": true}, or after --duration.

Output lines:
  {"event": "connected"}            the broker accepted the session
  {"event": "subscribed"}           every subscription is in place
  {"event": "refused", "rc": N}     the broker refused the session
  {"event": "published", "id": ID}  a publish with that id was sent (QoS 0)
                                    or acknowledged (QoS 1)
  {"topic": T, "payload": P, "retain": R, "hex": H}
                                    a message; P as text, H its bytes in hex
Input lines:
  {"publish": T, "payload": P, "hex": H, "retain": R, "qos": Q, "id": ID}
                                    P text or H hex bytes; retain, qos, id
                                    optional
  {"quit": true}
"""

import argparse
import json
import os
import sys
import threading
import time

import paho.mqtt.client as mqtt

out_lock = threading.Lock()


def emit(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--ca", help="CA file: connect with TLS")
    ap.add_argument("--user")
    ap.add_argument("--password-file")
    ap.add_argument("--client-id", default="quentar-test-peer")
    ap.add_argument("--subscribe", action="append", default=[])
    ap.add_argument("--duration", type=float, default=120)
    args = ap.parse_args()

    client = mqtt.Client(client_id=args.client_id, clean_session=True)
    if args.user:
        with open(args.password_file) as f:
            client.username_pw_set(args.user, f.readline().rstrip("\n"))
    if args.ca:
        client.tls_set(ca_certs=args.ca)
    pending = {}  # mid -> id asked for (or None), until its on_publish
    pending_lock = threading.Lock()

    def on_connect(c, userdata, flags, rc):
        if rc != 0:
            emit({"event": "refused", "rc": rc})
            return
        emit({"event": "connected"})
        if args.subscribe:
            c.subscribe([(t, 1) for t in args.subscribe])
        else:
            emit({"event": "subscribed"})

    def on_subscribe(c, userdata, mid, granted):
        emit({"event": "subscribed"})

    def on_message(c, userdata, msg):
        emit({"topic": msg.topic, "payload": msg.payload.decode("utf-8", "replace"),
              "retain": bool(msg.retain), "hex": msg.payload.hex()})

    # paho calls on_publish holding its own lock, which publish() takes too:
    # so publish() is never called with pending_lock held, and a mid may be
    # done before its publish() has returned.
    done = set()

    def on_publish(c, userdata, mid):
        with pending_lock:
            if mid not in pending:
                done.add(mid)
                return
            ident = pending.pop(mid)
        if ident is not None:
            emit({"event": "published", "id": ident})

    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_message = on_message
    client.on_publish = on_publish
    client.connect("127.0.0.1", args.port, keepalive=30)
    client.loop_start()

    timer = threading.Timer(args.duration, lambda: os._exit(0))
    timer.daemon = True
    timer.start()
    deadline = time.monotonic() + args.duration
    for line in sys.stdin:
        if time.monotonic() > deadline:
            break
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        if cmd.get("quit"):
            break
        payload = bytes.fromhex(cmd["hex"]) if "hex" in cmd else cmd.get("payload", "").encode()
        info = client.publish(cmd["publish"], payload, qos=cmd.get("qos", 1),
                              retain=cmd.get("retain", False))
        already = False
        with pending_lock:
            if info.mid in done:
                done.discard(info.mid)
                already = True
            else:
                pending[info.mid] = cmd.get("id")
        if already and "id" in cmd:
            emit({"event": "published", "id": cmd["id"]})
    client.disconnect()
    client.loop_stop()


if __name__ == "__main__":
    main()
