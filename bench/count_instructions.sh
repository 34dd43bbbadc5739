#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Counts, under valgrind, the user-space instructions (callgrind) and heap
# allocations (memcheck) of one write+delete cycle, and of one rewrite of a
# file already there, for the library and for the floor of bench/floors.h
# that pays what the interface must and makes the same calls, at a short and
# at a long prefix; and, for comparison, a rewrite in place with O_TRUNC.
# Exact where time is noisy. Fails when the library needs more than 1.2
# times the floor's instructions, or more than one allocation a cycle. The
# counts move a little with the size of the environment, which both walk in
# getenv() on every cycle.
# Usage: count_instructions.sh [PROGRAM]   (default: build/bench/bench/vornutil_instructions)
set -euo pipefail
prog=${1:-build/bench/bench/vornutil_instructions}
[[ -x "$prog" ]] || { echo "FAIL: no program at '$prog' (cmake --workflow --preset bench)" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "FAIL: valgrind not found" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vornutil-count.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cycles=200

# Instructions inside the cycle function, per cycle.
instructions() { # MODE PREFIX
  local fn=run_${1//-/_} out="$tmp/callgrind.$1"
  VORN_PIDFILE_DIR=$2 valgrind --tool=callgrind --callgrind-out-file="$out" \
    --collect-atstart=no --toggle-collect="$fn" "$prog" "$1" "$cycles" 2>"$tmp/log" ||
    { cat "$tmp/log" >&2; exit 1; }
  local total
  total=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$out")
  [[ -n "$total" ]] || { echo "FAIL: no totals in callgrind's output" >&2; exit 1; }
  echo $((total / cycles))
}

# Heap allocations per cycle: the difference between a run of some cycles
# and a run of none.
allocations() { # MODE PREFIX
  local n a0 a1
  for n in 0 "$cycles"; do
    VORN_PIDFILE_DIR=$2 valgrind --tool=memcheck "$prog" "$1" "$n" 2>"$tmp/log" ||
      { cat "$tmp/log" >&2; exit 1; }
    a1=$(sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$tmp/log" | tr -d ,)
    [[ -n "$a1" ]] || { echo "FAIL: no heap summary from memcheck" >&2; exit 1; }
    [[ $n == 0 ]] && a0=$a1
  done
  echo $(((a1 - a0) / cycles))
}

status=0
long="$tmp/$(printf 'p%.0s' {1..200})/"
mkdir -p "$long"
printf '%-16s %-12s %14s %12s %8s\n' what prefix instructions allocations ratio
# Each cycle the library makes, the floor it is measured against, and the
# allocations it may make: the path it hands back, and for the handle the
# handle too.
for cycle in library:floor:1 library-rewrite:floor-rewrite:1 handle:floor-handle:2; do
  IFS=: read -r lib floor max_allocations <<<"$cycle"
  for prefix in short long; do
    if [[ $prefix == short ]]; then dir="$tmp/"; else dir=$long; fi
    lib_i=$(instructions "$lib" "$dir")
    floor_i=$(instructions "$floor" "$dir")
    lib_a=$(allocations "$lib" "$dir")
    floor_a=$(allocations "$floor" "$dir")
    ratio=$(awk -v l="$lib_i" -v f="$floor_i" 'BEGIN { printf "%.3f", l / f }')
    printf '%-16s %-12s %14s %12s %8s\n' "$lib" "$prefix (${#dir})" "$lib_i" "$lib_a" \
      "$ratio" "$floor" "$prefix (${#dir})" "$floor_i" "$floor_a" ""
    if [[ $lib == library-rewrite ]]; then
      printf '%-16s %-12s %14s\n' floor-truncate "$prefix (${#dir})" \
        "$(instructions floor-truncate "$dir")"
    fi
    ((lib_i * 10 <= floor_i * 12)) ||
      { echo "FAIL: $lib needs more than 1.2 times the floor's instructions" >&2; status=1; }
    ((lib_a <= max_allocations)) ||
      { echo "FAIL: $lib makes $lib_a allocations a cycle" >&2; status=1; }
  done
done
exit $status
