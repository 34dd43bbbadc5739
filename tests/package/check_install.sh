#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs a built vornutil into temporary prefixes and builds consumers
# against it: through pkg-config, find_package (shared and static) and
# add_subdirectory. Usage: check_install.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
here="$src/tests/package"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vornutil-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export VORN_PIDFILE_DIR="$tmp/run/"
mkdir -p "$tmp/run"

fail() { echo "FAIL: $*" >&2; exit 1; }
expect_file() { [[ -e "$1" ]] || fail "missing after install: ${1#$tmp/}"; }
configure() { cmake -G Ninja -Wno-dev "$@" >"$tmp/last.log" 2>&1 || { cat "$tmp/last.log"; fail "configure $*"; }; }
build() { cmake --build "$1" >"$tmp/last.log" 2>&1 || { cat "$tmp/last.log"; fail "build $1"; }; }
pc_consumer() { # PREFIX_PKGCONFIG_DIR OUT
  local flags
  flags=$(PKG_CONFIG_PATH="$1" pkg-config --cflags --libs vornutil)
  cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/consumer.c" -o "$2" $flags \
    -Wl,-rpath,"$(PKG_CONFIG_PATH="$1" pkg-config --variable=libdir vornutil)"
  "$2"
}

echo "-- shared library, installed to a temporary prefix"
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
libdir=$(dirname "$(find "$tmp/prefix" -name 'libvornutil.so.0' | head -1)")
[[ -n "$libdir" && -L "$libdir/libvornutil.so.0" && -L "$libdir/libvornutil.so" ]] ||
  fail "libvornutil.so.0 and its links"
[[ "$(readlink "$libdir/libvornutil.so")" == libvornutil.so.0 ]] || fail "libvornutil.so link"
for f in include/vornutil.h include/vornutil.hpp share/man/man3/ov_pidfile.3 \
  share/man/man3/ov_pid_file_write.3 share/man/man3/ov_pid_file_delete.3 share/man/man3/issuid.3; do
  expect_file "$tmp/prefix/$f"
done
for f in pkgconfig/vornutil.pc cmake/vornutil/vornutilConfig.cmake \
  cmake/vornutil/vornutilConfigVersion.cmake cmake/vornutil/vornutilTargets.cmake; do
  expect_file "$libdir/$f"
done

echo "-- C99 consumer through pkg-config"
pc_consumer "$libdir/pkgconfig" "$tmp/pc_consumer"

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
build "$tmp/subdir"
"$tmp/subdir/c_consumer"

echo "-- DESTDIR honoured"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR="$tmp/dest" cmake --install "$build" >/dev/null
expect_file "$tmp/dest$prefix/include/vornutil.h"

echo "-- static library"
configure -S "$src" -B "$tmp/static" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX="$tmp/static-prefix"
build "$tmp/static"
cmake --install "$tmp/static" >/dev/null
[[ -z "$(find "$tmp/static-prefix" -name 'libvornutil.so*')" ]] || fail "shared library in a static install"
expect_file "$(find "$tmp/static-prefix" -name libvornutil.a | head -1)"
configure -S "$here/consumer" -B "$tmp/static-consumer" -DCMAKE_PREFIX_PATH="$tmp/static-prefix"
build "$tmp/static-consumer"
"$tmp/static-consumer/c_consumer"
"$tmp/static-consumer/cxx_consumer"

echo "-- absolute install folders"
configure -S "$src" -B "$tmp/abs" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$tmp/abs-prefix" \
  -DCMAKE_INSTALL_LIBDIR="$tmp/abs-lib" -DCMAKE_INSTALL_INCLUDEDIR="$tmp/abs-include"
build "$tmp/abs"
cmake --install "$tmp/abs" >/dev/null
[[ "$(PKG_CONFIG_PATH="$tmp/abs-lib/pkgconfig" pkg-config --variable=libdir vornutil)" == "$tmp/abs-lib" ]] ||
  fail "pkg-config libdir with an absolute CMAKE_INSTALL_LIBDIR"
pc_consumer "$tmp/abs-lib/pkgconfig" "$tmp/abs_consumer"
configure -S "$here/consumer" -B "$tmp/abs-consumer" -DCMAKE_PREFIX_PATH="$tmp/abs-lib/cmake"
build "$tmp/abs-consumer"
"$tmp/abs-consumer/c_consumer"

echo "all install checks passed"
