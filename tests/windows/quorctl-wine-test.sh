#!/usr/bin/env bash
# quorctl.exe under Wine with the commands that need pugixml and cpp-httplib:
# a chain that acquires and writes an N42 file, which must pass the N42.42
# schema; and serve, asked for /api/status and the page over loopback by a
# client on the Linux side, then stopped by Ctrl-C (SIGINT), after which it
# must end with status 0.
# Wine itself, in the environment's WINEPREFIX: SIGINT reaches the program
# as Ctrl-C only when nothing stands between.
# Usage: quorctl-wine-test.sh QUORCTL_EXE XMLLINT SCHEMA PYTHON WINE
set -uo pipefail
quorctl=$(realpath "$1") xmllint=$2 schema=$(realpath "$3") python=$4 wine=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/quorctl-wine.XXXXXX")
server="" program=""
trap 'for pid in $server $program; do kill -KILL "$pid" 2>/dev/null; done; rm -rf "$work"' EXIT
status=0

# ---- N42 --------------------------------------------------------------------
if (cd "$work" && "$wine" "$quorctl" set gain=1024 then acquire --seconds 1 then read spectrum.n42) \
     >"$work/n42.log" 2>&1 && [ -s "$work/spectrum.n42" ]; then
  if "$xmllint" --noout --schema "$schema" "$work/spectrum.n42" >"$work/xmllint.log" 2>&1; then
    echo "ok: quorctl.exe wrote spectrum.n42 ($(stat -c %s "$work/spectrum.n42") bytes), valid against the N42.42-2011 schema"
  else
    echo "FAILED: spectrum.n42 fails the schema:"; head -n 20 "$work/xmllint.log"; status=1
  fi
else
  echo "FAILED: quorctl.exe set gain=1024 then acquire --seconds 1 then read spectrum.n42:"
  tail -n 20 "$work/n42.log"; status=1
fi

# ---- serve --------------------------------------------------------------------
port=$("$python" -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$wine" "$quorctl" serve --listen "127.0.0.1:$port" >"$work/serve.log" 2>&1 &
server=$!
if "$python" - "$port" <<'CLIENT'; then
import json, sys, time, urllib.request

base = "http://127.0.0.1:%s" % sys.argv[1]
deadline = time.monotonic() + 90  # Wine's first start of a program can be slow on a loaded machine
status = None
while time.monotonic() < deadline:
    try:
        with urllib.request.urlopen(base + "/api/status", timeout=5) as answer:
            status = json.load(answer)
        if status.get("analyser"):
            break
    except OSError:
        pass
    time.sleep(0.3)
if not status or not status.get("analyser"):
    sys.exit("no /api/status with the analyser's status from quorctl.exe serve: %r" % status)
with urllib.request.urlopen(base + "/", timeout=5) as answer:
    page = answer.read().decode("utf-8", "replace")
    kind = answer.headers.get("Content-Type", "")
if "text/html" not in kind or "<canvas" not in page:
    sys.exit("the page is not the live page (%s, %d bytes)" % (kind, len(page)))
print("ok: quorctl.exe serve answers /api/status (link %s, %s channels) and the page (%d bytes)"
      % (status["link"]["state"], status.get("channels"), len(page)))
CLIENT
  :
else
  echo "FAILED: quorctl.exe serve on 127.0.0.1:$port:"; tail -n 20 "$work/serve.log"; status=1
fi
# Ctrl-C goes to the Windows program itself: a loader of the other word size
# starts it in a process of its own (start.exe /exec) and waits for it.
program=$server
for pid in $(pgrep -f -- "quorctl.exe serve --listen 127.0.0.1:$port"); do
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q '^start\.exe ' || program=$pid
done
kill -INT "$program" 2>/dev/null
for _ in $(seq 1 150); do kill -0 "$server" 2>/dev/null || break; sleep 0.2; done
if kill -0 "$server" 2>/dev/null; then
  echo "FAILED: quorctl.exe serve did not end within 30 s of Ctrl-C"; status=1
else
  wait "$server"; code=$?
  server="" program=""
  if [ "$code" -eq 0 ]; then echo "ok: quorctl.exe serve ended on Ctrl-C with status 0"
  else echo "FAILED: quorctl.exe serve ended on Ctrl-C with status $code"; tail -n 20 "$work/serve.log"; status=1; fi
fi
exit $status
