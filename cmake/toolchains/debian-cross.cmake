# SPDX-License-Identifier: BSD-2-Clause
# Any Debian cross toolchain (g++-TRIPLET), named by its GNU triplet:
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/debian-cross.cmake \
#         -DVORNUTIL_CROSS_TRIPLET=arm-linux-gnueabihf ...
# ci/cross.sh sets the triplet and, where the results need one, an emulator.
if(NOT VORNUTIL_CROSS_TRIPLET)
  message(FATAL_ERROR "set VORNUTIL_CROSS_TRIPLET to a Debian cross triplet, such as i686-linux-gnu")
endif()
# Seen again by CMake's own checks, which read the toolchain file anew.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORNUTIL_CROSS_TRIPLET VORNUTIL_CROSS_EMULATOR)
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${VORNUTIL_CROSS_TRIPLET}")
set(CMAKE_C_COMPILER ${VORNUTIL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VORNUTIL_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${VORNUTIL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
if(VORNUTIL_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORNUTIL_CROSS_EMULATOR} -L /usr/${VORNUTIL_CROSS_TRIPLET})
endif()
