#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks with strace that the library costs no more system calls than the
# job needs, and that each open of a PID file carries its flags. The calls
# of each step are compared as a set; their order only where it is promised
# (the content is written before the file is closed and renamed into place).
#   new file:          openat getpid write close
#   existing file:     openat (EEXIST), lstat, getpid; an unnamed file
#                      (openat O_TMPFILE), locked, written, its close
#                      checked on a copy (fcntl, close); getrandom for its
#                      name, linkat, rename; the directory read for what dead
#                      writers left (openat, getdents64 until empty, close);
#                      close
#   delete:            unlink
#   first ov_pidfile:  a new file, fstat for which file it is, and the PID
#                      namespace (stat)
#   repeated ov_pidfile: nothing (where pidfile() is the do-nothing stand-in)
#   normal exit:       the PID namespace (stat); the file read back (open,
#                      fstat, pread, close), then unlinked
# Usage: check_syscalls.sh HELPER
set -euo pipefail
helper=$1
[[ -x "$helper" ]] || { echo "FAIL: no helper program at '$helper'" >&2; exit 1; }
command -v strace >/dev/null || { echo "FAIL: strace not found" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vornutil-strace.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

VORN_PIDFILE_DIR="$tmp/" strace -qq -o "$tmp/trace" "$helper" trace svc
# The calls between the getppid() marks, one line a step, each sorted and
# then followed by the calls in the order made; the C library's ways of
# asking stat, and of removing a file, have one name here each.
steps=$(awk '
  function flush() { if (started) print line }
  /^getppid\(/ { flush(); started = 1; line = "-"; next }
  started && !/^(exit_group|\+\+\+)/ {
    sub(/\(.*/, "")
    if ($0 ~ /^(newfstatat|fstatat64|fstat64|fstat|lstat|lstat64|statx)$/) $0 = "stat"
    if ($0 ~ /^(unlinkat)$/) $0 = "unlink"
    if ($0 ~ /^(renameat|renameat2)$/) $0 = "rename"
    if ($0 ~ /^(pread64|pread)$/) $0 = "read"
    if ($0 ~ /^(fcntl64)$/) $0 = "fcntl"
    line = line " " $0
  }
  END { flush() }
' "$tmp/trace")
mapfile -t got <<<"$steps"
expected=("openat getpid write close"
  "openat stat getpid openat flock write fcntl close getrandom linkat rename openat getdents64 getdents64 close close"
  "unlink"
  "openat getpid write stat close stat"
  ""
  "getpid stat openat stat read close unlink")
what=("new file" "existing file" "delete" "first ov_pidfile" "repeated ov_pidfile" "normal exit")
sorted() { tr ' ' '\n' <<<"$1" | sed '/^-\{0,1\}$/d' | sort | tr '\n' ' '; }
status=0
((${#got[@]} == ${#expected[@]})) ||
  { echo "FAIL: ${#got[@]} steps traced, not ${#expected[@]}:" >&2; printf '%s\n' "${got[@]}" >&2; exit 1; }
for i in "${!expected[@]}"; do
  if [[ $(sorted "${got[$i]}") != $(sorted "${expected[$i]}") ]]; then
    echo "FAIL: ${what[$i]}: the calls were '${got[$i]# }', expected '${expected[$i]}' in any order" >&2
    status=1
  fi
done
# The content is written before anything makes the file final: a new file
# is closed after its write; a replacement is written and its close checked
# before it is named and renamed, and only then let go.
for i in 0 1 3; do
  order=$(tr ' ' '\n' <<<"${got[$i]}" | grep -E '^(write|fcntl|close|linkat|rename)$' | tr '\n' ' ')
  case "$order" in
    "write close " | "write fcntl close linkat rename close close ") ;;
    *) echo "FAIL: ${what[$i]}: '$order' is not write, then close (or a checked close, linkat, rename)" >&2; status=1 ;;
  esac
done

# Every open of the PID file or of a temporary file beside it.
opens=$(grep -E "^openat\(AT_FDCWD, \"$tmp/svc\.pid" "$tmp/trace") ||
  { echo "FAIL: no open of the PID file traced" >&2; exit 1; }
count=0
while IFS= read -r line; do
  count=$((count + 1))
  for flag in O_CLOEXEC O_NOFOLLOW O_NONBLOCK O_NOCTTY; do
    [[ $line == *"$flag"* ]] || { echo "FAIL: no $flag: $line" >&2; status=1; }
  done
  if [[ $line == *O_CREAT* && ($line != *O_EXCL* || $line != *", 0644)"*) ]]; then
    echo "FAIL: a file is made other than exclusively with mode 0644: $line" >&2
    status=1
  fi
done <<<"$opens"
((count == 4)) || { echo "FAIL: $count opens of the PID file traced, not 4" >&2; status=1; }
# The unnamed file and the directory read after a replacement.
for pattern in "O_TMPFILE" "O_DIRECTORY"; do
  line=$(grep -E "^openat\(AT_FDCWD, \"$tmp/\", .*$pattern" "$tmp/trace") ||
    { echo "FAIL: no open of the directory with $pattern traced" >&2; exit 1; }
  [[ $line == *O_CLOEXEC* && $line != *O_RDWR* ]] || { echo "FAIL: $line" >&2; status=1; }
done
# A rewrite in place (the helper refuses the temporary file, as a directory
# the caller may not change would): its open carries the same flags, opens
# for writing only, and empties nothing before it writes.
printf '4294967295\n' >"$tmp/svc.pid"
HELPER_TEMP_ERRNO=1 VORN_PIDFILE_DIR="$tmp/" strace -qq -o "$tmp/trace-in-place" "$helper" write svc >/dev/null
line=$(grep -E "^openat\(AT_FDCWD, \"$tmp/svc\.pid\", O_WRONLY\|" "$tmp/trace-in-place" | grep -v O_CREAT) ||
  { echo "FAIL: no open for a rewrite in place traced" >&2; exit 1; }
for flag in O_CLOEXEC O_NOFOLLOW O_NONBLOCK O_NOCTTY; do
  [[ $line == *"$flag"* ]] || { echo "FAIL: in place, no $flag: $line" >&2; status=1; }
done
[[ $line != *O_TRUNC* ]] || { echo "FAIL: in place, emptied before it is written: $line" >&2; status=1; }
((status == 0)) || exit 1
printf 'system calls: '
for i in "${!expected[@]}"; do printf "%s = %s; " "${what[$i]}" "${got[$i]#- }"; done
echo "and every open of the file carries O_CLOEXEC, O_NOFOLLOW, O_NONBLOCK, O_NOCTTY, in place too"
