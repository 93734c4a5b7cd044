#!/usr/bin/env bash
# The README's two commands in either order on a fresh machine: a first
# configure where gcc -m32 fails (the main job's dependencies have no 32-bit
# libraries), then one after they were installed, must find the 32-bit
# compiler, which the serial path under Wine needs for its preload library.
# The compiler is a wrapper that refuses -m32 while a file says so.
set -euo pipefail
cd "$(dirname "$0")/../.."
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quor-configure.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
compiler=$(command -v cc)
cat >"$scratch/cc" <<EOF
#!/bin/sh
if [ -e "$scratch/no-multilib" ]; then
  for arg; do [ "\$arg" = -m32 ] && { echo "cannot find the 32-bit C library" >&2; exit 1; }; done
fi
exec "$compiler" "\$@"
EOF
chmod +x "$scratch/cc"

m32() { sed -n 's/^QUOR_HAVE_M32:INTERNAL=//p' "$scratch/build/CMakeCache.txt"; }
touch "$scratch/no-multilib"
CC=$scratch/cc cmake -S . -B "$scratch/build" >"$scratch/first.log" 2>&1 || { cat "$scratch/first.log"; exit 1; }
if [ -n "$(m32)" ]; then echo "FAILED: the first configure found -m32 working; the wrapper did not refuse it"; exit 1; fi
rm "$scratch/no-multilib"
cmake -S . -B "$scratch/build" >"$scratch/second.log" 2>&1 || { cat "$scratch/second.log"; exit 1; }
if [ "$(m32)" != 1 ]; then
  echo "FAILED: the check for 32-bit compilation stayed failed after -m32 began to work"; exit 1
fi
echo "ok: a failed check for 32-bit compilation is made again at the next configure"
