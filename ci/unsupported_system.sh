#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Configuring for a system the library does not serve (Windows) stops at
# once, with one clear message, before anything is compiled.
# Usage: ci/unsupported_system.sh [BUILD_DIR]   (default: build/windows)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/windows}
rm -rf "$build"
if out=$(cmake -S . -B "$build" -DCMAKE_SYSTEM_NAME=Windows 2>&1); then
  echo "FAIL: configuring for Windows succeeded" >&2
  exit 1
fi
grep -q "vornutil is for Unix-like systems" <<<"$out" ||
  { echo "$out" >&2; echo "FAIL: configuring for Windows failed without the message" >&2; exit 1; }
echo "Windows: configuring stops with: $(grep -m1 -o 'vornutil is for Unix-like systems.*' <<<"$out")"
