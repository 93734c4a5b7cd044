#!/usr/bin/env python3
"""The live page of quorctl serve in headless Chromium, driven over the
DevTools protocol on a pipe: the spectrum drawn and growing while acquiring,
the start and stop buttons, zoom by dragging, a region of interest.
Screenshots go to the folder given by --artifacts.

usage: page_test.py --quorctl PATH --artifacts DIR [--chromium PATH]
"""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Browser:
    """Chromium with --remote-debugging-pipe: requests on fd 3, answers on
    fd 4, each a JSON text ended by a NUL byte."""

    def __init__(self, chromium, profile):
        to_child_r, self.to_child = os.pipe()
        self.from_child, from_child_w = os.pipe()
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--remote-debugging-pipe", "--user-data-dir=" + profile, "--window-size=1280,860"]
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium's sandbox refuses to run as root

        def wire():
            os.dup2(to_child_r, 3)
            os.dup2(from_child_w, 4)

        self.process = subprocess.Popen([chromium] + flags + ["about:blank"], pass_fds=(3, 4),
                                        preexec_fn=wire, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        os.close(to_child_r)
        os.close(from_child_w)
        self.buffer = b""
        self.next_id = 0
        self.session = None

    def send(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self.to_child, json.dumps(message).encode() + b"\0")
        deadline = time.time() + 30
        while time.time() < deadline:
            while b"\0" not in self.buffer:
                chunk = os.read(self.from_child, 65536)
                check(chunk, "chromium closed its pipe")
                self.buffer += chunk
            text, self.buffer = self.buffer.split(b"\0", 1)
            answer = json.loads(text)
            if answer.get("id") == self.next_id:
                check("error" not in answer, method + ": " + json.dumps(answer.get("error")))
                return answer["result"]
        raise Failure(method + ": no answer")

    def open(self, url):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.send("Target.attachToTarget", {"targetId": target, "flatten": True},
                                 session=False)["sessionId"]
        self.send("Page.enable")
        self.send("Runtime.enable")
        self.send("Page.navigate", {"url": url})

    def eval(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        check("exceptionDetails" not in result, expression + ": " + json.dumps(result.get("exceptionDetails")))
        return result["result"].get("value")

    def wait(self, expression, what, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            try:
                if self.eval(expression):
                    return
            except Failure:
                pass
            time.sleep(0.2)
        raise Failure("timed out waiting for " + what)

    def mouse(self, kind, x, y):
        self.send("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                               "buttons": 1 if kind != "mouseReleased" else 0,
                                               "clickCount": 1})

    def click(self, selector):
        box = self.eval("(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                        " return [r.x + r.width / 2, r.y + r.height / 2]; })()" % json.dumps(selector))
        self.mouse("mouseMoved", *box)
        self.mouse("mousePressed", *box)
        self.mouse("mouseReleased", *box)

    def screenshot(self, path):
        data = self.send("Page.captureScreenshot", {"format": "png"})["data"]
        with open(path, "wb") as out:
            out.write(base64.b64decode(data))
        print("screenshot", path)

    def close(self):
        try:
            self.send("Browser.close", session=False)
        except Failure:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def api_status(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/api/status" % port, timeout=10) as answer:
        return json.load(answer)


def api_spectrum(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/api/spectrum" % port, timeout=10) as answer:
        return json.load(answer)


def sixteenths(counts):
    sums = [0.0] * 16
    for i, count in enumerate(counts):
        sums[i * 16 // len(counts)] += count
    return sums


def check_drawn_as_served(browser, port):
    """The page draws each count scaled to the live time it shows from the
    live time it was read at, as the server's own estimates are: the same
    in every sixteenth of the spectrum, so no step where the read has got to."""
    last = None
    for _ in range(100):
        served = api_spectrum(port)
        live, drawn = browser.eval("[quorPage.status.live_s, Array.from(quorPage.counts, (_, i) =>"
                                   " quorPage.estimate(i))]")
        if live == served["live_s"]:
            pairs = list(zip(sixteenths(drawn), sixteenths(served["counts"])))
            last = pairs
            if all(abs(a - b) <= 2 + 0.01 * b for a, b in pairs):
                return
        time.sleep(0.1)
    raise Failure("the page draws what the server estimates: %s" % last)


TOTAL = "quorPage.counts.reduce((a, b) => a + b, 0)"
# Pixels of the spectrum's colour on the canvas: the bars were drawn.
DRAWN = ("(() => { const c = document.getElementById('spectrum');"
         " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; let n = 0;"
         " for (let i = 0; i < d.length; i += 4) if (d[i] === 37 && d[i + 1] === 99 && d[i + 2] === 235) n++;"
         " return n; })()")


def run(args):
    os.makedirs(args.artifacts, exist_ok=True)
    # 2048 channels: a whole read of the spectrum takes about a second.
    server = subprocess.Popen([args.quorctl, "--sim", "rate=100000", "set", "gain=2048", "then", "serve",
                               "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True)
    profile = tempfile.mkdtemp(prefix="quor-page-")
    browser = None
    try:
        line = ""
        while "http://127.0.0.1:" not in line:  # after the output of set
            line = server.stdout.readline()
            check(line, "quorctl serve did not start")
        port = int(line.split("http://127.0.0.1:")[1].split("/")[0])
        browser = Browser(args.chromium, profile)
        browser.open("http://127.0.0.1:%d/" % port)
        browser.wait("window.quorPage && quorPage.status && quorPage.status.link.state === 'connected'"
                     " && quorPage.counts.length === 2048", "the page's first status and spectrum")
        check(browser.eval("document.getElementById('link-state').textContent") == "connected",
              "the link state is shown")

        browser.eval("document.getElementById('start-clear').checked = true")
        browser.click("#start")
        browser.wait("quorPage.status.acquiring === true", "the acquisition to start")
        check(api_status(port)["acquiring"], "the start button started the analyser")
        browser.wait(TOTAL + " > 0", "counts on the page")
        first_total, first_draws = browser.eval(TOTAL), browser.eval("quorPage.draws")
        browser.screenshot(os.path.join(args.artifacts, "page-1-acquiring.png"))
        # A pass takes a while on a loaded machine; the wait only bounds a hang.
        browser.wait("%s > %d" % (TOTAL, first_total), "the spectrum to grow past %d" % first_total, timeout=60)
        second_draws = browser.eval("quorPage.draws")
        check(second_draws > first_draws, "the chart is redrawn")
        check(browser.eval(DRAWN) > 1000, "the spectrum is drawn on the canvas")
        check_drawn_as_served(browser, port)
        # The shown live time follows the status, which a loaded machine can hold up for a while.
        browser.wait("parseFloat(document.getElementById('s-live').textContent) > 2", "the live time past 2 s")
        live = browser.eval("document.getElementById('s-live').textContent")
        check(live.endswith(" s") and float(live.split()[0]) > 2, "the live time is shown: " + live)
        browser.screenshot(os.path.join(args.artifacts, "page-2-grown.png"))

        # Zoom: drag across the middle of the plot.
        box = browser.eval("(() => { const r = document.getElementById('spectrum').getBoundingClientRect();"
                           " return [r.x, r.y, r.width, r.height]; })()")
        y = box[1] + box[3] / 2
        browser.mouse("mousePressed", box[0] + box[2] * 0.4, y)
        browser.mouse("mouseMoved", box[0] + box[2] * 0.5, y)
        browser.mouse("mouseReleased", box[0] + box[2] * 0.6, y)
        view = browser.eval("quorPage.view")
        check(view and 0 < view[0] < view[1] < 2048, "dragging zooms in: %s" % view)
        browser.eval("const r = document.getElementById('rois'); r.value = '100-300';"
                     " r.dispatchEvent(new Event('change'))")
        browser.wait("document.querySelectorAll('#roi-table tbody tr').length === 1", "the region's row")
        browser.screenshot(os.path.join(args.artifacts, "page-3-zoomed.png"))

        browser.click("#stop")
        browser.wait("quorPage.status.acquiring === false", "the acquisition to stop")
        check(not api_status(port)["acquiring"], "the stop button stopped the analyser")
        browser.screenshot(os.path.join(args.artifacts, "page-4-stopped.png"))
        print("page test: 1 passed, 0 failed")
        return 0
    finally:
        if browser:
            browser.close()
        server.terminate()
        try:
            server.wait(timeout=20)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quorctl", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--chromium", default=shutil.which("chromium") or "chromium")
    args = parser.parse_args()
    try:
        return run(args)
    except Failure as failure:
        print("page test failed:", failure)
        return 1


if __name__ == "__main__":
    sys.exit(main())
