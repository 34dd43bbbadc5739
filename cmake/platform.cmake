# SPDX-License-Identifier: BSD-2-Clause
# Finds what the platform offers and writes the private configuration header.
include(CheckIncludeFile)
include(CheckSymbolExists)

set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE -D_BSD_SOURCE -D_DEFAULT_SOURCE)
set(CMAKE_REQUIRED_QUIET ON)
check_symbol_exists(getprogname "stdlib.h" VORNUTIL_HAVE_GETPROGNAME)
check_symbol_exists(program_invocation_short_name "errno.h"
                    VORNUTIL_HAVE_PROGRAM_INVOCATION_SHORT_NAME)
check_symbol_exists(issetugid "unistd.h" VORNUTIL_HAVE_ISSETUGID)
check_symbol_exists(getauxval "sys/auxv.h" VORNUTIL_HAVE_GETAUXVAL)

# pidfile(3) lives in the BSDs' libutil, declared in util.h or libutil.h.
set(VORNUTIL_LIBS "")
check_include_file(util.h VORNUTIL_HAVE_UTIL_H)
check_include_file(libutil.h VORNUTIL_HAVE_LIBUTIL_H)
if(VORNUTIL_HAVE_UTIL_H OR VORNUTIL_HAVE_LIBUTIL_H)
  if(VORNUTIL_HAVE_UTIL_H)
    set(vornutil_pidfile_header util.h)
  else()
    set(vornutil_pidfile_header libutil.h)
  endif()
  find_library(VORNUTIL_LIBUTIL util)
  if(VORNUTIL_LIBUTIL)
    set(CMAKE_REQUIRED_LIBRARIES ${VORNUTIL_LIBUTIL})
  endif()
  check_symbol_exists(pidfile "sys/types.h;${vornutil_pidfile_header}" VORNUTIL_HAVE_PIDFILE)
  unset(CMAKE_REQUIRED_LIBRARIES)
  if(VORNUTIL_HAVE_PIDFILE AND VORNUTIL_LIBUTIL)
    set(VORNUTIL_LIBS ${VORNUTIL_LIBUTIL})
  endif()
else()
  set(VORNUTIL_HAVE_PIDFILE 0)
endif()

# pthread_atfork() is in the C library itself with glibc 2.34 and later, musl
# and the BSDs; older systems keep it in the threads library.
check_symbol_exists(pthread_atfork "pthread.h" VORNUTIL_PTHREAD_ATFORK_IN_LIBC)
if(NOT VORNUTIL_PTHREAD_ATFORK_IN_LIBC)
  set(THREADS_PREFER_PTHREAD_FLAG ON)
  find_package(Threads REQUIRED)
  list(APPEND VORNUTIL_LIBS Threads::Threads)
endif()
unset(CMAKE_REQUIRED_DEFINITIONS)
unset(CMAKE_REQUIRED_QUIET)

foreach(v GETPROGNAME PROGRAM_INVOCATION_SHORT_NAME ISSETUGID GETAUXVAL PIDFILE UTIL_H LIBUTIL_H)
  if(NOT VORNUTIL_HAVE_${v})
    set(VORNUTIL_HAVE_${v} 0)
  endif()
endforeach()
configure_file(lib/config.h.in ${CMAKE_CURRENT_BINARY_DIR}/lib/config.h)
