#!/usr/bin/env bash
# The main job: builds quorctl and its manual page (into build/) and runs it
# against the built-in simulated analyser: a few seconds of acquisition, then
# the spectrum as an IAEA SPE file and as an SVG plot.
#
#   bash tools/demo.sh [SECONDS] [OUTPUT-FOLDER]
#
# Needs cmake and a C++20 compiler (bash .ci/install-deps installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3}
output=${2:-build/demo}

echo "== building quorctl into build/"
mkdir -p build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >build/demo-build.log 2>&1 &&
  cmake --build build -j "$(nproc)" --target quorctl quorctl_man >>build/demo-build.log 2>&1 ||
  { tail -n 40 build/demo-build.log; echo "build failed (whole log: build/demo-build.log)"; exit 1; }


mkdir -p "$output"
spe="$output/spectrum.spe"
svg="$output/spectrum.svg"
echo "== acquiring for $seconds s on the simulated analyser"
build/quorctl set timer=real \
  then acquire --clear --seconds "$seconds" \
  then read "$spe" "$svg" \
  then status

echo
echo "Spectrum written to $(realpath "$spe")"
echo "Plot written to     $(realpath "$svg")"
echo "The manual:         man $(realpath build/man/quorctl.1)"
