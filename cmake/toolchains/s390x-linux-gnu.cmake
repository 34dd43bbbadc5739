# SPDX-License-Identifier: BSD-2-Clause
# 64-bit big-endian IBM Z with Debian's cross compilers
# (g++-s390x-linux-gnu), run under qemu-user.
set(vornutil_cross_target s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x -L /usr/s390x-linux-gnu)
