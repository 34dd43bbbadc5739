#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks with strace what the library promises of its system calls, over
# the marked steps of the helper's "trace" command, and nothing of how it
# keeps those promises:
#   - every descriptor is close-on-exec: O_CLOEXEC on every open, no copy
#     of a descriptor without it; every open of the path or of a name beside
#     it (a temporary file) carries O_NOFOLLOW, O_NONBLOCK and O_NOCTTY too,
#     while an open of the directory itself (O_DIRECTORY, O_TMPFILE) needs
#     only O_CLOEXEC;
#   - a file already at the path is never emptied by its open (O_TRUNC), and
#     a rewrite in place empties the file before it writes the new content,
#     and cuts it to no other length, so that a writer killed at any
#     instant leaves the old ID, none, or the new one, never a mix;
#   - a replacement writes its content before the rename that puts it at the
#     path and nothing after it, and never writes through a descriptor opened
#     on the file that stood at the path;
#   - no step makes more system calls than its bound below.
# Usage: check_syscalls.sh HELPER
# HELPER is the helper program with the library linked in, which the check
# copies where another user can run it: the in-place step runs as nobody
# when root.
set -euo pipefail

# The most system calls each step may make, counted from its mark to the
# next: what each step may cost; the steps are those of the runs below. The
# first write or handle open a process completes also reads its directory
# once for what killed writers left, 8 calls at most for a small directory
# (the C library's directory stream may ask for memory): new_file and
# handle_open each are the first of their run.
declare -A most=(
  [new_file]=15            # ov_pid_file_write(), no file at the path
  [replacement]=24         # ov_pid_file_write() over a file of its own
  [in_place]=24            # ov_pid_file_write() in a directory not the caller's
  [delete]=4               # ov_pid_file_delete()
  [first_ov_pidfile]=12    # ov_pidfile(), its first call
  [repeated_ov_pidfile]=2  # ov_pidfile() again
  [exit]=12                # a normal exit, whose handler removes the file
  [handle_open]=13         # ov_pidfh_open(), no file at the path
  [handle_write]=10        # ov_pidfh_write()
  [handle_remove]=8        # ov_pidfh_remove(), through a private name
)
# The steps at whose start a file stands at the path.
existing_steps="replacement in_place"

[[ $# -eq 1 ]] || { echo "usage: $0 HELPER" >&2; exit 2; }
[[ -x "$1" ]] || { echo "FAIL: no helper program at '$1'" >&2; exit 1; }
command -v strace >/dev/null || { echo "FAIL: strace not found" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vornutil-strace.XXXXXX")
trap 'chmod -R u+w "$tmp" 2>/dev/null; rm -rf "$tmp"' EXIT
chmod 0755 "$tmp"
cp "$1" "$tmp/helper"
chmod 0755 "$tmp/helper"

status=0
declare -A counted=()

# Checks the trace of one run of the helper whose PID file is $dir/svc.pid:
# prints "FAIL: ..." for every broken promise and "count LABEL N" for each
# step.
check_trace() {
  awk -v dir="$1" -v existing_steps="$existing_steps" '
    function fail(why) { printf "FAIL: %s: %s: %s\n", step, why, $0; failed = 1 }
    # The arguments of a call, split at the commas between them.
    function split_args(s, out,    n, i, c, depth, quoted) {
      n = 1; out[1] = ""; depth = 0; quoted = 0
      for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (quoted) {
          if (c == "\\") { out[n] = out[n] c substr(s, i + 1, 1); i++; continue }
          if (c == "\"") quoted = 0
        } else if (c == "\"") quoted = 1
        else if (c ~ /[[({<]/) depth++
        else if (c ~ /[])}>]/) depth--
        else if (c == "," && depth == 0) { n++; out[n] = ""; i++; continue }
        out[n] = out[n] c
      }
      return n
    }
    function unquote(s) { sub(/^"/, "", s); sub(/"$/, "", s); return s }
    # The path strace shows for a descriptor argument, 3</a/b> or AT_FDCWD</a>.
    function fd_path(s) { sub(/^[^<]*</, "", s); sub(/>[^>]*$/, "", s); return s }
    function fd_number(s) { return s ~ /^-?[0-9]+/ ? s + 0 : -1 }
    function normal(p) { gsub(/\/+/, "/", p); if (length(p) > 1) sub(/\/$/, "", p); return p }
    function resolve(dirarg, p) { p = unquote(p); return normal(p ~ /^\// ? p : fd_path(dirarg) "/" p) }
    function parent(p) { sub(/\/[^\/]*$/, "", p); return p == "" ? "/" : p }
    function is_write(call) { return call ~ /^(write|pwrite64|pwrite|writev|pwritev|pwritev2)$/ }
    BEGIN {
      dir = normal(dir); path = dir "/svc.pid"
      n = split(existing_steps, e, " "); for (i = 1; i <= n; i++) existing[e[i]] = 1
    }
    !/^[a-z_0-9]+\(/ { next }
    /^write\(-1, "/ {
      finish()
      step = $0; sub(/^write\(-1, "/, "", step); sub(/".*/, "", step)
      count[step] = 0; labels[++steps] = step
      delete on_path; wrote = 0; renamed = 0; emptied = 0
      next
    }
    step == "" || /^exit_group\(/ { next }
    {
      count[step]++
      call = $0; sub(/\(.*/, "", call)
      eq = match($0, /\) +=( |$)/)
      args = substr($0, length(call) + 2, eq - length(call) - 2)
      result = substr($0, eq + RLENGTH); sub(/^ +/, "", result)
      n = split_args(args, a)
      fd = fd_number(result)
    }
    call ~ /^(open|openat|openat2|creat)$/ {
      if (call == "open") { target = resolve("AT_FDCWD", a[1]); flags = a[2] }
      else if (call == "creat") { target = resolve("AT_FDCWD", a[1]); flags = "O_CREAT|O_WRONLY|O_TRUNC" }
      else {
        target = resolve(a[1], a[2]); flags = a[3]
        if (call == "openat2") { sub(/.*flags=/, "", flags); sub(/[,}].*/, "", flags) }
      }
      if (flags !~ /O_CLOEXEC/) fail("opened without O_CLOEXEC")
      if (parent(target) == dir && flags !~ /O_DIRECTORY|O_TMPFILE/)
        for (f = 1; f <= 3; f++) {
          need = f == 1 ? "O_NOFOLLOW" : f == 2 ? "O_NONBLOCK" : "O_NOCTTY"
          if (flags !~ need) fail("opened beside the path without " need)
        }
      if (target == path && (step in existing) && flags ~ /O_TRUNC/)
        fail("the file at the path emptied by its open")
      if (fd >= 0) { if (target == path && (step in existing)) on_path[fd] = 1; else delete on_path[fd] }
      next
    }
    call ~ /^(dup|dup2|dup3)$/ || (call ~ /^fcntl(64)?$/ && a[2] ~ /^F_DUPFD/) {
      if (call ~ /^dup2?$/ || (call == "dup3" && a[3] !~ /O_CLOEXEC/) ||
          (call ~ /^fcntl/ && a[2] != "F_DUPFD_CLOEXEC"))
        fail("a copy of a descriptor without close-on-exec")
      if (fd >= 0) { if (fd_number(a[1]) in on_path) on_path[fd] = 1; else delete on_path[fd] }
      next
    }
    call ~ /^fcntl(64)?$/ && a[2] == "F_SETFD" && a[3] !~ /FD_CLOEXEC/ {
      fail("close-on-exec cleared")
      next
    }
    call == "close" { delete on_path[fd_number(a[1])]; next }
    is_write(call) {
      if (step == "replacement") {
        if (renamed) fail("written after the rename that put the file at the path")
        if (fd_number(a[1]) in on_path) fail("written through the file that stood at the path")
      }
      if (step == "in_place" && !emptied) fail("written over the old content, not into an emptied file")
      wrote = 1
      next
    }
    call ~ /^(ftruncate|ftruncate64|truncate|truncate64)$/ {
      if (step == "in_place") {
        if (a[2] + 0 != 0) fail("cut to a length, which a kill before it leaves a mix of two IDs")
        emptied = 1
      }
      next
    }
    call ~ /^rename(at|at2)?$/ && result ~ /^0/ {
      to = call == "rename" ? resolve("AT_FDCWD", a[2]) : resolve(a[3], a[4])
      if (to == path && step == "replacement") {
        if (!wrote) fail("renamed to the path before the content was written")
        renamed = 1
      }
      next
    }
    function finish() {
      if (step == "replacement" && !renamed) {
        printf "FAIL: replacement: no rename put a new file at the path\n"; failed = 1
      }
    }
    END {
      finish()
      for (i = 1; i <= steps; i++) printf "count %s %d\n", labels[i], count[labels[i]]
      exit failed
    }
  ' "$2"
}

# Runs the helper's trace command under strace, as user $1 (or "" for the
# caller), for the PID file $2/svc.pid, with the steps after, checks its
# trace and records each step's count.
run() {
  local user=$1 dir=$2 out label n pid
  shift 2
  local -a as=()
  [[ -z "$user" ]] || as=(-u "$user")
  VORN_PIDFILE_DIR="$dir/" strace -qq -y -ff "${as[@]}" -o "$tmp/trace" "$tmp/helper" trace svc "$@" ||
    { echo "FAIL: the helper failed a step of: $*" >&2; status=1; }
  local traces=("$tmp"/trace.*)
  [[ ${#traces[@]} -eq 1 && -f ${traces[0]} ]] ||
    { echo "FAIL: not one trace for one process: ${traces[*]}" >&2; exit 1; }
  pid=${traces[0]##*.}
  mv "${traces[0]}" "$tmp/trace-$pid"
  out=$(check_trace "$dir" "$tmp/trace-$pid") || status=1
  while read -r what label n; do
    if [[ $what != count ]]; then
      echo "$what $label $n" >&2
      continue
    fi
    [[ -n "${most[$label]:-}" ]] || { echo "FAIL: no bound for the step '$label'" >&2; status=1; continue; }
    # Every run ends with "exit"; the most it took is shown.
    ((n <= ${counted[$label]:--1})) || counted[$label]=$n
    if ((n > most[$label])); then
      echo "FAIL: $label: $n system calls, more than its bound of ${most[$label]}:" >&2
      awk -v l="$label" '/^write\(-1, "/ { on = index($0, "\"" l "\"") > 0; next } on' "$tmp/trace-$pid" >&2
      status=1
    fi
  done <<<"$out"
  last_pid=$pid
}

mkdir "$tmp/writer" "$tmp/handle" "$tmp/in-place"
run "" "$tmp/writer" new_file=write replacement=write delete=delete first_ov_pidfile=register \
  repeated_ov_pidfile=register
run "" "$tmp/handle" handle_open=open handle_write=hwrite handle_remove=remove

# In place: the caller's own file, made beforehand in a directory the
# caller may not change. Root may change any, so nobody writes there.
file="$tmp/in-place/svc.pid"
printf '4294967295\n' >"$file"
if ((EUID == 0)); then
  chown 65534:65534 "$file"
  user=nobody
else
  chmod 0555 "$tmp/in-place"
  user=
fi
before=$(stat -c %i "$file")
run "$user" "$tmp/in-place" in_place=write
[[ $(stat -c %i "$file") == "$before" && $(cat "$file") == "$last_pid" ]] ||
  { echo "FAIL: in_place: the file was not rewritten in place with the writer's ID" >&2; status=1; }

for label in "${!most[@]}"; do
  [[ -n "${counted[$label]:-}" ]] || { echo "FAIL: the step '$label' was not traced" >&2; status=1; }
done
((status == 0)) || exit 1
printf 'system calls:'
for label in new_file replacement in_place delete first_ov_pidfile repeated_ov_pidfile exit \
  handle_open handle_write handle_remove; do
  printf ' %s %d (at most %d);' "$label" "${counted[$label]}" "${most[$label]}"
done
echo
echo "every descriptor close-on-exec, every open beside the path O_NOFOLLOW|O_NONBLOCK|O_NOCTTY," \
  "no file at the path emptied by its open, one in place emptied before its rewrite, a replacement written" \
  "before its rename and never through the old file"
