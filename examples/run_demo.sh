#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs a demo daemon with its PID file in DIR, checks that the file holds
# the daemon's own PID while it runs (and, with --single, that a second
# start is refused, naming it), stops it, and checks that the file is gone
# once it has exited. Without --controller it is stopped with SIGTERM; with
# it, by the demo's own "stop", between two "status" checks that must say
# it runs as that PID, then that it does not.
# With --reused-pid (and the demo's controller), as root, in a new PID
# namespace: the daemon is killed with SIGKILL and its PID given to another
# process, which "status" must not take for the daemon and "stop" must not
# signal. Exits 77, a skip, where that cannot be done.
# Usage: run_demo.sh [--single] [--controller | --reused-pid] DEMO DIR [RUNNER...]
#   (RUNNER: valgrind and its options, say)
set -euo pipefail
single=0 controller=0 reused=0
while [[ "${1:-}" == --* ]]; do
  case $1 in
    --single) single=1 ;;
    --controller) controller=1 ;;
    --reused-pid) reused=1 ;;
    *) echo "run_demo: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
usage="usage: run_demo.sh [--single] [--controller | --reused-pid] DEMO DIR [RUNNER...]"
demo=${1:?$usage} dir=${2:?$usage}
shift 2
fail() { echo "run_demo: $*" >&2; exit 1; }
[[ -x "$demo" ]] || fail "no demo program at '$demo'"
demo=$(cd "$(dirname "$demo")" && pwd)/$(basename "$demo")
rm -rf "$dir"
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
export VORN_PIDFILE_DIR="$dir/"
file="$dir/$(basename "$demo").pid"

if ((reused == 1)); then
  skip() { echo "skipped: $*"; exit 77; }
  ((EUID == 0)) || skip "needs root: a new PID namespace whose next PID can be set"
  command -v unshare >/dev/null || skip "unshare (util-linux) not found"
  unshare --pid --fork --mount --mount-proc true 2>/dev/null || skip "no new PID namespace here"
  # In the namespace, as its first process: the demo started and killed,
  # its PID given to a sleeper, and the controller asked about it.
  # shellcheck disable=SC2016 # expanded by the inner shell
  exec unshare --pid --fork --mount --mount-proc bash -c '
    set -euo pipefail
    demo=$1 file=$2 log=$3
    fail() { echo "run_demo: $*" >&2; exit 1; }
    # The daemon keeps its output: into a file, not a pipe read to its end.
    "$demo" >"$log"
    pid=$(sed -n "s/^daemon \([0-9]*\) started$/\1/p" "$log")
    [[ -n "$pid" ]] || fail "the demo printed no daemon PID: $(cat "$log")"
    [[ "$("$demo" status)" == *"running as PID $pid" ]] || fail "status did not find PID $pid"
    # Its PID goes to another process later than a twentieth of a second
    # after the daemon wrote its file, as any PID is reused.
    sleep 0.1
    kill -KILL "$pid"
    for ((i = 0; i < 200; i++)); do
      [[ -e /proc/$pid ]] || break
      sleep 0.01
    done
    [[ ! -e /proc/$pid ]] || fail "the daemon $pid did not go after SIGKILL"
    [[ "$(cat "$file")" == "$pid" ]] || fail "the killed daemon left no file naming $pid"
    echo "$((pid - 1))" >/proc/sys/kernel/ns_last_pid ||
      { echo "skipped: ns_last_pid cannot be set"; exit 77; }
    sleep 60 &
    other=$!
    [[ "$other" == "$pid" ]] || fail "PID $pid went to no new process ($other did)"
    echo "the daemon $pid killed; its PID taken by another process, $other"
    rc=0
    out=$("$demo" status) || rc=$?
    if ((rc != 1)) || [[ "$out" != *"not running (stale file naming $pid)" ]]; then
      fail "status said \"$out\" with status $rc"
    fi
    echo "status: $out"
    out=$("$demo" stop) || fail "stop failed: $out"
    [[ "$out" == *"was not running"* ]] || fail "stop said \"$out\""
    echo "stop: $out"
    # A SIGTERM would have ended the sleeper at once.
    sleep 0.5
    kill -0 "$other" 2>/dev/null || fail "stop signalled the process that took PID $pid"
    echo "the process that took PID $pid still runs: it was not signalled"
    kill "$other"
  ' run_demo "$demo" "$file" "$dir/log"
fi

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

if ((controller == 1)); then
  out=$("$demo" status) || fail "status failed while the daemon runs: $out"
  [[ "$out" == *"running as PID $pid" ]] || fail "status said '$out'"
  echo "status: $out"
  out=$("$demo" stop) || fail "stop failed: $out"
  [[ "$out" == *"stopped PID $pid" ]] || fail "stop said '$out'"
  echo "stop: $out"
else
  kill -TERM "$pid"
fi
for ((i = 0; i < 400; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
! kill -0 "$pid" 2>/dev/null || fail "the daemon did not exit after SIGTERM"
trap - EXIT
tail -n 1 "$dir/log"
[[ ! -e "$file" ]] || fail "after SIGTERM $file is still there"
echo "after SIGTERM: $file is gone"
if ((controller == 1)); then
  rc=0
  out=$("$demo" status) || rc=$?
  if ((rc != 3)) || [[ "$out" != *"not running" ]]; then
    fail "status said '$out' with status $rc once the daemon had stopped"
  fi
  echo "status: $out"
fi
