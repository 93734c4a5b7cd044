#!/usr/bin/env bash
# Compiles the generated QuorDll.cs with mono's C# compiler, for QUORDLL.dll
# and for the simulator library, and runs tests/bindings/QuorDllTest.cs
# under mono against the simulator library built here.
# Usage: csharp-test.sh MCS MONO QUORDLL_CS LIBQUORSIM WORK
set -euo pipefail
mcs=$1 mono=$2 cs=$3 library=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
for tool in "$mcs" "$mono"; do
  [ -x "$tool" ] || { echo "$tool not found (bash .ci/install-deps installs mono-mcs and mono-runtime)"; exit 1; }
done
mkdir -p "$work"
"$mcs" -nologo -warnaserror+ -target:library -out:"$work/QuorDll.dll" "$cs"
"$mcs" -nologo -warnaserror+ -define:QUOR_SIMULATOR -out:"$work/QuorDllTest.exe" "$cs" "$here/QuorDllTest.cs"
# The library that a Windows program finds as QUORSIM.dll is this one here.
cat >"$work/QuorDllTest.exe.config" <<CONFIG
<configuration>
  <dllmap dll="QUORSIM.dll" target="$library"/>
</configuration>
CONFIG
"$mono" "$work/QuorDllTest.exe"
