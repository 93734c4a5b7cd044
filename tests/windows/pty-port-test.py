#!/usr/bin/env python3
"""Runs pty_port_client.exe under Wine on a serial port that is a Linux
pseudo-terminal, and checks from the other end what the port did: the bytes
written, and the line settings the kernel was given.

A pseudo-terminal is not a UART: it has no modem lines (Wine fails those
calls), Wine does not enforce exclusive opens on it, and it accepts the line
settings once only, so the client configures it once, through the link.

Usage: pty-port-test.py WINE CLIENT_EXE WINEPREFIX
"""
import os
import pty
import subprocess
import sys
import termios

PORT = 7  # com7: no Wine prefix maps it to a real device by itself
CMSPAR = 0o10000000000  # stick parity; not in Python's termios


def fail(message):
    print("failed:", message)
    return 1


def check_line(slave):
    """The analyser's line, at the rate the port had before the open."""
    iflag, _oflag, cflag, _lflag, _ispeed, ospeed, _cc = termios.tcgetattr(slave)
    failures = 0
    if cflag & termios.CSIZE != termios.CS8:
        failures += fail("not 8 data bits")
    if cflag & termios.CSTOPB:
        failures += fail("two stop bits")
    if not cflag & CMSPAR or cflag & termios.PARODD:
        failures += fail("not space parity (cflag %o)" % cflag)
    if cflag & termios.CRTSCTS:
        failures += fail("RTS/CTS flow control on")
    if iflag & (termios.IXON | termios.IXOFF):
        failures += fail("XON/XOFF on")
    if ospeed != termios.B4800:
        failures += fail("the open changed the rate")
    return failures


def main():
    wine, client, prefix = sys.argv[1:4]
    master, slave = pty.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[4] = attributes[5] = termios.B4800
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    link = os.path.join(prefix, "dosdevices", "com%d" % PORT)
    os.makedirs(os.path.dirname(link), exist_ok=True)
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.ttyname(slave), link)
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
    child = subprocess.Popen([wine, client, str(PORT)], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    failures = 0
    try:
        for line in child.stdout:
            line = line.strip()
            print(line)
            if line == "send":
                os.write(master, b"\x01\x80\xff")
                child.stdin.write("sent\n")
            elif line == "inspect line":
                failures += check_line(slave)
                child.stdin.write("inspected\n")
            elif line == "inspect bytes":
                written = os.read(master, 64)
                if written != b"\x11\x00\x05\x01\x17":
                    failures += fail("wire bytes %s" % written.hex(" "))
                child.stdin.write("inspected\n")
            else:
                continue
            child.stdin.flush()
        code = child.wait(timeout=60)
    finally:
        os.remove(link)
    return 1 if failures or code != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
