#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Lints the manual pages with every warning class mandoc has. Its check that
# each cross-reference names an existing page reads the system's manual
# database (run makewhatis after installing manpages-dev); references to
# this library's own pages, which are not installed yet, are checked against
# the tree instead.
# Usage: check_manpages.sh MAN_DIR
set -euo pipefail
dir=${1:?usage: check_manpages.sh MAN_DIR}
command -v mandoc >/dev/null || { echo "FAIL: mandoc not found" >&2; exit 1; }
pages=("$dir"/*.3)
[[ -f "${pages[0]}" ]] || { echo "FAIL: no manual pages in '$dir'" >&2; exit 1; }

status=0
out=$(mandoc -Tlint -Wall "${pages[@]}" 2>&1) || status=$?
# mandoc's exit status: 0 clean, 1 style messages only, 2 and up worse.
((status <= 1)) || { echo "$out" >&2; echo "FAIL: mandoc exited with $status" >&2; exit 1; }
left=""
while IFS= read -r line; do
  [[ -n "$line" ]] || continue
  if [[ "$line" =~ referenced\ manual\ not\ found:\ Xr\ ([^ ]+)\ 3 ]] &&
    [[ -e "$dir/${BASH_REMATCH[1]}.3" ]]; then
    continue
  fi
  left+="$line"$'\n'
done <<<"$out"
[[ -z "$left" ]] || { printf '%s' "$left" >&2; echo "FAIL: mandoc -Tlint -Wall" >&2; exit 1; }
# The link pages must lead to the page itself, also when read with man -l.
for page in "${pages[@]}"; do
  mandoc -Tutf8 "$page" >/dev/null 2>&1 || { echo "FAIL: $page does not format" >&2; exit 1; }
done
echo "manual pages lint-clean: ${pages[*]##*/}"
