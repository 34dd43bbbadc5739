# SPDX-License-Identifier: BSD-2-Clause
# What every Debian cross toolchain here shares; the target's own file sets
# vornutil_cross_target (the GNU triplet's first part) and includes this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${vornutil_cross_target})
set(CMAKE_C_COMPILER ${vornutil_cross_target}-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER ${vornutil_cross_target}-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${vornutil_cross_target}-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
