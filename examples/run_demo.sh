#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs the demo daemon with its PID file in DIR, checks that the file holds
# the daemon's own PID while it runs, stops it with SIGTERM, and checks that
# the file is gone once it has exited.
# Usage: run_demo.sh DEMO DIR [RUNNER...]   (RUNNER: valgrind and its options, say)
set -euo pipefail
demo=${1:?usage: run_demo.sh DEMO DIR [RUNNER...]} dir=${2:?usage: run_demo.sh DEMO DIR [RUNNER...]}
shift 2
fail() { echo "run_demo: $*" >&2; exit 1; }
[[ -x "$demo" ]] || fail "no demo program at '$demo'"
rm -rf "$dir"
mkdir -p "$dir"
export VORN_PIDFILE_DIR="$dir/"
file="$dir/$(basename "$demo").pid"

"$@" "$demo" >"$dir/log"
cat "$dir/log"
pid=$(sed -n 's/^daemon \([0-9]*\) started$/\1/p' "$dir/log")
[[ -n "$pid" ]] || fail "the demo printed no daemon PID"
trap 'kill -KILL "$pid" 2>/dev/null || true' EXIT

[[ -f "$file" ]] || fail "no PID file at $file while the daemon runs"
[[ "$(cat "$file")" == "$pid" ]] || fail "$file holds '$(cat "$file")', not the daemon's PID $pid"
echo "while it runs: $file holds $pid, the daemon's own PID"

kill -TERM "$pid"
for ((i = 0; i < 400; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
! kill -0 "$pid" 2>/dev/null || fail "the daemon did not exit after SIGTERM"
trap - EXIT
tail -n 1 "$dir/log"
[[ ! -e "$file" ]] || fail "after SIGTERM $file is still there"
echo "after SIGTERM: $file is gone"
