#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The C compiler, driven as OpenBSD's driver links a shared library: without
# the C library, which the loader binds. glibc keeps a few functions
# (atexit) in a static part that every object linking it must carry, since
# its shared part does not export them: that part is linked in, as OpenBSD's
# C library, whole in its shared part, needs no such thing; so is libgcc.
# Everything else goes to cc as given.
set -euo pipefail
for arg in "$@"; do
  if [[ "$arg" == -shared ]]; then
    static_part=$(cc -print-file-name=libc_nonshared.a)
    [[ "$static_part" == /* ]] || static_part=
    exec cc "$@" -nodefaultlibs ${static_part:+"$static_part"} -lgcc
  fi
done
exec cc "$@"
