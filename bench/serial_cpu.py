#!/usr/bin/env python3
"""Processor time of the application over wall time, through the real serial path.

The simulated analyser is served on a pseudo-terminal (tests/native/sim_server)
and line_client talks to it through libquor.so and the kernel's termios layer,
exactly as the serial-path tests do (root, for the private bind mount over
/dev/ttyS<N>). Only the application's own processor time is counted, from
/proc/PID/stat around each step; the server's line loop is left out.

    python3 bench/serial_cpu.py BUILD_DIR [--idle SECONDS]

prints one line per case: mode, rate, channels, wall seconds, processor
seconds and their ratio; with --idle also a connected idle stretch (paced
mode at 115200 baud, keep-alives running).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

TICKS = os.sysconf("SC_CLK_TCK")


def process_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def first_tty():
    for n in range(10):
        if os.path.exists(f"/dev/ttyS{n}"):
            return n
    sys.exit("no /dev/ttyS<N> node to bind the pseudo-terminal over")


class Rig:
    def __init__(self, build, mode):
        self.folder = tempfile.mkdtemp(prefix="quor-cpu-")
        share = os.path.join(self.folder, "lines")
        native = os.path.join(build, "tests", "native")
        self.server = subprocess.Popen(
            [os.path.join(native, "sim_server"), "--share", share, "--options", f"mode={mode}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self.server.stdout.readline().split()
        if len(ready) != 2 or ready[0] != "ready":
            sys.exit(f"sim_server did not start: {ready}")
        self.port = first_tty()
        preload = os.path.join(native, "preload", "lib", "x86_64-linux-gnu", "libquor_modem.so")
        script = f'mount --bind "$1" /dev/ttyS{self.port} && exec "$2"'
        environment = dict(os.environ, LD_PRELOAD=preload, QUOR_LINE_SHARE=share)
        self.client = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", ready[1],
             os.path.join(native, "line_client")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=environment)

    def ask(self, command):
        self.client.stdin.write(command + "\n")
        self.client.stdin.flush()
        answer = self.client.stdout.readline().split()
        if len(answer) < 2 or answer[0] != "=" or int(answer[1]) < 0:
            sys.exit(f"{command}: {' '.join(answer[:3])}")
        return answer

    def measured(self, command):
        cpu, wall = process_seconds(self.client.pid), time.monotonic()
        self.ask(command)
        return time.monotonic() - wall, process_seconds(self.client.pid) - cpu

    def close(self):
        for child in (self.client, self.server):
            child.stdin.write("quit\n")
            child.stdin.close()
            child.wait(timeout=30)


def report(mode, baud, what, wall, cpu):
    print(f"{mode:5} {baud:6} {what:>14}: wall {wall:7.2f} s  cpu {cpu:6.2f} s  ratio {cpu / wall:.3f}",
          flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--idle", type=float, default=0)
    args = parser.parse_args()
    cases = [("paced", 115200, 16384), ("block", 115200, 16384), ("paced", 9600, 1024), ("block", 9600, 1024)]
    for mode, baud, channels in cases:
        rig = Rig(args.build, mode)
        rig.ask(f"powerup {rig.port}")
        rig.ask(f"connect {rig.port} {baud} 0")
        rig.ask(f"set Gain {channels}")
        report(mode, baud, f"{channels} channels", *rig.measured(f"data 0 {channels}"))
        if args.idle > 0 and mode == "paced" and baud == 115200:
            cpu, wall = process_seconds(rig.client.pid), time.monotonic()
            time.sleep(args.idle)
            report(mode, baud, "idle", time.monotonic() - wall, process_seconds(rig.client.pid) - cpu)
        rig.close()


if __name__ == "__main__":
    main()
