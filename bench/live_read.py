#!/usr/bin/env python3
"""quorctl read and one pass of quorctl serve against the library's own read
of the whole spectrum, through the real serial path, in the same run.

The simulated analyser is served on a pseudo-terminal (tests/native/sim_server);
line_client reaches it through libquor.so as QUOR_PORT3, quorctl through
--device, both over the kernel's termios layer with the modem-line preload
library, as the serial-path tests do. For each case, on one server:

  library   line_client's QuorGetData of every channel (its own timing)
  read      quorctl --json read x.csv: its read_s, from the first
            request of the read to the last reply of the details after it
  serve     quorctl serve while acquiring: the pass_s (/api/status) of its
            whole reads begun after the start, the time from a pass's first
            request to its last reply, status polls between pieces included

Each figure is the best of three runs (one for 16384 channels at 9600 baud,
which take minutes each).

    python3 bench/live_read.py BUILD_DIR [CASE...]

A case is MODE:BAUD:CHANNELS (block:115200:16384); without any, the eight
of 1024 and 16384 channels, block and paced, 115200 and 9600 baud.
"""
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

PORT = 3
REPEATS = 3  # the best of as many runs: a shared machine only ever slows a run


class Server:
    def __init__(self, build, mode):
        self.folder = tempfile.mkdtemp(prefix="quor-live-")
        self.share = os.path.join(self.folder, "lines")
        native = os.path.join(build, "tests", "native")
        self.process = subprocess.Popen(
            [os.path.join(native, "sim_server"), "--share", self.share, "--options", f"mode={mode}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.process.stdout.readline().split()
        if len(ready) != 2 or ready[0] != "ready":
            sys.exit(f"sim_server did not start: {ready}")
        self.slave = ready[1]
        preload = os.path.join(native, "preload", "lib", "x86_64-linux-gnu", "libquor_modem.so")
        self.environment = dict(os.environ, LD_PRELOAD=preload, QUOR_LINE_SHARE=self.share)
        self.environment[f"QUOR_PORT{PORT}"] = self.slave

    def close(self):
        self.process.stdin.write("quit\n")
        self.process.stdin.close()
        self.process.wait(timeout=30)


def library_seconds(build, server, baud, channels):
    client = subprocess.Popen([os.path.join(build, "tests", "native", "line_client")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=server.environment)

    def ask(command):
        client.stdin.write(command + "\n")
        client.stdin.flush()
        answer = client.stdout.readline().split()
        if len(answer) < 2 or answer[0] != "=" or int(answer[1]) < 0:
            sys.exit(f"{command}: {' '.join(answer[:3])}")
        return answer

    ask(f"powerup {PORT}")
    ask(f"connect {PORT} {baud} 0")
    ask(f"set Gain {channels}")
    repeats = REPEATS if channels * 9600 < 16384 * baud else 1  # 16384 channels at 9600 baud: minutes
    micros = min(float(ask(f"data 0 {channels}")[2]) for _ in range(repeats))
    ask("disconnect")
    client.stdin.write("quit\n")
    client.stdin.close()
    client.wait(timeout=30)
    return micros / 1e6


def read_seconds(build, server, baud, channels):
    """quorctl read's own figure (read_s of its --json line): from its
    first request for the read to the last reply of the details after it."""
    csv = os.path.join(server.folder, "x.csv")
    command = [os.path.join(build, "quorctl"), "--device", server.slave, "--baud", str(baud), "--power-up",
               "--progress", "none", "--json", "read", csv]
    repeats = REPEATS if channels * 9600 < 16384 * baud else 1
    seconds = []
    for _ in range(repeats):
        out = subprocess.run(command, env=server.environment, check=True, capture_output=True, text=True).stdout
        seconds.append(json.loads(out.strip().splitlines()[-1])["read_s"])
    return min(seconds)


def serve_seconds(build, server, baud, channels):
    command = [os.path.join(build, "quorctl"), "--device", server.slave, "--baud", str(baud),
               "--power-up", "serve", "--listen", "127.0.0.1:0"]
    process = subprocess.Popen(command, env=server.environment, stdout=subprocess.PIPE, text=True)
    try:
        line = ""
        while "http://127.0.0.1:" not in line:
            line = process.stdout.readline()
            if not line:
                sys.exit("quorctl serve did not start")
        url = "http://127.0.0.1:%d" % int(line.split("http://127.0.0.1:")[1].split("/")[0])

        def status():
            with urllib.request.urlopen(url + "/api/status", timeout=30) as answer:
                return json.load(answer)

        while status()["link"]["state"] != "connected":
            time.sleep(0.2)
        request = urllib.request.Request(url + "/api/start", data=b'{"clear": true}', method="POST",
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=60).read()
        # The pass in flight at the start began before it: those after it
        # are read wholly while acquiring.
        seen = status()["spectrum"]["passes"] + 1
        repeats = REPEATS if channels * 9600 < 16384 * baud else 1
        seconds = []
        while len(seconds) < repeats:
            time.sleep(0.1)
            spectrum = status()["spectrum"]
            if spectrum["passes"] > seen:
                seen = spectrum["passes"]
                seconds.append(spectrum["pass_s"])
        seconds = min(seconds)
        request = urllib.request.Request(url + "/api/stop", data=b"{}", method="POST",
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=60).read()
        return seconds
    finally:
        process.terminate()
        process.wait(timeout=60)


def main():
    build = sys.argv[1]
    cases = sys.argv[2:] or [f"{mode}:{baud}:{channels}" for baud in (115200, 9600) for channels in (1024, 16384)
                             for mode in ("block", "paced")]
    print("| Mode | Baud | Channels | QuorGetData | quorctl read | ratio | serve pass | ratio |")
    print("|---|---|---|---|---|---|---|---|")
    for case in cases:
        mode, baud, channels = case.split(":")
        baud, channels = int(baud), int(channels)
        server = Server(build, mode)
        try:
            library = library_seconds(build, server, baud, channels)
            read = read_seconds(build, server, baud, channels)
            serve = serve_seconds(build, server, baud, channels)
        finally:
            server.close()
        print(f"| {mode} | {baud} | {channels} | {library:.2f} s | {read:.2f} s | {read / library:.3f} | "
              f"{serve:.2f} s | {serve / library:.3f} |", flush=True)


if __name__ == "__main__":
    main()
