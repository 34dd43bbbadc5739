#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Lists the tests of the last CTest run that were skipped, each with the
# reason it gave, which CTest itself shows only under -V. The default
# workflow runs it as a test of its own, after the others; it fails nothing.
# Usage: skip_summary.sh LAST_TEST_LOG
set -euo pipefail
log=${1:?usage: skip_summary.sh LAST_TEST_LOG}
[[ -f "$log" ]] || exit 0
summary=$(awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; next }
  # GoogleTest: the line after "FILE:LINE: Skipped" is the reason.
  reason_next { print "  " name ": " $0; reason_next = 0; next }
  / Skipped$/ { reason_next = 1; next }
  # A script that exits 77 says why in a line of its own.
  /^skipped: / { sub(/^skipped: /, ""); print "  " name ": " $0 }
' "$log" | sort -u)
[[ -n "$summary" ]] || { echo "No test was skipped."; exit 0; }
echo "Skipped tests, and why:"
echo "$summary"
