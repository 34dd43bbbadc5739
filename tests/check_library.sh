#!/usr/bin/env bash
# Checks what the built library carries: exactly the public symbols, also in
# its objects, the C library alone at run time, and no static initialisers.
# Usage: check_library.sh LIBRARY OBJECT...
set -euo pipefail
lib=$1
shift
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

if [[ "$lib" == *.so* ]]; then
  symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
  expected="issuid ov_pid_file_delete ov_pid_file_write ov_pidfile "
  [[ "$symbols" == "$expected" ]] || fail "dynamic symbols are '$symbols', not '$expected'"

  needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
  [[ "$needed" =~ ^(libc\.so\.[0-9]+|libc\.musl-[^ ]+\.so\.[0-9]+)\ (libutil\.so[^ ]*\ )?$ ]] ||
    fail "NEEDED is '$needed', not the C library alone"

  soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [[ "$soname" == libvornutil.so.0 ]] || fail "SONAME is '$soname'"
fi

public=" issuid ov_pid_file_delete ov_pid_file_write ov_pidfile "
for obj in "$@"; do
  if readelf -SW "$obj" | grep -Eq '\.(init_array|ctors)'; then
    fail "$(basename "$obj") has static initialisers"
  fi
  # What a static link sees: the stand-ins and the private state must not be
  # there to clash with the C library, libbsd or the program.
  for sym in $(nm -g --defined-only "$obj" | awk '{print $3}'); do
    [[ "$public" == *" $sym "* ]] || fail "$(basename "$obj") defines the global symbol $sym"
  done
done
[[ $status == 0 ]] && echo "library checks passed: $lib"
exit $status
