#!/usr/bin/env bash
# The Windows layout from a finished 32-bit cross build (default
# build-win32/): installed into a scratch prefix and zipped by CPack, the
# simulator consumer cross-built against the installed CMake package, and
# it and quorctl.exe run under Wine from the installed bin/.
set -uo pipefail
cd "$(dirname "$0")/../.."
build=$(cd "${1:-build-win32}" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quor-windows.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
passed=0 failed=0
pass() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAILED: $*"; failed=$((failed + 1)); }
expect_in() {
  if grep -q -E -- "$3" <<<"$2"; then pass "$1"; else fail "$1: no line matches '$3' in:"; printf '%s\n' "$2" | head -n 30; fi
}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all

prefix=$scratch/quor
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "cmake --install"; }
for file in bin/QUORDLL.dll bin/QUORSIM.dll bin/quorctl.exe lib/QUORDLL.lib lib/QUORDLL.def lib/QUORSIM.lib \
            include/quordll.h include/quorsim.h include/quorerrors.h README-windows.txt lib/cmake/quor/quorConfig.cmake \
            share/quor/bindings/QuorDll.cs share/quor/bindings/quordll.bas; do
  if [ -f "$prefix/$file" ]; then pass "installed $file"; else fail "not installed: $file"; fi
done
if (cd "$scratch" && cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$scratch/zip") >"$scratch/cpack.log" 2>&1; then
  expect_in "the zip holds the DLL and quorctl.exe" "$(unzip -l "$scratch/zip/quor-$version-win32.zip" 2>&1)" \
    "quor-$version-win32/bin/quorctl\.exe"
else
  fail "cpack -G ZIP"; tail -n 20 "$scratch/cpack.log"
fi

expect_in "quorctl.exe --version under Wine" "$(wine "$prefix/bin/quorctl.exe" --version 2>&1 | tr -d '\r')" "^quorctl $version$"
if cmake -S tests/packaging/sim_consumer -B "$scratch/consumer" -DCMAKE_TOOLCHAIN_FILE="$(pwd)/cmake/toolchain-mingw-i686.cmake" \
     -Dquor_DIR="$prefix/lib/cmake/quor" >"$scratch/consumer.log" 2>&1 &&
   cmake --build "$scratch/consumer" >>"$scratch/consumer.log" 2>&1; then
  pass "find_package(quor) consumer cross-builds against the installed package"
  cp "$scratch/consumer/sim_consumer.exe" "$prefix/bin/"
  expect_in "the consumer runs beside QUORSIM.dll under Wine" "$(wine "$prefix/bin/sim_consumer.exe" 2>&1 | tr -d '\r')" \
    "^device type 2, serial number [0-9]+, [0-9]+ channels$"
else
  fail "find_package(quor) consumer cross-builds"; tail -n 30 "$scratch/consumer.log"
fi
echo "windows packaging: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
