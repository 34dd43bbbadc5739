#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the library and its tests for another target with Debian's cross
# compilers, GoogleTest included (from the sources libgtest-dev ships), with
# warnings as errors, and runs the whole suite:
#   i686   natively: an x86_64 kernel runs i386 programs;
#   s390x  under qemu-user (big-endian), through a binfmt_misc entry this
#          script makes for the run and removes again.
# What a target cannot give is skipped by name, with its reason.
# Usage: tests/cross.sh i686|s390x [BUILD_DIR]   (as root for s390x)
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:?usage: tests/cross.sh i686|s390x [BUILD_DIR]}
build=${2:-build/$target}
toolchain=$PWD/cmake/toolchains/$target-linux-gnu.cmake
[[ -f "$toolchain" ]] || { echo "FAIL: no toolchain file for '$target'" >&2; exit 1; }
for tool in "$target-linux-gnu-gcc" "$target-linux-gnu-g++" cmake ctest; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool not found" >&2; exit 1; }
done
[[ -d /usr/src/googletest ]] || { echo "FAIL: no /usr/src/googletest (libgtest-dev)" >&2; exit 1; }

echo "-- GoogleTest for $target"
cmake -S /usr/src/googletest -B "$build/gtest" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$PWD/$build/gtest/prefix" -DBUILD_GMOCK=OFF \
  >/dev/null
cmake --build "$build/gtest" >/dev/null
cmake --install "$build/gtest" >/dev/null

binfmt=/proc/sys/fs/binfmt_misc
entry=""
mounted=0
cleanup() {
  if [[ -n "$entry" && -e "$binfmt/$entry" ]]; then echo -1 >"$binfmt/$entry"; fi
  if ((mounted == 1)); then umount "$binfmt"; fi
}
trap cleanup EXIT

unavailable=""
if [[ $target == s390x ]]; then
  command -v qemu-s390x >/dev/null || { echo "FAIL: qemu-s390x not found (qemu-user)" >&2; exit 1; }
  export QEMU_LD_PREFIX=/usr/s390x-linux-gnu
  # The tests start helper programs, which need the kernel to hand s390x
  # programs to qemu. Without the credentials flag, which would run qemu
  # with a set-user-ID program's privileges, those programs run unprivileged.
  if [[ ! -e "$binfmt/register" ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt"
    mounted=1
  fi
  # An enabled entry of the machine's own for qemu-s390x is used as it is.
  if ! grep -ls '^interpreter .*qemu-s390x' "$binfmt"/* 2>/dev/null | xargs -r grep -lqs '^enabled'; then
    entry=vornutil-s390x
    printf '%s' ":$entry:M::\\x7fELF\\x02\\x02\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x16:\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xfe\\xff\\xff:$(command -v qemu-s390x):PF" >"$binfmt/register"
  fi
  unavailable=setuid,rlimit-as
  echo "-- skipped under qemu-user: set-user-ID and set-group-ID programs (binfmt_misc without"
  echo "   the credentials flag), RLIMIT_AS (qemu does not enforce it), the system-call check"
  echo "   (strace would see qemu's own calls)"
fi

echo "-- vornutil for $target"
cmake -S . -B "$build/vornutil" -G Ninja --fresh -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNUTIL_WERROR=ON \
  -DGTest_DIR="$PWD/$build/gtest/prefix/lib/cmake/GTest"
cmake --build "$build/vornutil"
VORNUTIL_TEST_UNAVAILABLE=$unavailable ctest --test-dir "$build/vornutil" --output-on-failure \
  -j "$(nproc)" --no-tests=error
