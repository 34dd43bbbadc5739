#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Lints the manual pages with every warning class mandoc has.
#   check_manpages.sh MAN_DIR               everything but cross-references
#   check_manpages.sh MAN_DIR --references  that each cross-reference names a
#       page the system has, which mandoc reads from the manual database
#       (run makewhatis after installing manpages-dev); exits 77, a skip,
#       when there is none. References to this library's own pages, not
#       installed yet, are checked against the tree instead.
set -euo pipefail
dir=${1:?usage: check_manpages.sh MAN_DIR [--references]}
references=0
[[ "${2:-}" == --references ]] && references=1
command -v mandoc >/dev/null || { echo "FAIL: mandoc not found" >&2; exit 1; }
pages=("$dir"/*.3)
[[ -f "${pages[0]}" ]] || { echo "FAIL: no manual pages in '$dir'" >&2; exit 1; }
if ((references == 1)) && [[ ! -f /usr/share/man/mandoc.db ]]; then
  echo "skipped: no /usr/share/man/mandoc.db to look references up in (run makewhatis)"
  exit 77
fi

status=0
out=$(mandoc -Tlint -Wall "${pages[@]}" 2>&1) || status=$?
# mandoc's exit status: 0 clean, 1 style messages only, 2 and up worse.
((status <= 1)) || { echo "$out" >&2; echo "FAIL: mandoc exited with $status" >&2; exit 1; }
left=""
while IFS= read -r line; do
  [[ -n "$line" ]] || continue
  if [[ "$line" =~ referenced\ manual\ not\ found:\ Xr\ ([^ ]+)\ ([0-9]) ]]; then
    ((references == 1)) || continue
    [[ ${BASH_REMATCH[2]} == 3 && -e "$dir/${BASH_REMATCH[1]}.3" ]] && continue
  elif ((references == 1)); then
    continue
  fi
  left+="$line"$'\n'
done <<<"$out"
[[ -z "$left" ]] || { printf '%s' "$left" >&2; echo "FAIL: mandoc -Tlint -Wall" >&2; exit 1; }
if ((references == 1)); then
  echo "every cross-reference names an existing page"
else
  for page in "${pages[@]}"; do
    mandoc -Tutf8 "$page" >/dev/null 2>&1 || { echo "FAIL: $page does not format" >&2; exit 1; }
  done
  echo "manual pages lint-clean: ${pages[*]##*/}"
fi
