#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the coverage preset in a directory of its own, runs the suite and
# prints the line and branch coverage of lib/ with gcovr; as root, who runs
# every test, fails below 100% of either. Another user's run skips the tests
# that need root, so it only prints the figures. The suite's children run as other users (set-user-ID copies of
# the helper, children that drop root), so the build directory is one every
# user can reach and the counters are files every user can update.
# Usage: ci/coverage.sh [BUILD_DIR]   (default: a new directory under /tmp, removed after)
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in cmake ctest gcovr gcc; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool not found" >&2; exit 1; }
done
# A directory of its own, removed afterwards, unless one is named to keep.
if (($# > 0)); then
  dir=$1
else
  dir=$(mktemp -d /tmp/vornutil-coverage.XXXXXX)
  trap 'rm -rf "$dir"' EXIT
fi
mkdir -p "$dir"
chmod 0755 "$dir"

cmake --preset coverage -B "$dir" --fresh >/dev/null
cmake --build "$dir"
find "$dir" -type d -exec chmod 0777 {} +
find "$dir" -name '*.gcda' -delete
(umask 0 && ctest --test-dir "$dir" --output-on-failure -j 4)

floor=(--fail-under-line 100 --fail-under-branch 100)
((EUID == 0)) || floor=()
gcovr -r . --filter 'lib/' --exclude-unreachable-branches --print-summary "${floor[@]}" "$dir"
((EUID == 0)) ||
  echo "Not held to the 100% floor: the tests that need root were skipped (run as root to check it)."
