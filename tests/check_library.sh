#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Checks what the built library carries: exactly the public symbols of
# lib/vornutil.map, each under its version node, also in its objects (and what
# the sources share, in namespace vornutil::detail); no call from the library to its
# own exports through an interposable symbol; the C library alone at run
# time (recorded as needed, but on OpenBSD, whose shared libraries leave it
# for the loader to bind); marked never to be unloaded; and no static
# initialisers.
# Usage: [TARGET_SYSTEM=NAME] check_library.sh LIBRARY OBJECT...
#   TARGET_SYSTEM: the system the library is built for, as CMake names it
#   (default: this machine's, uname -s)
set -euo pipefail
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
die() { echo "FAIL: $*" >&2; exit 1; }

(($# >= 2)) || die "usage: check_library.sh LIBRARY OBJECT... (got $# arguments)"
lib=$1
shift
# A cross build passes its own tools, and the system it builds for.
nm=${NM:-nm}
readelf=${READELF:-readelf}
system=${TARGET_SYSTEM:-$(uname -s)}
for tool in "$nm" "$readelf"; do
  command -v "$tool" >/dev/null || die "$tool not found"
done
for f in "$lib" "$@"; do
  [[ -f "$f" ]] || die "no such file: '$f'"
done

# The exports and their version nodes, as the one list of them says.
map=$(dirname "$0")/../lib/vornutil.map
[[ -f "$map" ]] || die "no export list at $map"
mapfile -t versioned < <(awk '
  /^[A-Za-z_][A-Za-z0-9_.]* *[{]?$/ { node = $1; sub(/[{]$/, "", node); next }
  /global:/ { in_global = 1; next }
  /local:/ || /^[}]/ { in_global = 0; next }
  in_global && /^ *[A-Za-z_][A-Za-z0-9_]*;/ { gsub(/[ ;]/, ""); print $0 "@@" node }
' "$map" | sort)
((${#versioned[@]} > 0)) || die "no version node or no exports in $map"
mapfile -t public < <(printf '%s\n' "${versioned[@]}" | sed 's/@@.*//' | sort)
is_public() {
  local p
  for p in "${public[@]}"; do [[ "$1" == "$p" ]] && return 0; done
  return 1
}

if [[ "$lib" == *.so* ]]; then
  # Defined global and weak symbols, with their versions, as nm names them
  # (readelf's columns differ between architectures); the linker's own
  # absolute symbol for the version node is left out.
  dynsyms=$("$nm" -D --defined-only "$lib")
  symbols=$(awk '$2 ~ /^[A-Z]$/ && $2 != "A" { print $3 }' <<<"$dynsyms" | sort | tr '\n' ' ')
  expected=$(printf '%s ' "${versioned[@]}")
  [[ "$symbols" == "$expected" ]] || fail "dynamic symbols are '$symbols', not '$expected'"

  # A relocation against one of our own names is a call or reference that a
  # program defining the same name would capture.
  relocs=$("$readelf" -rW "$lib")
  for p in "${public[@]}"; do
    if grep -Eq "[[:space:]]${p}(@[^ ]*)?[[:space:]]*\+" <<<"$relocs"; then
      fail "the library refers to its own $p through a relocation"
    fi
  done

  dynamic=$("$readelf" -d "$lib")
  # The C library, and the platform's libutil where pidfile() comes from it,
  # in any order: libc.so.N, OpenBSD's libc.so.N.M, musl's libc.musl-ARCH.so.1
  # or, for Debian's musl, whose libc.so has no SONAME, libc.so.
  needed=$(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
  libc=0
  for n in $needed; do
    # A path would break at the next version of the library it names.
    if [[ "$n" == */* ]]; then
      fail "NEEDED records the path $n, not a library's name"
    elif [[ "$n" =~ ^(libc\.so(\.[0-9]+(\.[0-9]+)?)?|libc\.musl-[^ ]+\.so\.[0-9]+)$ ]]; then
      libc=1
    elif [[ ! "$n" =~ ^libutil\.so(\.[0-9]+)*$ ]]; then
      fail "NEEDED lists $n, beyond the C library and libutil"
    fi
  done
  # OpenBSD's shared libraries do not record the C library, which its
  # compiler driver leaves off a shared link.
  ((libc == 1)) || [[ "$system" == OpenBSD ]] ||
    fail "NEEDED does not list the C library: '$(tr '\n' ' ' <<<"$needed")'"

  soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<<"$dynamic")
  [[ "$soname" == libvornutil.so.0 ]] || fail "SONAME is '$soname'"
  # Never unloaded, so a dlclose() does not run the exit handler early.
  grep -Eq '\(FLAGS_1\).*NODELETE' <<<"$dynamic" || fail "the library is not marked NODELETE"
fi

for obj in "$@"; do
  name=$(basename "$obj")
  sections=$("$readelf" -SW "$obj")
  [[ -n "$sections" ]] || die "readelf shows no sections in $name"
  if grep -Eq '\.(init_array|ctors)' <<<"$sections"; then
    fail "$name has static initialisers"
  fi
  # What a static link sees: the stand-ins and the private state must not be
  # there to clash with the C library, libbsd or the program. The compiler's
  # own helpers in COMDAT groups (such as i386's __x86.get_pc_thunk.*) are
  # merged by the linker with their twins and are no clash.
  comdat=" $("$readelf" -gW "$obj" | sed -n 's/^COMDAT group section \[ *[0-9]*\] *`[^'"'"']*'"'"' \[\([^]]*\)\].*/\1/p' | tr '\n' ' ') "
  # What the sources share among themselves lives in namespace
  # vornutil::detail: hidden in the shared library (checked above), and of a
  # mangled name that no C program, the C library or libbsd can define.
  globals=$("$nm" -g --defined-only "$obj" | awk '{ print $3 }')
  for sym in $globals; do
    is_public "$sym" || [[ "$comdat" == *" $sym "* ]] || [[ "$sym" == _ZN8vornutil6detail* ]] ||
      fail "$name defines the global symbol $sym"
  done
done
((status == 0)) || exit 1
echo "library checks passed: $lib and $# objects"
