#!/usr/bin/env bash
# Checks with strace that the library costs no more system calls than the
# job needs: one write is openat, getpid, write and close; one delete is one
# unlink; a first registration is one write and getpid; a repeated ov_pidfile() makes none (on a platform whose pidfile()
# is the do-nothing stand-in). Usage: check_syscalls.sh HELPER
set -euo pipefail
helper=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vornutil-strace.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

VORN_PIDFILE_DIR="$tmp/" strace -qq -o "$tmp/trace" "$helper" trace svc
# The calls between the getppid() marks, one line a step.
steps=$(awk '
  /^getppid\(/ { if (started) print line; started = 1; line = "-"; next }
  started { sub(/\(.*/, ""); line = line " " $0 }
  END { if (started) print line }
' "$tmp/trace" | sed '$d')
# Registration writes, then takes the ID it keeps.
expected=$'- openat getpid write close\n- unlink\n- openat getpid write close getpid\n-'
if [[ "$steps" != "$expected" ]]; then
  echo "FAIL: system calls per step were:" >&2
  echo "$steps" >&2
  echo "expected:" >&2
  echo "$expected" >&2
  exit 1
fi
grep -q 'O_WRONLY|O_CREAT|O_TRUNC|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC, 0644' "$tmp/trace" ||
  { echo "FAIL: open flags or mode:" >&2; grep openat "$tmp/trace" | tail -2 >&2; exit 1; }
echo "system calls: write = openat getpid write close; delete = unlink; repeated ov_pidfile = none"
