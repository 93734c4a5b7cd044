#!/usr/bin/env bash
# Reads the export table of a built QUORDLL.dll and compares it with the
# export list: exactly its names, undecorated, at its ordinals; and the DLL
# imports nothing but Windows' own DLLs.
# Usage: check-exports.sh OBJDUMP DLL DEF
set -euo pipefail
objdump=$1 dll=$2 def=$3

expected=$(grep -E '^ +Quor' "$def" | sed -E 's/^ +([A-Za-z]+)(@[0-9]+)? +@([0-9]+).*/\3 \1/' | sort -n)
dump=$("$objdump" -p "$dll")
base=$(sed -n 's/^Ordinal Base[[:space:]]*//p' <<<"$dump")
actual=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
         sed -nE 's/^\s*\[ *([0-9]+)\] (.*)$/\1 \2/p' |
         while read -r index name; do echo "$((index + base)) $name"; done | sort -n)
status=0
if [ "$expected" != "$actual" ]; then
  echo "export table differs (expected | actual):"
  diff -y --suppress-common-lines <(echo "$expected") <(echo "$actual") || true
  status=1
fi
count=$(wc -l <<<"$actual")
[ "$count" -eq 71 ] || { echo "$count exports, not 71"; status=1; }
if grep -q '[@_?]' <<<"$actual"; then echo "decorated names exported"; status=1; fi
if [ "$(sed -n 's/^Export Address Table -- Ordinal Base //p' <<<"$dump" | head -1)" != 1 ]; then
  echo "ordinal base is not 1"; status=1
fi

imports=$(sed -n 's/^\s*DLL Name: //p' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u)
for name in $imports; do
  case $name in
    kernel32.dll|msvcrt.dll|user32.dll|advapi32.dll|ntdll.dll|api-ms-win-*) ;;
    *) echo "imports $name, which Windows does not provide"; status=1 ;;
  esac
done
[ $status -eq 0 ] && echo "71 exports at ordinals 1..71, undecorated; imports: $(echo $imports)"
exit $status
