#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs a demo daemon with its PID file in DIR, checks that the file holds
# the daemon's own PID while it runs (and, with --single, that a second
# start is refused, naming it), stops it with SIGTERM, and checks that the
# file is gone once it has exited.
# Usage: run_demo.sh [--single] DEMO DIR [RUNNER...]   (RUNNER: valgrind and its options, say)
set -euo pipefail
single=0
if [[ "${1:-}" == --single ]]; then
  single=1
  shift
fi
usage="usage: run_demo.sh [--single] DEMO DIR [RUNNER...]"
demo=${1:?$usage} dir=${2:?$usage}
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
if ((single == 1)); then
  ! second=$("$@" "$demo" 2>&1) || fail "a second start succeeded while the daemon runs"
  [[ "$second" == *"already running as PID $pid"* ]] || fail "a second start said '$second'"
  echo "a second start: $second"
fi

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
