#!/usr/bin/env bash
# The project as its users get it, from a finished build folder (default
# build/): installed into a scratch prefix, moved, and consumed from outside
# the tree (find_package with quor::quorsim, pkg-config with quor); the
# Debian packages' files, dependencies and SONAMEs; the Python package
# installed offline into a fresh virtual environment, running the documented
# session. Prints one line per check and ends with the count of each.
set -uo pipefail
cd "$(dirname "$0")/../.."
source_dir=$(pwd)
build=$(cd "${1:-build}" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quor-packaging.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
passed=0 failed=0

pass() { echo "ok: $*"; passed=$((passed + 1)); }
fail() { echo "FAILED: $*"; failed=$((failed + 1)); }
# check DESCRIPTION COMMAND...: passes when the command succeeds; its output
# is shown when it does not.
check() {
  local what=$1 output; shift
  if output=$("$@" 2>&1); then pass "$what"; else fail "$what"; printf '%s\n' "$output" | tail -n 30; fi
}
# expect_in DESCRIPTION TEXT PATTERN: TEXT has a line matching the regex.
expect_in() {
  if grep -q -E -- "$3" <<<"$2"; then pass "$1"; else fail "$1: no line matches '$3' in:"; printf '%s\n' "$2" | head -n 30; fi
}
soname() { readelf -d "$1" | sed -n -E 's/.*\(SONAME\).*\[(.*)\]/\1/p'; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}
[ -n "$version" ] || { echo "FAILED: $build is not a configured build folder"; exit 1; }

# ---- install, then move the tree: nothing may point back --------------------

cmake --install "$build" --prefix "$scratch/staged" >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; echo "FAILED: cmake --install"; exit 1; }
mv "$scratch/staged" "$scratch/prefix"
prefix=$scratch/prefix
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
for file in "$libdir/libquor.so.$version" "$libdir/libquorsim.so.$version" include/quordll.h include/quorsim.h \
            include/quorerrors.h include/quorfunctions.h include/quorsimfunctions.h bin/quorctl \
            share/man/man1/quorctl.1 share/doc/quor/README.md "$libdir/cmake/quor/quorConfig.cmake" \
            "$libdir/cmake/quor/quorConfigVersion.cmake" "$libdir/pkgconfig/quor.pc" "$libdir/pkgconfig/quorsim.pc" \
            share/quor/bindings/QuorDll.cs share/quor/bindings/quordll.bas; do
  if [ -f "$prefix/$file" ]; then pass "installed $file"; else fail "not installed: $file"; fi
done
for library in quor quorsim; do
  for link in "lib$library.so:lib$library.so.$major" "lib$library.so.$major:lib$library.so.$version"; do
    if [ "$(readlink "$prefix/$libdir/${link%%:*}")" = "${link#*:}" ]; then pass "link ${link%%:*} -> ${link#*:}"
    else fail "link ${link%%:*} is not -> ${link#*:}"; fi
  done
  [ "$(soname "$prefix/$libdir/lib$library.so.$version")" = "lib$library.so.$major" ] &&
    pass "SONAME of lib$library is lib$library.so.$major" || fail "SONAME of lib$library.so.$version"
done
if grep -r -l -F -e "$build" -e "$source_dir" -e "$scratch/staged" "$prefix/$libdir/cmake" "$prefix/$libdir/pkgconfig"; then
  fail "the CMake package or the .pc files name the build, source or install folder"
else
  pass "the CMake package and the .pc files are relocatable"
fi

# ---- consumers, built out of the tree ----------------------------------------

check "find_package(quor) consumer builds" \
  cmake -S tests/packaging/sim_consumer -B "$scratch/sim_consumer" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release
check "find_package(quor) consumer links quor::quorsim" cmake --build "$scratch/sim_consumer"
expect_in "find_package(quor) consumer attaches, connects and reads the status" \
  "$("$scratch/sim_consumer/sim_consumer" 2>&1)" "^device type 2, serial number [0-9]+, [0-9]+ channels$"

export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
expect_in "pkg-config reports the version" "$(pkg-config --modversion quor quorsim 2>&1)" "^$version$"
if flags=$(pkg-config --cflags --libs quor) &&
   cc tests/packaging/pc_consumer/pc_consumer.c $flags -o "$scratch/pc_consumer" 2>"$scratch/pc.log"; then
  pass "pkg-config consumer builds with: $flags"
  expect_in "pkg-config consumer runs against the installed libquor" \
    "$(LD_LIBRARY_PATH="$prefix/$libdir" "$scratch/pc_consumer" 2>&1)" "^ERR_PORT_RANGE: "
else
  fail "pkg-config consumer builds"; cat "$scratch/pc.log"
fi

expect_in "installed quorctl --version" "$("$prefix/bin/quorctl" --version 2>&1)" "^quorctl $version$"
expect_in "installed quorctl finds its library and shows the version in status --json" \
  "$("$prefix/bin/quorctl" status --json 2>/dev/null)" "\"quorctl_version\":\"$version\""
# The installed page documents every command and option the installed
# quorctl's help shows, every variable the tools read, and its sections.
manual=$(MANWIDTH=200 man -l -P cat "$prefix/share/man/man1/quorctl.1" 2>&1)
man_missing=""
for section in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  grep -q -x -- "$section" <<<"$manual" || man_missing+=" section:$section"
done
commands=$("$prefix/bin/quorctl" --help | sed -n '/^Subcommands:/,/^$/p' | awk 'NR > 1 && NF {print $1}')
[ -n "$commands" ] || man_missing+=" (no commands in --help)"
for command in $commands; do
  grep -q -E -- "^ +$command\b" <<<"$manual" || man_missing+=" command:$command"
  for option in $("$prefix/bin/quorctl" "$command" --help | grep -o -E -- '--[a-z][a-z-]+' | sort -u); do
    grep -q -F -- "$option" <<<"$manual" || man_missing+=" $command:$option"
  done
done
for variable in $(grep -o -h -E '(getenv|Environment)\("[A-Z_]+"\)' -r tools | grep -o -E '[A-Z_]{2,}' | sort -u) \
    $(sed -n -E 's/^#define QUOR_[A-Z]+_ENV "([A-Z_]+)"/\1/p' include/quordll.h); do
  grep -q -F -- "$variable" <<<"$manual" || man_missing+=" variable:$variable"
done
if [ -z "$man_missing" ]; then pass "man quorctl documents every command, option, variable and section"; else
  fail "man quorctl lacks:$man_missing"; fi
expect_in "the reference documentation is installed" "$(ls "$prefix/share/doc/quor/tools" 2>&1)" "^README.md$"

# ---- Debian packages ------------------------------------------------------------

packages=$scratch/packages
if (cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$packages") >"$scratch/cpack.log" 2>&1; then
  pass "cpack -G DEB"
else
  fail "cpack -G DEB"; tail -n 30 "$scratch/cpack.log"
fi
runtime_deb=$(ls "$packages"/libquor${major}_"$version"_*.deb 2>/dev/null)
dev_deb=$(ls "$packages"/libquor-dev_"$version"_*.deb 2>/dev/null)
tools_deb=$(ls "$packages"/quor-tools_"$version"_*.deb 2>/dev/null)
if [ -n "$runtime_deb" ] && [ -n "$dev_deb" ] && [ -n "$tools_deb" ]; then
  pass "three packages: $(cd "$packages" && ls ./*.deb | tr '\n' ' ')"
  # Each package's files (ending with the name), dependencies and SONAMEs.
  contents() { dpkg-deb -c "$1" | awk '{print $6 ($7 == "->" ? " -> " $8 : "")}'; }
  runtime_files=$(contents "$runtime_deb") dev_files=$(contents "$dev_deb") tools_files=$(contents "$tools_deb")
  for file in "libquor.so.$major -> libquor.so.$version" "libquor.so.$version$" \
              "libquorsim.so.$major -> libquorsim.so.$version" "libquorsim.so.$version$"; do
    expect_in "runtime package has ${file%$}" "$runtime_files" "^\./usr/lib/(.*/)?$file"
  done
  expect_in "runtime package has no dev link" "$(grep -E 'libquor(sim)?\.so( |$)' <<<"$runtime_files" || echo none)" "^none$"
  for file in "lib/(.*/)?libquor.so -> libquor.so.$major" "lib/(.*/)?libquorsim.so -> libquorsim.so.$major" \
              include/quordll.h include/quorsim.h include/quorerrors.h lib/.*cmake/quor/quorConfig.cmake \
              lib/.*cmake/quor/quorTargets.cmake lib/.*pkgconfig/quor.pc lib/.*pkgconfig/quorsim.pc; do
    expect_in "dev package has $(sed -E 's/\(\.\*\/\)\?|\.\*//g' <<<"$file")" "$dev_files" "^\./usr/$file"
  done
  expect_in "tools package has quorctl" "$tools_files" "^\./usr/bin/quorctl$"
  expect_in "tools package has the man page" "$tools_files" "^\./usr/share/man/man1/quorctl\.1(\.gz)?$"
  expect_in "runtime package depends on the C and C++ runtimes" "$(dpkg-deb -f "$runtime_deb" Depends)" "libc6.*libstdc\+\+6|libstdc\+\+6.*libc6"
  expect_in "runtime package states its SONAMEs" "$(dpkg-deb -I "$runtime_deb" shlibs)" "^libquor $major libquor$major "
  expect_in "dev package depends on the runtime of its version" "$(dpkg-deb -f "$dev_deb" Depends)" "libquor$major \(= $version\)"
  expect_in "tools package depends on the runtime of its version" "$(dpkg-deb -f "$tools_deb" Depends)" "libquor$major \(= $version\)"
  expect_in "apt would install the three on this system" \
    "$(cd "$packages" && apt-get install -s "./${runtime_deb##*/}" "./${dev_deb##*/}" "./${tools_deb##*/}" 2>&1)" \
    "^Conf quor-tools "
  root=$scratch/root
  for deb in "$runtime_deb" "$dev_deb" "$tools_deb"; do dpkg-deb -x "$deb" "$root"; done
  for library in quor quorsim; do
    found=$(find "$root/usr/lib" -name "lib$library.so.$version")
    [ -n "$found" ] && [ "$(soname "$found")" = "lib$library.so.$major" ] &&
      pass "unpacked lib$library has SONAME lib$library.so.$major" || fail "unpacked lib$library.so.$version"
  done
  expect_in "unpacked quorctl runs on the unpacked libraries" \
    "$(LD_LIBRARY_PATH=$(dirname "$(find "$root/usr/lib" -name "libquorsim.so.$major")") "$root/usr/bin/quorctl" --version 2>&1)" \
    "^quorctl $version$"
else
  fail "three packages (runtime, dev, tools) in $packages: $(ls "$packages" 2>&1 | tr '\n' ' ')"
fi

# ---- the Python package, offline, in a fresh virtual environment ---------------

# The README's offline command as it stands there, run where build/ is this
# build, with python3 the interpreter chosen here and nothing else of the
# system's packages: a plain virtual environment.
python=${QUOR_PYTHON:-/usr/bin/python3}
venv=$scratch/v
readme_install=$(grep -m 1 -E '^ +python3 -m venv v && ' README.md | sed -E 's/^ +//; s/ +#.*$//')
mkdir -p "$scratch/python-bin"
printf '#!/bin/sh\nexec "%s" "$@"\n' "$python" >"$scratch/python-bin/python3"
chmod +x "$scratch/python-bin/python3"
ln -s "$build" "$scratch/build"
if [ -z "$readme_install" ]; then
  fail "the README has no 'python3 -m venv v && ...' install command"
elif (cd "$scratch" && PATH=$scratch/python-bin:$PATH bash -e -c "$readme_install") >"$scratch/venv.log" 2>&1; then
  pass "the README's offline install in a plain venv ($("$python" --version 2>&1)): $readme_install"
else
  fail "the README's offline install in a plain venv: $readme_install"; tail -n 30 "$scratch/venv.log"
fi
expect_in "the environment is a plain one" "$(cat "$venv/pyvenv.cfg" 2>&1)" "^include-system-site-packages = false$"
# The libraries in the same prefix as the package, which it looks in; run
# from elsewhere, with nothing pointing at the library or the source tree.
cmake --install "$build" --prefix "$venv" --component runtime >"$scratch/install-venv.log" 2>&1 ||
  fail "cmake --install --component runtime into the environment"
session=$(cd "$scratch" && env -u QUOR_LIBRARY -u PYTHONPATH "$venv/bin/python" - 2>&1 <<'EOF'
import importlib.metadata
import os
import sys

import quordll

print("installed in", os.path.dirname(quordll.__file__))
print("version", importlib.metadata.version("quordll"))
print("beside it", *sorted(name for name in os.listdir(os.path.dirname(quordll.__file__)) if not name.endswith((".py", "__pycache__"))))
quordll.sim_attach(0, "mode=paced,seed=7")
quordll.connect(0, 115200, 0)
status = quordll.get_status()
quordll.set_gain(1024)
counts = quordll.get_data(0, 1024)
quordll.disconnect()
print("loaded", *sorted({line.split()[-1] for line in open("/proc/self/maps") if "libquor" in line}))
print("channels", status.channels, "counts", len(counts))
EOF
)
expect_in "the package is installed in the environment" "$session" "^installed in $venv/lib/python3[.0-9]*/site-packages/quordll$"
expect_in "the package has the project's version" "$session" "^version $version$"
expect_in "the package carries the headers and its typing stub" "$session" \
  "^beside it _operations\.pyi py\.typed quordll\.h quorerrors\.h quorfunctions\.h quorsim\.h quorsimfunctions\.h$"
expect_in "the package finds the library in its prefix" "$session" "^loaded $venv/lib/libquorsim\.so\.$version$"
expect_in "the documented session runs" "$session" "^channels [0-9]+ counts 1024$"

echo "packaging: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
