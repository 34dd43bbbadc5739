#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the library and its tests for another Debian architecture with its
# cross compilers (g++-TRIPLET), GoogleTest included (from the sources
# libgtest-dev ships), with warnings as errors, and runs the whole suite:
# natively where this machine's kernel runs the results (i686 on x86_64),
# elsewhere under qemu-user, through a binfmt_misc entry this script makes
# for the run, from the target's own ELF header, and removes again.
# What a target cannot give is skipped by name, with its reason.
# Usage: ci/cross.sh TRIPLET|i686|s390x [BUILD_DIR]   (as root under qemu)
#   e.g. arm-linux-gnueabihf, powerpc64le-linux-gnu, aarch64-linux-gnu,
#        riscv64-linux-gnu, mips64el-linux-gnuabi64
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: ci/cross.sh TRIPLET|i686|s390x [BUILD_DIR]"
target=${1:?$usage}
case "$target" in
  *-*) triplet=$target ;;
  *) triplet=$target-linux-gnu ;;
esac
arch=${triplet%%-*}
build=${2:-build/$arch}
toolchain=$PWD/cmake/toolchains/debian-cross.cmake
for tool in "$triplet-gcc" "$triplet-g++" cmake ctest od; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool not found (Debian: g++-$triplet)" >&2; exit 1; }
done
[[ -d /usr/src/googletest ]] || { echo "FAIL: no /usr/src/googletest (libgtest-dev)" >&2; exit 1; }
mkdir -p "$build"

# The first 20 bytes of a program built for the target: its ELF identity,
# type and machine, from which the emulation entry is made.
printf 'int main(void) { return 0; }\n' >"$build/probe.c"
"$triplet-gcc" "$build/probe.c" -o "$build/probe"
read -ra header < <(od -An -v -tx1 -w20 -N20 "$build/probe")
((${#header[@]} == 20)) || { echo "FAIL: cannot read the ELF header of a $triplet program" >&2; exit 1; }
machine=$((16#${header[18]} + 256 * 16#${header[19]}))
[[ ${header[5]} == 02 ]] && machine=$((256 * 16#${header[18]} + 16#${header[19]}))
host_machine=$(od -An -v -tx1 -j18 -N2 /proc/self/exe | tr -d ' \n')
# x86_64 (62) runs i386 (3) programs itself.
native=0
if [[ $host_machine == 3e00 && ($machine == 62 || $machine == 3) ]]; then native=1; fi

echo "-- GoogleTest for $triplet"
cmake -S /usr/src/googletest -B "$build/gtest" -G Ninja --fresh -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DVORNUTIL_CROSS_TRIPLET="$triplet" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$PWD/$build/gtest/prefix" -DBUILD_GMOCK=OFF >/dev/null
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
emulator=""
if ((native == 0)); then
  case "$arch" in
    arm*) qemu=arm ;;
    powerpc64le) qemu=ppc64le ;;
    powerpc64) qemu=ppc64 ;;
    powerpc) qemu=ppc ;;
    *) qemu=$arch ;;
  esac
  emulator=$(command -v "qemu-$qemu") || { echo "FAIL: qemu-$qemu not found (qemu-user)" >&2; exit 1; }
  export QEMU_LD_PREFIX=/usr/$triplet
  # The tests start helper programs, which need the kernel to hand the
  # target's programs to qemu. Without the credentials flag, which would run
  # qemu with a set-user-ID program's privileges, those programs run
  # unprivileged.
  if [[ ! -e "$binfmt/register" ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt"
    mounted=1
  fi
  # An enabled entry of the machine's own for this qemu is used as it is.
  if ! grep -ls "^interpreter .*qemu-$qemu\$" "$binfmt"/* 2>/dev/null | xargs -r grep -lqs '^enabled'; then
    # The identity exactly but for the OS ABI byte; an executable or a
    # shared object (position-independent executables are the latter); the
    # machine exactly. e_type is two bytes in the target's byte order.
    magic="" mask=""
    for i in "${!header[@]}"; do
      byte=${header[$i]} m=ff
      ((i == 7)) && m=00
      if ((i == 16 || i == 17)); then
        if [[ ${header[5]} == 01 ]]; then
          ((i == 16)) && byte=02 m=fe
          ((i == 17)) && byte=00
        else
          ((i == 16)) && byte=00
          ((i == 17)) && byte=02 m=fe
        fi
      fi
      magic+="\\x$byte" mask+="\\x$m"
    done
    entry=vornutil-$qemu
    printf '%s' ":$entry:M::$magic:$mask:$emulator:PF" >"$binfmt/register"
  fi
  "$build/probe" || { echo "FAIL: a $triplet program does not run under $emulator" >&2; exit 1; }
  unavailable=setuid,rlimit-as,status
  echo "-- skipped under qemu-user: set-user-ID and set-group-ID programs (binfmt_misc without"
  echo "   the credentials flag), RLIMIT_AS (qemu does not enforce it), the system-call check"
  echo "   (strace would see qemu's own calls), the status check's tests (qemu's processes,"
  echo "   pidfds and seccomp filters are not as the kernel gives them)"
fi

echo "-- vornutil for $triplet"
cmake -S . -B "$build/vornutil" -G Ninja --fresh -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DVORNUTIL_CROSS_TRIPLET="$triplet" -DVORNUTIL_CROSS_EMULATOR="$emulator" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORNUTIL_WERROR=ON \
  -DGTest_DIR="$PWD/$build/gtest/prefix/lib/cmake/GTest"
cmake --build "$build/vornutil"
VORNUTIL_TEST_UNAVAILABLE=$unavailable ctest --test-dir "$build/vornutil" --output-on-failure \
  -j "$(nproc)" --no-tests=error
