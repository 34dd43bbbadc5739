# SPDX-License-Identifier: BSD-2-Clause
# macOS, cross-compiled with Zig's bundled clang, SDK headers and libSystem
# stubs. VORNUTIL_ZIG_BIN names a directory holding zig-cc, zig-c++, zig-ar
# and zig-ranlib, wrappers that run "zig cc -target ARCH-macos" and so on;
# ci/macos.sh makes them. VORNUTIL_ZIG_ARCH is x86_64 or aarch64.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORNUTIL_ZIG_BIN VORNUTIL_ZIG_ARCH)
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${VORNUTIL_ZIG_ARCH})
set(CMAKE_C_COMPILER ${VORNUTIL_ZIG_BIN}/zig-cc)
set(CMAKE_CXX_COMPILER ${VORNUTIL_ZIG_BIN}/zig-c++)
set(CMAKE_AR ${VORNUTIL_ZIG_BIN}/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VORNUTIL_ZIG_BIN}/zig-ranlib CACHE FILEPATH "")
set(CMAKE_OSX_SYSROOT "")
