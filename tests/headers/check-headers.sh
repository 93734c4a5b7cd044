#!/usr/bin/env bash
# The public headers in every dialect a caller may compile them with: each
# row of the table compiles header_user.c with -pedantic-errors, and again
# with the record's 16-bit fields widened, which the size check must refuse.
# Usage: check-headers.sh INCLUDE_DIR GCC CLANG
set -uo pipefail
include=$1 gcc=$2 clang=$3
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quor-headers.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

compilers=("$gcc" "$clang" "$clang --target=i686-pc-windows-msvc" "$clang --target=x86_64-pc-windows-msvc")
languages=(c:c89 c:c99 c:c11 c++:c++98 c++:c++11 c++:c++17)
passed=0 failed=0
for compiler in "${compilers[@]}"; do
  for language in "${languages[@]}"; do
    lang=${language%%:*} std=${language#*:}
    row="$compiler -x $lang -std=$std"
    # shellcheck disable=SC2086 # the compiler and its target are words
    set -- $compiler -x "$lang" -std="$std" -pedantic-errors -Wall -Wextra -Werror -fsyntax-only -I "$include"
    if ! "$@" "$here/header_user.c" >"$scratch/out" 2>&1; then
      echo "FAILED: $row"; head -n 20 "$scratch/out"; failed=$((failed + 1))
    elif "$@" -Dshort=int "$here/header_user.c" >"$scratch/out" 2>&1 ||
         ! grep -q -e QuorStatusRecordIs20Bytes -e '20-byte reply' "$scratch/out"; then
      echo "FAILED: $row: a record of the wrong size passes the size check"; head -n 20 "$scratch/out"
      failed=$((failed + 1))
    else
      passed=$((passed + 1))
    fi
  done
done
echo "headers: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
