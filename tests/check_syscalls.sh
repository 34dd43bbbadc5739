#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks with strace that the library costs no more system calls than the
# job needs: writing a new file is openat, getpid, write and close; writing
# over an existing file adds the failed exclusive open, an fstat and an
# ftruncate to the new length after the write; one delete is one unlink; a first registration is one write and
# getpid; a repeated ov_pidfile() makes none (on a platform whose pidfile()
# is the do-nothing stand-in). Usage: check_syscalls.sh HELPER
set -euo pipefail
helper=$1
[[ -x "$helper" ]] || { echo "FAIL: no helper program at '$helper'" >&2; exit 1; }
command -v strace >/dev/null || { echo "FAIL: strace not found" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vornutil-strace.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

VORN_PIDFILE_DIR="$tmp/" strace -qq -o "$tmp/trace" "$helper" trace svc
# The calls between the getppid() marks, one line a step; the C library's
# ways of asking fstat are all called fstat here.
steps=$(awk '
  /^getppid\(/ { if (started) print line; started = 1; line = "-"; next }
  started {
    sub(/\(.*/, "")
    if ($0 ~ /^(newfstatat|fstatat64|fstat64|statx)$/) $0 = "fstat"
    line = line " " $0
  }
  END { if (started) print line }
' "$tmp/trace" | sed '$d')
# Registration writes, then takes the ID it keeps.
expected=$'- openat getpid write close
- openat openat fstat getpid write ftruncate close
- unlink
- openat getpid write close getpid
-'
if [[ "$steps" != "$expected" ]]; then
  echo "FAIL: system calls per step were:" >&2
  echo "$steps" >&2
  echo "expected:" >&2
  echo "$expected" >&2
  exit 1
fi
flags='O_WRONLY|O_CREAT|O_EXCL|O_NOCTTY|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC, 0644'
[[ $(grep -cF "$flags" "$tmp/trace") == 3 ]] ||
  { echo "FAIL: open flags or mode:" >&2; grep openat "$tmp/trace" | tail -4 >&2; exit 1; }
echo "system calls: new file = openat getpid write close; existing file = openat openat fstat getpid write ftruncate close; delete = unlink; repeated ov_pidfile = none"
