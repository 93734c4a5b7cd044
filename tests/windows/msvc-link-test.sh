#!/usr/bin/env bash
# Builds tests/windows/msvc_client.c as a Visual C++ project would: clang for
# the MSVC target, lld-link with its defaults (no /SAFESEH:NO) against the
# shipped import library; checks that the program imports exactly the
# library's exports by their plain names, then runs it beside the DLL.
# Usage: msvc-link-test.sh CLANG LLD_LINK DLLTOOL READOBJ BITS BIN LIBRARY NAMES RUNNER...
#   LIBRARY  QUORDLL or QUORSIM (its .lib and .dll are in BIN)
#   NAMES    the library's exports, comma-separated
#   RUNNER   the command that runs a Windows program (Wine)
set -euo pipefail
clang=$1 lld_link=$2 dlltool=$3 readobj=$4 bits=$5 bin=$6 library=$7 names=$8
shift 8
here=$(cd "$(dirname "$0")" && pwd)
work=$bin/msvc-$library
mkdir -p "$work"

if [ "$bits" = 32 ]; then target=i686-pc-windows-msvc machine=i386 k32="GetStdHandle@4 WriteFile@20 ExitProcess@4"
else target=x86_64-pc-windows-msvc machine=i386:x86-64 k32="GetStdHandle WriteFile ExitProcess"; fi
# The three kernel32 functions the program calls, in an import library of
# their own (no Windows SDK here).
{ echo "LIBRARY kernel32.dll"; echo "EXPORTS"; printf '    %s\n' $k32; } >"$work/kernel32.def"
"$dlltool" -m "$machine" -k -d "$work/kernel32.def" -l "$work/kernel32.lib"

defines=()
[ "$library" = QUORSIM ] && defines=(-DQUOR_CLIENT_SIM)
"$clang" --target="$target" -std=c89 -pedantic-errors -Wall -Wextra -Werror -O2 "${defines[@]}" \
  -I "$here/../../include" -c "$here/msvc_client.c" -o "$work/client.obj"
exe=$bin/msvc_client_$library.exe
"$lld_link" "$work/client.obj" "$bin/$library.lib" "$work/kernel32.lib" /out:"$exe"

# The imports from the library, by name: exactly its exports, undecorated.
imports=$("$readobj" --coff-imports "$exe" |
          awk -v dll="$library.dll" '/^ *Name: /{ inside = ($2 == dll) } inside && /^ *Symbol: /{ print $2 }' | sort)
expected=$(tr ',' '\n' <<<"$names" | sort)
if [ "$imports" != "$expected" ]; then
  echo "imports from $library.dll differ from its exports (expected | imported):"
  diff -y --suppress-common-lines <(echo "$expected") <(echo "$imports") || true
  exit 1
fi
echo "$(wc -l <<<"$imports") imports from $library.dll, undecorated, linked with lld-link's defaults for $target"
"$@" "$exe"
