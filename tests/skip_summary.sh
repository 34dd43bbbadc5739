#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Lists the tests of the CTest run in progress that were skipped, each with
# the reason it gave, which CTest itself shows only under -V. CTest runs it
# after every run in the build tree (CTEST_CUSTOM_POST_TEST), failed runs
# too, and keeps its own exit status: this fails only when it cannot read
# the run's log.
# Usage: skip_summary.sh TESTING_TEMPORARY_DIR
set -euo pipefail
dir=${1:?usage: skip_summary.sh TESTING_TEMPORARY_DIR}
# CTest writes the run's log under a temporary name and gives it its own,
# LastTest.log, once the run ends: the run in progress is the newest.
log=
for f in "$dir"/LastTest.log*; do
  [[ -f "$f" ]] || continue
  [[ -n "$log" && ! "$f" -nt "$log" ]] || log=$f
done
[[ -n "$log" ]] || { echo "FAIL: no LastTest.log in $dir" >&2; exit 1; }
summary=$(awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; next }
  # GoogleTest: the line after "FILE:LINE: Skipped" is the reason.
  reason_next { print "  " name ": " $0; reason_next = 0; next }
  / Skipped$/ { reason_next = 1; next }
  # A script that exits 77 says why in a line of its own.
  /^skipped: / { sub(/^skipped: /, ""); print "  " name ": " $0 }
' "$log" | sort -u)
[[ -n "$summary" ]] || exit 0
echo "Skipped tests, and why:"
echo "$summary"
