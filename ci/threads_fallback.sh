#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The configuration of a C library whose pthread_atfork() lives in the threads
# library (glibc before 2.28), forced on this machine: a static library,
# installed, must serve a consumer linked through pkg-config --static and one
# through find_package(vornutil).
# Usage: ci/threads_fallback.sh [BUILD_DIR]   (default: build/threads-fallback)
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in cmake cc pkg-config; do
  command -v "$tool" >/dev/null || fail "$tool not found"
done
build=${1:-build/threads-fallback}
rm -rf "$build"
prefix=$PWD/$build/prefix
cmake -S . -B "$build/lib" -G Ninja -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF \
  -DVORNUTIL_BUILD_EXAMPLES=OFF -DVORNUTIL_PTHREAD_ATFORK_IN_LIBC=0 -DVORNUTIL_WERROR=ON \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build "$build/lib" >/dev/null
cmake --install "$build/lib" >/dev/null
pc=$(find "$prefix" -name vornutil.pc | head -1)
[[ -n "$pc" ]] || fail "no vornutil.pc installed"
libs=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --static --libs vornutil)
# The threads library as the compiler wants it: -pthread or -lpthread where
# it is one of its own, nothing where the C library holds it (as here).
[[ "$libs" != *Threads::* ]] || fail "pkg-config --static gives a CMake target name: $libs"
read -ra flags <<<"$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --static --cflags --libs vornutil)"
cc -std=c99 -Wall -Wextra -Werror tests/package/consumer.c -o "$build/pc_consumer" "${flags[@]}"
"$build/pc_consumer"
cmake -S tests/package/consumer -B "$build/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  >"$build/consumer.log" 2>&1 || { cat "$build/consumer.log"; fail "find_package(vornutil)"; }
cmake --build "$build/consumer" >"$build/consumer.log" 2>&1 ||
  { cat "$build/consumer.log"; fail "the find_package consumer did not build"; }
"$build/consumer/c_consumer"
"$build/consumer/cxx_consumer"
echo "threads fallback: pkg-config --static gives '$libs'; find_package finds Threads; both consumers ran"
