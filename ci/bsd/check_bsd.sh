#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the library the way a BSD would, against the stand-in <util.h> and
# libutil in this directory (so that pidfile() is found and used), with
# warnings as errors, then checks what it exports and imports, and that
# every ov_pidfile() call of the registering process hands its name,
# exactly as given, to pidfile() before anything else, while a forked
# worker's calls do nothing at all. It builds it twice: linked as FreeBSD's
# and NetBSD's shared libraries are, the C library among what they need,
# and as OpenBSD's (openbsd_cc.sh), which leave it for the loader to bind;
# the library check must take the second as OpenBSD's, and only as
# OpenBSD's.
# Usage: check_bsd.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
(($# == 2)) || { echo "usage: check_bsd.sh SOURCE_DIR BUILD_DIR" >&2; exit 2; }
src=$(cd "$1" && pwd)
build=$2
here="$src/ci/bsd"
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in cc nm readelf cmake; do
  command -v "$tool" >/dev/null || fail "$tool not found"
done
mkdir -p "$build/fake"
build=$(cd "$build" && pwd)

# The stand-in libutil, as the library will find it.
cc -shared -fPIC -Wall -Wextra -Werror -I"$here" -Wl,-soname,libutil.so.7 \
  -o "$build/fake/libutil.so.7" "$here/fake_libutil.c"
ln -sf libutil.so.7 "$build/fake/libutil.so"

# Builds the library in BUILD/NAME with the C compiler CC, checks it as a
# library of SYSTEM, and runs the calls against it.
build_and_run() { # NAME CC SYSTEM
  local lib_dir="$build/$1" lib out parent child held log run expected
  cmake -S "$src" -B "$lib_dir" -G Ninja --fresh -DBUILD_TESTING=OFF -DVORNUTIL_BUILD_EXAMPLES=OFF \
    -DVORNUTIL_INSTALL=OFF -DVORNUTIL_WERROR=ON -DCMAKE_C_COMPILER="$2" -DCMAKE_C_FLAGS="-I$here" \
    -DCMAKE_CXX_FLAGS="-I$here" -DCMAKE_LIBRARY_PATH="$build/fake" >/dev/null
  grep -q '^#define VORNUTIL_HAVE_PIDFILE 1$' "$lib_dir/lib/config.h" ||
    fail "configuring did not find the stand-in pidfile(): $(grep PIDFILE "$lib_dir/lib/config.h")"
  cmake --build "$lib_dir"
  lib="$lib_dir/libvornutil.so"

  # The exports, their version node and NEEDED are check_library.sh's to see.
  nm -D --undefined-only "$lib" | grep -qw pidfile || fail "the library does not import pidfile"
  TARGET_SYSTEM=$3 bash "$src/tests/check_library.sh" "$lib" "$lib_dir"/CMakeFiles/vornutil.dir/lib/*.o

  cc -std=c99 -Wall -Wextra -Werror -I"$src/include" "$here/pidfile_calls.c" -o "$lib_dir/pidfile_calls" \
    -L"$lib_dir" -lvornutil -Wl,-rpath,"$lib_dir:$build/fake"
  run="$lib_dir/run"
  rm -rf "$run"
  mkdir -p "$run/good" "$run/platform"
  log="$run/log"
  out=$(FAKE_PIDFILE_LOG="$log" FAKE_PIDFILE_DIR="$run/platform" FAKE_PIDFILE_WATCH="$run/good/svc.pid" \
    "$lib_dir/pidfile_calls" "$run/good/" "$run/missing/" "$run/platform/svc.pid")
  read -r _ parent _ child _ held <<<"$out"
  [[ -n "$parent" && -n "$child" ]] || fail "pidfile_calls printed '$out'"
  # Each call of the registering process first: the library's file is not yet
  # written when pidfile() gets "svc". The worker calls nothing.
  expected="$parent NULL there=0
$parent svc there=0
$parent again there=1"
  [[ "$(cat "$log")" == "$expected" ]] ||
    fail "pidfile() was handed, in order:"$'\n'"$(cat "$log")"$'\n'"not:"$'\n'"$expected"
  [[ "$held" == "$parent" ]] ||
    fail "after the worker's exit the platform's file held '$held', not the daemon's ID $parent"
  [[ ! -e "$run/good/svc.pid" ]] || fail "the registered file was left after the normal exit"
}

build_and_run lib cc FreeBSD
build_and_run openbsd "$here/openbsd_cc.sh" OpenBSD
# Linked as OpenBSD's driver links: no C library in NEEDED, which the check
# takes from OpenBSD alone.
needed=$(readelf -d "$build/openbsd/libvornutil.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[[ "$needed" != *libc.* ]] || fail "linked as on OpenBSD, NEEDED still lists the C library: $needed"
if out=$(TARGET_SYSTEM=FreeBSD bash "$src/tests/check_library.sh" "$build/openbsd/libvornutil.so" \
  "$build"/openbsd/CMakeFiles/vornutil.dir/lib/*.o 2>&1); then
  fail "the library check took a library without the C library in NEEDED as FreeBSD's"
fi
[[ "$out" == *"NEEDED does not list the C library"* ]] ||
  fail "as FreeBSD's, the library check refused the OpenBSD build for another reason: $out"
echo "BSD branch: pidfile() imported and handed each name as given, first: NULL, svc, again;" \
  "a forked worker calls nothing and leaves the platform's file; linked as on OpenBSD, NEEDED" \
  "is '${needed% }' and the check takes it there alone"
