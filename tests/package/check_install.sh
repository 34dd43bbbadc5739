#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs a built vornutil into temporary prefixes and builds consumers
# against it: through pkg-config, find_package (shared and static),
# add_subdirectory and, with --meson, Meson's dependency(). The examples in
# README.md and in the manual pages are taken from those files, built
# against the install and run (a controller against the daemon it
# controls), so that they cannot drift.
# Usage: check_install.sh SOURCE_DIR BUILD_DIR [--meson]
set -euo pipefail
(($# >= 2)) || { echo "usage: check_install.sh SOURCE_DIR BUILD_DIR [--meson]" >&2; exit 2; }
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
meson=0
[[ "${3:-}" == --meson ]] && meson=1
here="$src/tests/package"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vornutil-install.XXXXXX")
# Ends, on every way out, what is left of the example programs this script
# built and started: processes that carry its token and run a program from
# its temporary directory.
stop_examples() {
  local proc pid exe
  for proc in /proc/[0-9]*; do
    pid=${proc#/proc/}
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    if [[ $exe == "$tmp"/* ]] && ours "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
}
trap 'stop_examples; rm -rf "$tmp"' EXIT
# A token in the environment of every program this script starts, by which
# it knows its own processes: a PID file holds just a number.
token="VORNUTIL_INSTALL_TEST=$$.$RANDOM"
export "${token?}"
export VORN_PIDFILE_DIR="$tmp/run/"
mkdir -p "$tmp/run"

fail() { echo "FAIL: $*" >&2; exit 1; }
# The compilers the library was built with, when the test is given them (a
# cross build's), for every consumer: CMake and Meson read CC and CXX too.
export CC=${CC:-cc} CXX=${CXX:-c++}
for tool in cmake "$CC" "$CXX" pkg-config; do
  command -v "$tool" >/dev/null || fail "$tool not found"
done
((meson == 0)) || command -v meson >/dev/null || fail "meson not found"
expect_file() { [[ -e "$1" ]] || fail "missing after install: ${1#"$tmp"/}"; }
configure() { cmake -G Ninja -Wno-dev "$@" >"$tmp/last.log" 2>&1 || { cat "$tmp/last.log"; fail "configure $*"; }; }
build() { cmake --build "$1" >"$tmp/last.log" 2>&1 || { cat "$tmp/last.log"; fail "build $1"; }; }
# The compiler and linker flags pkg-config gives for PKG_CONFIG_DIR, with an
# rpath to the library, as words in the array pc_flags.
pc_flags() { # PKG_CONFIG_DIR
  local out libdir
  out=$(PKG_CONFIG_PATH="$1" pkg-config --cflags --libs vornutil)
  libdir=$(PKG_CONFIG_PATH="$1" pkg-config --variable=libdir vornutil)
  read -ra pc_flags <<<"$out"
  pc_flags+=("-Wl,-rpath,$libdir")
}
pc_consumer() { # PKG_CONFIG_DIR OUT
  pc_flags "$1"
  "$CC" -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/consumer.c" -o "$2" "${pc_flags[@]}"
  "$2"
}

# Runs a controller example against the daemon example it controls, NAME:
# the daemon started, the controller's status says it runs as the PID its
# file holds; its stop ends it, and the file goes; its status then says it
# does not run, with status 3.
run_controller_example() { # CONTROLLER DAEMON NAME
  local file="$VORN_PIDFILE_DIR$3.pid" pid out rc=0
  "$2" || fail "$(basename "$2") failed to start"
  for _ in $(seq 200); do
    [[ -s "$file" ]] && break
    sleep 0.05
  done
  pid=$(cat "$file")
  ours "$pid" || fail "$(basename "$2")'s PID file names '$pid', which is no process started here"
  out=$("$1" status) || fail "$(basename "$1") status failed while $3 runs: '$out'"
  [[ "$out" == *"running as PID $pid"* ]] || fail "$(basename "$1") status said '$out'"
  out=$("$1" stop) || fail "$(basename "$1") stop failed: '$out'"
  # The file goes before the process does.
  [[ ! -e "$file" ]] || fail "$3 left its PID file after $(basename "$1") stop"
  for _ in $(seq 200); do
    ours "$pid" || break
    sleep 0.05
  done
  ! ours "$pid" || fail "$3 still runs after $(basename "$1") stop"
  out=$("$1" status) || rc=$?
  if ((rc != 3)) || [[ "$out" != *"not running"* ]]; then
    fail "$(basename "$1") status said '$out' with status $rc once $3 had stopped"
  fi
}

# Writes each fenced block of language LANG in a Markdown file to
# OUT_PREFIX.N.EXT, and prints the files' names.
markdown_blocks() { # FILE LANG EXT OUT_PREFIX
  awk -v lang="$2" -v ext="$3" -v out="$4" '
    $0 == "```" lang { n++; file = out "." n "." ext; print file; inblock = 1; printf "" > file; next }
    inblock && /^```/ { inblock = 0; close(file); next }
    inblock { print > file }
  ' "$1"
}
# Likewise for the literal displays in a manual page's EXAMPLES, with the
# roff escapes for a backslash undone.
manpage_examples() { # PAGE OUT_PREFIX
  awk -v out="$2" '
    /^\.Sh / { examples = ($2 == "EXAMPLES") }
    examples && /^\.Bd -literal/ { n++; file = out "." n ".c"; print file; inblock = 1; printf "" > file; next }
    inblock && /^\.Ed/ { inblock = 0; close(file); next }
    inblock { gsub(/\\e/, "\\"); gsub(/\\&/, ""); print > file }
  ' "$1"
}
# Whether process PID is one this script started: it carries the token.
ours() { # PID
  [[ "$1" =~ ^[1-9][0-9]*$ ]] && tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -qxF "$token"
}
# Runs an example that becomes a daemon: its PID file, named after the
# program or NAME, must appear holding its PID, and SIGTERM must end it and
# remove the file. Only the process the file names, checked to be the one
# started here, is signalled.
run_daemon_example() { # PROGRAM [NAME]
  local file pid
  file="$VORN_PIDFILE_DIR${2:-$(basename "$1")}.pid"
  "$1" || fail "$(basename "$1") failed to start"
  for _ in $(seq 200); do
    [[ -s "$file" ]] && break
    sleep 0.05
  done
  [[ -s "$file" ]] || fail "$(basename "$1") wrote no PID file"
  pid=$(cat "$file")
  ours "$pid" || fail "$(basename "$1")'s PID file names '$pid', which is no process started here"
  if [[ -n "${2:-}" ]]; then
    local second
    ! second=$("$1" 2>&1) || fail "$(basename "$1") started a second instance"
    [[ "$second" == *"already running as PID $pid"* ]] ||
      fail "$(basename "$1")'s second start said '$second'"
  fi
  kill -TERM "$pid"
  for _ in $(seq 200); do
    ours "$pid" || break
    sleep 0.05
  done
  ! ours "$pid" || fail "$(basename "$1") ignored SIGTERM"
  [[ ! -e "$file" ]] || fail "$(basename "$1") left its PID file after SIGTERM"
}

echo "-- shared library, installed to a temporary prefix"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
libdir=$(dirname "$(find "$tmp/prefix" -name 'libvornutil.so.0' | head -1)")
[[ -n "$libdir" && -L "$libdir/libvornutil.so.0" && -L "$libdir/libvornutil.so" ]] ||
  fail "libvornutil.so.0 and its links"
[[ "$(readlink "$libdir/libvornutil.so")" == libvornutil.so.0 ]] || fail "libvornutil.so link"
for f in include/vornutil.h include/vornutil.hpp share/man/man3/ov_pidfile.3 share/man/man3/issuid.3 \
  share/doc/vornutil/LICENSE share/doc/vornutil/CHANGELOG.md; do
  expect_file "$tmp/prefix/$f"
done
for link in ov_pid_file_write ov_pid_file_delete; do
  [[ "$(readlink "$tmp/prefix/share/man/man3/$link.3")" == ov_pidfile.3 ]] ||
    fail "$link.3 is not a link to ov_pidfile.3"
done
for link in ov_pidfh_write ov_pidfh_close ov_pidfh_remove ov_pidfh_fileno ov_pidfh_open_path \
  ov_pidfh_path; do
  [[ "$(readlink "$tmp/prefix/share/man/man3/$link.3")" == ov_pidfh_open.3 ]] ||
    fail "$link.3 is not a link to ov_pidfh_open.3"
done
[[ "$(readlink "$tmp/prefix/share/man/man3/ov_pidfile_signal_path.3")" == ov_pidfile_signal.3 ]] ||
  fail "ov_pidfile_signal_path.3 is not a link to ov_pidfile_signal.3"
for f in pkgconfig/vornutil.pc cmake/vornutil/vornutilConfig.cmake \
  cmake/vornutil/vornutilConfigVersion.cmake cmake/vornutil/vornutilTargets.cmake; do
  expect_file "$libdir/$f"
done

echo "-- C99 consumer through pkg-config"
pc_consumer "$libdir/pkgconfig" "$tmp/pc_consumer"

echo "-- the examples of README.md and of the manual pages, built and run"
pc_flags "$libdir/pkgconfig"
examples=()
while IFS= read -r f; do examples+=("$f"); done < <(
  markdown_blocks "$src/README.md" c c "$tmp/readme"
  markdown_blocks "$src/README.md" cpp cpp "$tmp/readme"
  for page in "$src"/man/*.3; do
    [[ -L "$page" ]] || manpage_examples "$page" "$tmp/$(basename "$page" .3)"
  done
)
((${#examples[@]} >= 5)) || fail "found only ${#examples[@]} examples: ${examples[*]}"
# The daemons by the name of their files, and the controllers with theirs.
declare -A daemons=()
controllers=()
for f in "${examples[@]}"; do
  exe=$(basename "${f%.*}")
  exe="$tmp/${exe//./_}"
  case "$f" in
  *.cpp) "$CXX" -std=c++17 -Wall -Wextra -Werror "$f" -o "$exe" "${pc_flags[@]}" ;;
  *) "$CC" -Wall -Wextra -Werror "$f" -o "$exe" "${pc_flags[@]}" ;;
  esac
  if grep -q 'ov_pidfile_signal(' "$f"; then
    # Run once its daemon is built.
    name=$(sed -n 's/.*ov_pidfile_signal("\([^"]*\)".*/\1/p' "$f" | head -1)
    [[ -n "$name" ]] || fail "${f#"$tmp"/} names no daemon"
    controllers+=("$name" "$exe" "$f")
    echo "   ${f#"$tmp"/}: built"
    continue
  elif grep -q 'daemon(' "$f"; then
    # A handle names its file itself; a second start must then be refused.
    name=$(sed -n 's/.*ov_pidfh_open("\([^"]*\)".*/\1/p' "$f" | head -1)
    run_daemon_example "$exe" "$name"
    [[ -z "$name" ]] || daemons[$name]=$exe
  else
    "$exe" >/dev/null
  fi
  echo "   ${f#"$tmp"/}: built and ran"
done
# A controller of no daemon example runs alone, and must succeed with
# nothing running.
for ((i = 0; i < ${#controllers[@]}; i += 3)); do
  name=${controllers[i]}
  if [[ -z "${daemons[$name]:-}" ]]; then
    "${controllers[i + 1]}" >/dev/null
    echo "   ${controllers[i + 2]#"$tmp"/}: ran, with no $name running"
    continue
  fi
  run_controller_example "${controllers[i + 1]}" "${daemons[$name]}" "$name"
  echo "   ${controllers[i + 2]#"$tmp"/}: status, stop and status again of ${daemons[$name]#"$tmp"/}"
done

echo "-- C and C++ consumers through find_package"
configure -S "$here/consumer" -B "$tmp/consumer" -DCMAKE_PREFIX_PATH="$tmp/prefix"
build "$tmp/consumer"
"$tmp/consumer/c_consumer"
"$tmp/consumer/cxx_consumer"

echo "-- consumer through the build tree's export"
configure -S "$here/consumer" -B "$tmp/consumer-build-tree" -Dvornutil_DIR="$build"
build "$tmp/consumer-build-tree"
"$tmp/consumer-build-tree/c_consumer"

echo "-- consumer through add_subdirectory"
configure -S "$here/subdir" -B "$tmp/subdir" -DVORNUTIL_SOURCE_DIR="$src"
# The parent's cache and choices stay its own: no BUILD_SHARED_LIBS or
# BUILD_TESTING made for it, its build type left unset.
cache="$tmp/subdir/CMakeCache.txt"
for var in BUILD_SHARED_LIBS BUILD_TESTING; do
  ! grep -q "^$var:" "$cache" || fail "add_subdirectory(vornutil) put $var in the parent's cache"
done
grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$cache" ||
  fail "add_subdirectory(vornutil) chose the parent's build type: $(grep '^CMAKE_BUILD_TYPE:' "$cache")"
build "$tmp/subdir"
"$tmp/subdir/c_consumer"

if ((meson == 1)); then
  echo "-- consumer through Meson's dependency('vornutil')"
  PKG_CONFIG_PATH="$libdir/pkgconfig" meson setup "$tmp/meson" "$here/meson" >"$tmp/last.log" 2>&1 ||
    { cat "$tmp/last.log"; fail "meson setup"; }
  meson compile -C "$tmp/meson" >"$tmp/last.log" 2>&1 || { cat "$tmp/last.log"; fail "meson compile"; }
  LD_LIBRARY_PATH="$libdir" "$tmp/meson/c_consumer"
fi

echo "-- DESTDIR honoured"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[[ -n "$prefix" ]] || fail "no CMAKE_INSTALL_PREFIX in $build/CMakeCache.txt"
DESTDIR="$tmp/dest" cmake --install "$build" >/dev/null
expect_file "$tmp/dest$prefix/include/vornutil.h"

echo "-- static library"
configure -S "$src" -B "$tmp/static" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
  -DVORNUTIL_BUILD_EXAMPLES=OFF -DCMAKE_INSTALL_PREFIX="$tmp/static-prefix"
build "$tmp/static"
cmake --install "$tmp/static" >/dev/null
[[ -z "$(find "$tmp/static-prefix" -name 'libvornutil.so*')" ]] || fail "shared library in a static install"
expect_file "$(find "$tmp/static-prefix" -name libvornutil.a | head -1)"
configure -S "$here/consumer" -B "$tmp/static-consumer" -DCMAKE_PREFIX_PATH="$tmp/static-prefix"
build "$tmp/static-consumer"
"$tmp/static-consumer/c_consumer"
"$tmp/static-consumer/cxx_consumer"

echo "-- absolute install directories"
configure -S "$src" -B "$tmp/abs" -DBUILD_TESTING=OFF -DVORNUTIL_BUILD_EXAMPLES=OFF \
  -DCMAKE_INSTALL_PREFIX="$tmp/abs-prefix" -DCMAKE_INSTALL_LIBDIR="$tmp/abs-lib" \
  -DCMAKE_INSTALL_INCLUDEDIR="$tmp/abs-include"
build "$tmp/abs"
cmake --install "$tmp/abs" >/dev/null
[[ "$(PKG_CONFIG_PATH="$tmp/abs-lib/pkgconfig" pkg-config --variable=libdir vornutil)" == "$tmp/abs-lib" ]] ||
  fail "pkg-config libdir with an absolute CMAKE_INSTALL_LIBDIR"
pc_consumer "$tmp/abs-lib/pkgconfig" "$tmp/abs_consumer"
configure -S "$here/consumer" -B "$tmp/abs-consumer" -DCMAKE_PREFIX_PATH="$tmp/abs-lib/cmake"
build "$tmp/abs-consumer"
"$tmp/abs-consumer/c_consumer"

echo "-- uninstall: every file the install wrote, and no directory that was there before"
# A prefix whose include/, lib/ and share/man/ were there before, as the
# system's are.
pre="$tmp/existing"
mkdir -p "$pre/include" "$pre/lib" "$pre/share/man"
before=$(cd "$pre" && find . | sort)
configure -S "$src" -B "$tmp/uninstall" -DBUILD_TESTING=OFF -DVORNUTIL_BUILD_EXAMPLES=OFF \
  -DCMAKE_INSTALL_PREFIX="$pre"
build "$tmp/uninstall"
# A stand-in ldconfig, found first: it logs each call, and its cache names
# the library's directory only when LDCONFIG_KNOWS does.
mkdir "$tmp/bin"
cat >"$tmp/bin/ldconfig" <<'EOF'
#!/bin/sh
echo "ldconfig $*" >>"$LDCONFIG_LOG"
if [ "$1" = -p ] && [ -n "${LDCONFIG_KNOWS:-}" ]; then
  printf '\tlibvornutil.so.0 (libc6) => %s/libvornutil.so.0\n' "$LDCONFIG_KNOWS"
fi
EOF
chmod +x "$tmp/bin/ldconfig"
export LDCONFIG_LOG="$tmp/ldconfig.log"
# Installs, then runs what README.md gives to uninstall, with the stand-in
# ldconfig; every installed file must be gone and the prefix as before.
install_and_uninstall() { # [--cached: the loader's cache knows the library's directory]
  local installed f after knows=
  cmake --install "$tmp/uninstall" >/dev/null
  mapfile -t installed <"$tmp/uninstall/install_manifest.txt"
  ((${#installed[@]} > 0)) || fail "the install listed no files"
  if [[ "${1:-}" == --cached ]]; then
    knows=$(printf '%s\n' "${installed[@]}" | grep '/libvornutil\.so\.0$') ||
      fail "the install listed no libvornutil.so.0"
    knows=$(dirname "$knows")
  fi
  : >"$LDCONFIG_LOG"
  PATH="$tmp/bin:$PATH" LDCONFIG_KNOWS="$knows" cmake --build "$tmp/uninstall" --target uninstall \
    >"$tmp/last.log" 2>&1 || { cat "$tmp/last.log"; fail "uninstall"; }
  for f in "${installed[@]}"; do
    [[ ! -e "$f" && ! -L "$f" ]] || fail "uninstall left ${f#"$tmp"/}"
  done
  [[ -d "$pre" ]] || fail "uninstall removed the prefix, which was there before"
  after=$(cd "$pre" && find . | sort)
  [[ "$after" == "$before" ]] ||
    fail "after uninstall the prefix holds:"$'\n'"$after"$'\n'"not, as before:"$'\n'"$before"
  grep -qx 'ldconfig -p' "$LDCONFIG_LOG" || fail "uninstall did not ask the loader's cache"
}
install_and_uninstall
! grep -qx 'ldconfig ' "$LDCONFIG_LOG" ||
  fail "uninstall ran ldconfig for a prefix the loader's cache does not know"
install_and_uninstall --cached
if ((EUID == 0)); then
  grep -qx 'ldconfig ' "$LDCONFIG_LOG" ||
    fail "uninstall as root did not run ldconfig for a prefix the loader's cache knows"
else
  ! grep -qx 'ldconfig ' "$LDCONFIG_LOG" || fail "uninstall ran ldconfig as a plain user"
  grep -q 'run ldconfig as root' "$tmp/last.log" || fail "uninstall did not say to run ldconfig as root"
fi

echo "all install checks passed"
