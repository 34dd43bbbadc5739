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
# The entropy source for temporary names, the first found of these.
check_symbol_exists(getrandom "sys/random.h" VORNUTIL_HAVE_GETRANDOM)
check_symbol_exists(getentropy "sys/types.h;unistd.h;sys/random.h" VORNUTIL_HAVE_GETENTROPY)
check_symbol_exists(arc4random_buf "stdlib.h" VORNUTIL_HAVE_ARC4RANDOM_BUF)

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
  # Linked by name (-lutil), so that the library records the file name
  # alone, never the path with its version numbers (OpenBSD's libraries
  # have no SONAME); its directory, when the linker does not search it.
  if(VORNUTIL_HAVE_PIDFILE AND VORNUTIL_LIBUTIL)
    set(VORNUTIL_LIBS util)
    get_filename_component(vornutil_libutil_dir "${VORNUTIL_LIBUTIL}" DIRECTORY)
    if(NOT vornutil_libutil_dir IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
      set(VORNUTIL_LINK_DIRS ${vornutil_libutil_dir})
    endif()
  endif()
else()
  set(VORNUTIL_HAVE_PIDFILE 0)
endif()

# pthread_atfork() is in the C library itself with glibc 2.34 and later, musl
# and the BSDs; older systems keep it in the threads library.
check_symbol_exists(pthread_atfork "pthread.h" VORNUTIL_PTHREAD_ATFORK_IN_LIBC)
set(VORNUTIL_NEEDS_THREADS OFF)
if(NOT VORNUTIL_PTHREAD_ATFORK_IN_LIBC)
  set(THREADS_PREFER_PTHREAD_FLAG ON)
  find_package(Threads REQUIRED)
  list(APPEND VORNUTIL_LIBS Threads::Threads)
  # What the installed package and pkg-config module must ask for too.
  set(VORNUTIL_NEEDS_THREADS ON)
endif()
unset(CMAKE_REQUIRED_DEFINITIONS)
unset(CMAKE_REQUIRED_QUIET)

set(VORNUTIL_PIN_AT_RUNTIME 0)
if(BUILD_SHARED_LIBS)
  include(${CMAKE_CURRENT_LIST_DIR}/link_options.cmake)
endif()
if(VORNUTIL_PIN_AT_RUNTIME)
  check_symbol_exists(dladdr "dlfcn.h" VORNUTIL_HAVE_DLADDR)
  check_symbol_exists(RTLD_NODELETE "dlfcn.h" VORNUTIL_HAVE_RTLD_NODELETE)
  if(NOT VORNUTIL_HAVE_DLADDR OR NOT VORNUTIL_HAVE_RTLD_NODELETE)
    set(VORNUTIL_PIN_AT_RUNTIME 0)
    message(STATUS "Neither -z nodelete nor dladdr() and RTLD_NODELETE: unloading the shared "
                   "library runs its exit handler")
  endif()
endif()

foreach(v GETPROGNAME PROGRAM_INVOCATION_SHORT_NAME ISSETUGID GETAUXVAL GETRANDOM GETENTROPY
          ARC4RANDOM_BUF PIDFILE UTIL_H LIBUTIL_H)
  if(NOT VORNUTIL_HAVE_${v})
    set(VORNUTIL_HAVE_${v} 0)
  endif()
endforeach()
configure_file(lib/config.h.in ${CMAKE_CURRENT_BINARY_DIR}/lib/config.h)
