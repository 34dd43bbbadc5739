#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Compares the built shared library's ABI with the baseline kept in the
# tree. Any change to an existing function fails, a changed return or
# parameter type included (abidiff's bit 4) as well as a removal (bit 8); a
# function added alone passes, and is reported. Only what the public
# header shows counts: the handle's structure is opaque to its users, and
# its fields are the library's own.
# Usage: check_abi.sh BASELINE LIBRARY
# To change the ABI on purpose, write a new baseline as CONTRIBUTING.md says.
set -euo pipefail
(($# == 2)) || { echo "usage: check_abi.sh BASELINE LIBRARY" >&2; exit 2; }
baseline=$1 lib=$2
for f in "$baseline" "$lib"; do
  [[ -f "$f" ]] || { echo "FAIL: no such file: '$f'" >&2; exit 1; }
done
command -v abidiff >/dev/null || { echo "FAIL: abidiff not found (abigail-tools)" >&2; exit 1; }

headers=$(cd "$(dirname "$0")/../include" && pwd)
[[ -f "$headers/vornutil.h" ]] || { echo "FAIL: no public header in '$headers'" >&2; exit 1; }
public=(--hd1 "$headers" --hd2 "$headers")
status=0
report=$(abidiff --no-added-syms "${public[@]}" "$baseline" "$lib" 2>&1) || status=$?
if ((status != 0)); then
  echo "$report" >&2
  ((status & 1)) && echo "FAIL: abidiff could not compare (status $status)" >&2
  ((status & 12)) && echo "FAIL: the ABI changed against $baseline (status $status)" >&2
  exit 1
fi
# Additions alone are no failure, but are said.
added=$(abidiff "${public[@]}" "$baseline" "$lib" 2>&1) || true
if grep -q 'Added function' <<<"$added"; then
  echo "ABI additions against the baseline:"
  echo "$added"
fi
echo "ABI unchanged against $(basename "$baseline")"
