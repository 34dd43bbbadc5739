# SPDX-License-Identifier: BSD-2-Clause
# 32-bit x86 with Debian's cross compilers (g++-i686-linux-gnu). An x86_64
# kernel runs the results directly, with the i386 C and C++ libraries that
# Debian's libc6-i386 and lib32stdc++6 put in /lib32.
set(vornutil_cross_target i686)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
