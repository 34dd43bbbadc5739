#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Counts exactly, under valgrind, the user-space instructions (callgrind) and
# the heap allocations (memcheck) of one cycle of the library and of its
# floor in bench/floors.h: a new file written and removed, a file already
# there replaced, and the handle opened, written and removed; and, beside the
# rewrite, the floor that writes in place with O_TRUNC (not atomic, for
# reference). Each at a short and a long prefix, under an empty environment
# (env -i) and under an ordinary one of 48 variables, since the interface
# walks the environment in getenv() on every call.
#
# The goal is GOAL_RATIO times each floor. Where what a cycle promises costs
# more than its floor pays, the cycle's own limit below is higher, and says
# what the difference buys. Fails, naming each, when the library needs more
# than its cycle's limit, or more allocations than the interface needs: the
# path it hands back (one a write+delete cycle), and for the handle the
# handle too (two a cycle). Every ratio above the goal is reported.
#
# Usage: count_instructions.sh [PROGRAM]   (default: build/bench/bench/vornutil_instructions,
#        which `cmake --workflow --preset bench` builds)
set -euo pipefail

readonly GOAL_RATIO=1.2
# new: the size limit asked before the write, a look at the path before
#   the exclusive open, the written file's stamp (an fstat) and the record
#   of it kept beside the path (a table of the last 16 paths handed out, the
#   latest entry of a pointer taken at the delete), at the delete a look
#   that it is still that file, in the process that wrote it, and the check
#   that this path's leftovers were reclaimed (a digest of the whole path,
#   which grows with it): 700 to 1,100 instructions the floor does not pay.
# rewrite: the same, and the lock on the temporary file and the close
#   checked on a copy before the rename; the temporary name is drawn from
#   the entropy source by a system call, which costs fewer instructions than
#   the floor's keyed hash.
# handle: the descriptor checked before every use, the close checked at the
#   write, whose process the file belongs to (a read of the file) and the
#   remove through a private name (a drawn name, a rename and a look)
#   instead of an unlink by path.
declare -A MAX_RATIO=([new]=2.8 [rewrite]=2.1 [handle]=2.7)

prog=${1:-build/bench/bench/vornutil_instructions}
[[ -x "$prog" ]] || { echo "FAIL: no program at '$prog' (cmake --workflow --preset bench)" >&2; exit 1; }
prog=$(realpath "$prog")
valgrind=$(command -v valgrind) || { echo "FAIL: valgrind not found" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vornutil-count.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cycles=200

# What an ordinary login shell of a desktop user holds: 47 variables, and
# VORN_PIDFILE_DIR last, where getenv() finds it after all the others.
normal_env=(
  HOME=/home/user USER=user LOGNAME=user SHELL=/bin/bash HOSTNAME=host
  PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games PWD=/home/user OLDPWD=/home/user
  SHLVL=1 MAIL=/var/mail/user LANG=en_US.UTF-8 LANGUAGE=en_US:en LC_CTYPE=en_US.UTF-8
  LC_NUMERIC=en_US.UTF-8 LC_TIME=en_GB.UTF-8 LC_COLLATE=C LC_MONETARY=en_US.UTF-8
  LC_MESSAGES=en_US.UTF-8 LC_PAPER=en_GB.UTF-8 TERM=xterm-256color COLORTERM=truecolor
  EDITOR=vim VISUAL=vim PAGER=less LESS=-R 'LESSOPEN=| /usr/bin/lesspipe %s'
  'LESSCLOSE=/usr/bin/lesspipe %s %s'
  'LS_COLORS=rs=0:di=01;34:ln=01;36:mh=00:pi=40;33:so=01;35:do=01;35:bd=40;33;01:cd=40;33;01:or=40;31;01:mi=00:su=37;41:sg=30;43:ca=00:tw=30;42:ow=34;42:st=37;44:ex=01;32:*.tar=01;31:*.tgz=01;31:*.gz=01;31:*.zip=01;31:*.jpg=01;35:*.png=01;35:*.mp3=00;36'
  HISTSIZE=1000 HISTFILESIZE=2000 HISTCONTROL=ignoreboth
  XDG_RUNTIME_DIR=/run/user/1000 XDG_SESSION_ID=3 XDG_SESSION_TYPE=tty XDG_SESSION_CLASS=user
  XDG_DATA_DIRS=/usr/local/share:/usr/share XDG_CONFIG_DIRS=/etc/xdg
  DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus
  'SSH_CONNECTION=192.0.2.10 50522 192.0.2.1 22' 'SSH_CLIENT=192.0.2.10 50522 22'
  SSH_TTY=/dev/pts/0 SSH_AUTH_SOCK=/tmp/ssh-XXXXabcd/agent.1234 GPG_TTY=/dev/pts/0
  MOTD_SHOWN=pam TZ=Europe/Berlin MANPATH=/usr/local/man:/usr/share/man
  _=/usr/bin/env
)
((${#normal_env[@]} == 47)) || { echo "FAIL: ${#normal_env[@]} ordinary variables, not 47" >&2; exit 1; }

# Runs valgrind with the environment named (empty or normal), VORN_PIDFILE_DIR last.
run_valgrind() { # ENV DIR VALGRIND-ARGS...
  local which=$1 dir=$2
  shift 2
  local -a vars=()
  [[ $which == empty ]] || vars=("${normal_env[@]}")
  env -i "${vars[@]}" "VORN_PIDFILE_DIR=$dir" "$valgrind" "$@"
}

# Instructions inside the counted cycles, per cycle.
instructions() { # MODE DIR ENV
  local fn=run_${1//-/_} out="$tmp/callgrind.out" total
  rm -f "$out"
  run_valgrind "$3" "$2" --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no \
    --toggle-collect="$fn" "$prog" "$1" "$cycles" 2>"$tmp/log" || { cat "$tmp/log" >&2; exit 1; }
  total=$(sed -n 's/^totals: *\([0-9]*\).*/\1/p' "$out")
  [[ -n "$total" ]] || { echo "FAIL: no totals in callgrind's output for $1" >&2; exit 1; }
  echo $((total / cycles))
}

# Heap allocations of all the counted cycles: those of a run of some cycles
# less those of a run of none.
allocations() { # MODE DIR ENV
  local n a0=0 a1
  for n in 0 "$cycles"; do
    run_valgrind "$3" "$2" --tool=memcheck --error-exitcode=1 "$prog" "$1" "$n" 2>"$tmp/log" ||
      { cat "$tmp/log" >&2; exit 1; }
    a1=$(sed -n 's/.*total heap usage: \([0-9,]*\) allocs.*/\1/p' "$tmp/log" | tr -d ,)
    [[ -n "$a1" ]] || { echo "FAIL: no heap summary from memcheck for $1" >&2; exit 1; }
    [[ $n == 0 ]] && a0=$a1
  done
  echo $((a1 - a0))
}

status=0
failures=()
above_goal=()
long="$tmp/$(printf 'p%.0s' {1..200})/"
mkdir -p "$long"
printf 'instructions and allocations a cycle, the library against its floor (goal %s times)\n\n' \
  "$GOAL_RATIO"
printf '%-8s %-13s %-11s %10s %10s %7s %12s\n' cycle environment prefix library floor ratio \
  allocations
# Each cycle: the library's mode, its floor's, and the allocations the
# interface needs.
for envname in empty normal; do
  if [[ $envname == empty ]]; then envlabel="env -i"; else envlabel="48 entries"; fi
  for prefix in short long; do
    if [[ $prefix == short ]]; then dir="$tmp/"; else dir=$long; fi
    for cycle in new:library:floor:1 rewrite:library-rewrite:floor-rewrite:1 \
      handle:handle:floor-handle:2; do
      IFS=: read -r label lib floor max_allocations <<<"$cycle"
      lib_i=$(instructions "$lib" "$dir" "$envname")
      floor_i=$(instructions "$floor" "$dir" "$envname")
      lib_a=$(allocations "$lib" "$dir" "$envname")
      ratio=$(awk -v l="$lib_i" -v f="$floor_i" 'BEGIN { printf "%.3f", l / f }')
      per=$(awk -v a="$lib_a" -v n="$cycles" 'BEGIN { printf "%.2f", a / n }')
      printf '%-8s %-13s %-11s %10s %10s %7s %12s\n' "$label" "$envlabel" "$prefix (${#dir})" \
        "$lib_i" "$floor_i" "$ratio" "$per (<= $max_allocations)"
      if ! awk -v l="$lib_i" -v f="$floor_i" -v m="${MAX_RATIO[$label]}" 'BEGIN { exit !(l <= f * m) }'; then
        failures+=("$label, $envlabel, $prefix prefix: $ratio times the floor's instructions (limit ${MAX_RATIO[$label]})")
        status=1
      elif ! awk -v l="$lib_i" -v f="$floor_i" -v m="$GOAL_RATIO" 'BEGIN { exit !(l <= f * m) }'; then
        above_goal+=("$label, $envlabel, $prefix prefix: $ratio")
      fi
      if ((lib_a > max_allocations * cycles)); then
        failures+=("$label, $envlabel, $prefix prefix: $per allocations a cycle")
        status=1
      fi
      if [[ $label == rewrite ]]; then
        in_place=$(instructions floor-in-place "$dir" "$envname")
        printf '%-8s %-13s %-11s %10s %10s %7s   O_TRUNC, not atomic; replacing costs %s times it\n' \
          in-place "$envlabel" "$prefix (${#dir})" - "$in_place" "" \
          "$(awk -v r="$floor_i" -v i="$in_place" 'BEGIN { printf "%.3f", r / i }')"
      fi
    done
  done
done
if ((${#above_goal[@]} > 0)); then
  printf '\nabove the goal of %s times the floor, within the cycle'"'"'s limit:\n' "$GOAL_RATIO"
  printf '  %s\n' "${above_goal[@]}"
fi
if ((status != 0)); then
  printf '\n' >&2
  for f in "${failures[@]}"; do
    echo "FAIL: $f (allocations: 1 a cycle, 2 for the handle)" >&2
  done
fi
exit $status
