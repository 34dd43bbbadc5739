#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Compiles a user of the public header in every C standard from C89 to C2x and
# every C++ standard from C++98 on, and one of the C++ header from C++11 on,
# with warnings as errors.
# Usage: check_header.sh CC CXX INCLUDE_DIR
set -euo pipefail
[[ $# == 3 ]] || { echo "usage: check_header.sh CC CXX INCLUDE_DIR" >&2; exit 2; }
cc=$1 cxx=$2 include=$3
[[ -f "$include/vornutil.h" ]] || { echo "FAIL: no vornutil.h in '$include'" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vornutil-header.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/user.c" <<'SRC'
#include <vornutil.h>
#include <stdlib.h>

int main(void)
{
    char *path = ov_pid_file_write("user");
    ov_pid_file_delete(&path);
    ov_pidfile(NULL);
    return issuid() + VORNUTIL_VERSION_MAJOR;
}
SRC
cp "$tmp/user.c" "$tmp/user.cpp"

# Compiled to an object, not only checked: some compiler drivers (zig cc)
# do nothing else.
flags=(-Wall -Wextra -pedantic -Werror -c -I"$include")
for std in c89 c99 c11 c17 c2x; do
  "$cc" -std="$std" "${flags[@]}" "$tmp/user.c" -o "$tmp/user.o"
done
for std in c++98 c++03 c++11 c++14 c++17 c++20; do
  "$cxx" -std="$std" "${flags[@]}" "$tmp/user.cpp" -o "$tmp/user.o"
done
# The C++ owner, from the oldest standard it claims.
cat >"$tmp/owner.cpp" <<'SRC'
#include <vornutil.hpp>

int main()
{
    vornutil::pid_file owner = vornutil::pid_file::write("user");
    vornutil::pid_file moved(static_cast<vornutil::pid_file &&>(owner));
    return moved ? 0 : 1;
}
SRC
for std in c++11 c++14 c++17 c++20; do
  "$cxx" -std="$std" "${flags[@]}" "$tmp/owner.cpp" -o "$tmp/owner.o"
done
# Before C++11 the header gives one error, saying what it needs, and
# nothing of its own beyond it (the user's code fails as it will).
for std in c++98 c++03; do
  ! out=$("$cxx" -std="$std" "${flags[@]}" "$tmp/owner.cpp" -o "$tmp/owner.o" 2>&1) ||
    { echo "FAIL: vornutil.hpp compiled as $std" >&2; exit 1; }
  errors=$(grep -cE 'vornutil\.hpp:[0-9]+:([0-9]+:)? (fatal )?error' <<<"$out" || true)
  if [[ "$out" != *"needs C++11 or later"* ]] || ((errors != 1)); then
    echo "$out" >&2
    echo "FAIL: vornutil.hpp as $std: not one error saying C++11 is needed" >&2
    exit 1
  fi
done
echo "vornutil.h compiles as C89, C99, C11, C17, C2x, C++98, C++03, C++11, C++14, C++17, C++20;" \
  "vornutil.hpp as C++11, C++14, C++17, C++20, and stops with one error before"
