#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Configures and builds the shared library as for another ELF system
# (FreeBSD by default) whose linker keeps every library it is given
# (--no-as-needed), with this machine's compilers, and checks that it still
# keeps every promise of its link line: the C library alone at run time, one
# version node, never unloaded (tests/check_library.sh), and no C++ runtime
# on the link line at all.
# Usage: ci/other_system.sh [SYSTEM] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
system=${1:-FreeBSD}
build=${2:-build/other-system}
for tool in cmake ninja; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool not found" >&2; exit 1; }
done
cmake -S . -B "$build" -G Ninja --fresh -DCMAKE_SYSTEM_NAME="$system" \
  -DCMAKE_SHARED_LINKER_FLAGS=-Wl,--no-as-needed -DBUILD_TESTING=OFF -DVORNUTIL_BUILD_EXAMPLES=OFF \
  -DVORNUTIL_INSTALL=OFF -DVORNUTIL_WERROR=ON >/dev/null
cmake --build "$build"
link=$(ninja -C "$build" -t commands vornutil | grep -F -- "-o libvornutil.so")
for runtime in -lstdc++ -lc++ -lm -lgcc_s; do
  if [[ " $link " == *" $runtime "* ]]; then
    echo "FAIL: the library's link line holds $runtime: $link" >&2
    exit 1
  fi
done
TARGET_SYSTEM=$system bash tests/check_library.sh "$build/libvornutil.so" "$build"/CMakeFiles/vornutil.dir/lib/*.o
echo "configured as $system: no C++ runtime on the link line, and the library's checks pass"
