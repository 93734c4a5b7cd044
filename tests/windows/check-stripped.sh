#!/usr/bin/env bash
# A shipped DLL is stripped and names its debugging information, which is
# kept beside it (NAME.dll.debug).
# Usage: check-stripped.sh OBJDUMP DLL...
set -uo pipefail
objdump=$1
shift
status=0
for dll in "$@"; do
  name=$(basename "$dll")
  sections=$("$objdump" -h "$dll" | awk '$1 ~ /^[0-9]+$/ { print $2 }')
  if grep -q '^\.debug_' <<<"$sections"; then echo "$name: has debugging sections"; status=1; fi
  if [ -n "$("$objdump" -t "$dll" | grep -E '^\[ *[0-9]+\]' | head -n 1)" ]; then echo "$name: has a symbol table"; status=1; fi
  link=$("$objdump" -s -j .gnu_debuglink "$dll" 2>/dev/null | sed -n -E 's/^ [0-9a-f]+ ([0-9a-f ]{35}).*/\1/p' |
         tr -d ' \n' | xxd -r -p | tr -d '\0' | head -c 200)
  if [ "${link:0:${#name}+6}" != "$name.debug" ]; then echo "$name: debug link is '${link:0:60}', not $name.debug"; status=1; fi
  if ! "$objdump" -h "$dll.debug" 2>/dev/null | grep -q ' \.debug_info '; then
    echo "$name: no debugging information in $name.debug beside it"; status=1
  fi
  [ $status -eq 0 ] && echo "$name: stripped ($(stat -c %s "$dll") bytes), debug link to $name.debug ($(stat -c %s "$dll.debug") bytes)"
done
exit $status
