#!/usr/bin/env bash
# Prints where every thread of a Windows program running under Wine is:
# the Windows side with winedbg, frames in the program's own modules with
# their function and line, then the Linux side with gdb.
#
#   bash tests/windows/wine-threads.sh PID PROGRAM.exe
#
# PID is the Linux process id of the program. Wine does not tell which
# Windows process id belongs to it, so every process of that program in the
# prefix (WINEPREFIX; without one only the Linux side) is shown. The
# modules are looked up beside PROGRAM.exe.
set -uo pipefail
pid=$1 program=$2
name=$(basename "$program")
folder=$(dirname "$program")
triplet=i686-w64-mingw32
file -L "$program" 2>/dev/null | grep -q x86-64 && triplet=x86_64-w64-mingw32

# winedbg's frames in our modules ("in QUORDLL (+0x1a2b)"), with the function
# and line from the module's debug information.
symbolise() {
  local line module offset file base
  while IFS= read -r line; do
    if [[ $line =~ \ in\ ([A-Za-z0-9_]+)\ \(\+0x([0-9a-f]+)\) ]]; then
      module=${BASH_REMATCH[1]} offset=${BASH_REMATCH[2]}
      file=$(ls "$folder/$module".exe "$folder/$module".dll 2>/dev/null | head -n 1)
      if [ -n "$file" ]; then
        base=$("$triplet-objdump" -p "$file" | awk '$1 == "ImageBase" { print $2; exit }')
        line+="  $("$triplet-addr2line" -f -C -p -e "$file" "$(printf '0x%x' $((0x$base + 0x$offset)))")"
      fi
    fi
    printf '%s\n' "$line"
  done
}

[ -n "${WINEPREFIX:-}" ] || echo "--- no WINEPREFIX: no Windows side ---"
for wpid in $([ -n "${WINEPREFIX:-}" ] && timeout 60 winedbg --command "info proc" 2>/dev/null |
              awk -v p="'$name'" '$NF == p { gsub("=", "", $1); print $1 }'); do
  echo "--- winedbg: Windows process $wpid ($name) ---"
  printf 'attach 0x%s\nbt all\ndetach\nquit\n' "$wpid" | timeout 120 winedbg 2>&1 |
    awk -v w="$wpid" 'BEGIN { sub(/^0+/, "", w) }
                      /^Backtracing for thread/ { keep = $0 ~ ("in process 0*" w " ") } keep' |
    symbolise
done
echo "--- gdb: Linux threads of $pid ---"
timeout 120 gdb -p "$pid" -batch -ex 'info threads' -ex 'thread apply all bt 30' 2>&1 | grep -v '^\[New LWP'
