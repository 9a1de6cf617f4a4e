#!/usr/bin/env python3
"""The page's year view in headless Chromium against a file holding a
simulated year: quentard serves the file (made by `history_bench
--year-file`), the browser opens the page, and the page itself times, with
performance.now(), how long the year view takes from the click on "year" to
its charts drawn (the answer fetched, three series of quarters parsed and
drawn as SVG), and how long the whole history part takes from the start of
the navigation (the default range and the days' bars). Median of the runs.

    page_year_bench.py [--build DIR] [--file YEAR.db] [--runs N]

Without --file the year is made first (several minutes). Everything
listens on 127.0.0.1 and stops by itself; the browser asks nothing else.
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

CHROMIUM = "/usr/bin/chromium"


class Browser:
    """Chromium over its DevTools protocol on descriptors 3 (to it) and 4
    (from it), each message JSON ended by a NUL byte."""

    def __init__(self, profile):
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()

        def descriptors():
            # Copies first, so that neither end is overwritten by the other.
            commands, answers = os.dup(to_r), os.dup(from_w)
            os.dup2(commands, 3)
            os.dup2(answers, 4)

        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--no-default-browser-check", "--disable-extensions",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-default-apps", "--no-pings", "--disable-dev-shm-usage", "--mute-audio",
             "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
             "--window-size=1280,900", "--user-data-dir=" + profile, "--remote-debugging-pipe",
             "about:blank"],
            preexec_fn=descriptors, pass_fds=(3, 4), stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(to_r)
        os.close(from_w)
        self.pending = b""
        self.next_id = 1
        self.session = None
        target = self.call("Target.createTarget", {"url": "about:blank"})
        attached = self.call("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True})
        self.session = attached["sessionId"]
        self.call("Page.enable", {})

    def call(self, method, params, limit=30):
        ident = self.next_id
        self.next_id += 1
        message = {"id": ident, "method": method, "params": params}
        if self.session:
            message["sessionId"] = self.session
        os.write(self.to_w, json.dumps(message).encode() + b"\0")
        end = time.monotonic() + limit
        while time.monotonic() < end:
            while b"\0" not in self.pending:
                chunk = os.read(self.from_r, 65536)
                if not chunk:
                    raise RuntimeError("the browser went away")
                self.pending += chunk
            raw, self.pending = self.pending.split(b"\0", 1)
            answer = json.loads(raw)
            if answer.get("id") == ident:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer["result"]
        raise RuntimeError("%s: no answer within %d s" % (method, limit))

    def eval(self, expression, limit=30):
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, limit)
        if "exceptionDetails" in result:
            raise RuntimeError("page: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def close(self):
        try:
            os.killpg(self.proc.pid, 9)
        except ProcessLookupError:
            pass
        self.proc.wait()


# Resolves with the milliseconds from `start` until `done` is true at a frame.
WAIT = """new Promise((resolve, reject) => {
  const t0 = %s;
  %s;
  const limit = performance.now() + 20000;
  (function check() {
    if (%s) resolve(performance.now() - t0);
    else if (performance.now() > limit) reject(new Error('not drawn within 20 s'));
    else requestAnimationFrame(check);
  })();
})"""

YEAR_DRAWN = ("document.getElementById('hist-source').textContent.startsWith('from quarters') && "
              "document.querySelectorAll('#hist-charts figure').length >= 3")
HISTORY_SHOWN = ("!document.getElementById('history').hidden && "
                 "Number(document.getElementById('hist-days').dataset.bars) > 0")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--file", help="a year's history file (default: made now)")
    parser.add_argument("--runs", type=int, default=11)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="quentar-page-year-")
    procs = []
    browser = None
    try:
        path = os.path.join(folder, "history.db")
        if args.file:
            shutil.copy(args.file, path)
        else:
            subprocess.run([os.path.join(args.build, "bench", "history_bench"), "--year-file",
                            path], check=True)
        sim = subprocess.Popen([os.path.join(args.build, "sim", "quentar-sim"), "--port", "0"],
                               stdout=subprocess.PIPE)
        procs.append(sim)
        sim_port = int(re.search(rb"port (\d+)", sim.stdout.readline()).group(1))
        service = subprocess.Popen(
            [os.path.join(args.build, "service", "quentard"), "--controller-host", "127.0.0.1",
             "--controller-port", str(sim_port), "--controller-name", "year",
             "--http-port", "0", "--history-path", path],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        procs.append(service)
        port = int(re.search(rb":(\d+)/", service.stdout.readline()).group(1))
        url = "http://127.0.0.1:%d/" % port
        # The first open checks the whole file: the page comes after it.
        end = time.monotonic() + 120
        while True:
            with urllib.request.urlopen(url + "metrics", timeout=10) as answer:
                if re.search(rb"^quentar_history_ok\{[^}]*\} 1", answer.read(), re.M):
                    break
            if time.monotonic() > end:
                raise RuntimeError("the history file did not open")
            time.sleep(0.1)
        browser = Browser(os.path.join(folder, "profile"))
        loads, years = [], []
        for _ in range(args.runs):
            browser.call("Page.navigate", {"url": url})
            end = time.monotonic() + 20
            while not browser.eval("location.href === %s && !!document.getElementById('history')"
                                   % json.dumps(url)):
                if time.monotonic() > end:
                    raise RuntimeError("the page did not load")
                time.sleep(0.01)
            # From the navigation's start: the history part with the days.
            loads.append(browser.eval(WAIT % ("0", "", HISTORY_SHOWN)))
            years.append(browser.eval(WAIT % (
                "performance.now()",
                "document.querySelector('#hist-range [data-range=\"year\"]').click()",
                YEAR_DRAWN)))
        points = browser.eval("Array.from(document.querySelectorAll('#hist-charts figure'))"
                              ".map((f) => Number(f.dataset.points))")
        print("the page's year view, click to charts drawn (%s points): median %.0f ms, "
              "%.0f-%.0f ms over %d runs (target 200 ms)"
              % ("+".join(str(p) for p in points), statistics.median(years), min(years),
                 max(years), len(years)))
        print("the page's history part from the navigation's start to the days drawn: "
              "median %.0f ms" % statistics.median(loads))
    finally:
        if browser:
            browser.close()
        for p in procs:
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
