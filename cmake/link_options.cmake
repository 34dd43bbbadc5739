# SPDX-License-Identifier: BSD-2-Clause
# The shared library's link options, each used where the linker accepts it,
# whatever the system is called; sets vornutil_link_options and
# VORNUTIL_PIN_AT_RUNTIME (no -z nodelete: the library pins itself when it
# registers, where the system can).
include(CheckCSourceCompiles)

# Whether the C compiler links with flag the way the library is linked: a
# shared library that calls into the C library. Some drivers (OpenBSD's)
# leave the C library out of a shared link, for the loader to bind, and
# there --no-undefined fails: it is then left off, rather than the C
# library added, which those systems' shared libraries do not record. The
# version script alone is tried on a program, since it names symbols that
# the trial does not define. The result in var.
function(vornutil_check_link_option flag var)
  set(CMAKE_REQUIRED_QUIET ON)
  if(flag MATCHES "version-script")
    set(CMAKE_REQUIRED_LINK_OPTIONS ${flag})
    check_c_source_compiles("int main(void) { return 0; }" ${var})
  else()
    set(CMAKE_REQUIRED_FLAGS ${CMAKE_C_COMPILE_OPTIONS_PIC})
    set(CMAKE_REQUIRED_LINK_OPTIONS ${CMAKE_SHARED_LIBRARY_CREATE_C_FLAGS} ${flag})
    check_c_source_compiles("#include <stdlib.h>
      const char *vornutil_link_trial(void) { return getenv(\"HOME\"); }" ${var})
  endif()
endfunction()

set(vornutil_link_options "")
set(VORNUTIL_PIN_AT_RUNTIME 1)
# These are options of the ELF linkers (GNU ld, gold, lld): a Mach-O or PE
# linker has none of them, and some compiler drivers take them there in
# silence.
if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF")
  set(vornutil_link_checks
      # Only the libraries the library calls into are recorded as needed.
      "-Wl,--as-needed" as_needed
      "-Wl,--no-undefined" no_undefined
      "-Wl,-z,now" z_now
      "-Wl,-z,relro" z_relro
      # Never unloaded: its exit handler must run at the exit of the
      # program, not when a dlclose() drops the last reference.
      "-Wl,-z,nodelete" z_nodelete
      # The export list, enforced when linking too, under one version node.
      "-Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/lib/vornutil.map" version_script)
  list(LENGTH vornutil_link_checks vornutil_n)
  math(EXPR vornutil_last "${vornutil_n} - 1")
  foreach(i RANGE 0 ${vornutil_last} 2)
    math(EXPR j "${i} + 1")
    list(GET vornutil_link_checks ${i} flag)
    list(GET vornutil_link_checks ${j} name)
    vornutil_check_link_option("${flag}" VORNUTIL_LINKER_${name})
    if(VORNUTIL_LINKER_${name})
      list(APPEND vornutil_link_options "${flag}")
    endif()
  endforeach()
  if(VORNUTIL_LINKER_z_nodelete)
    set(VORNUTIL_PIN_AT_RUNTIME 0)
  endif()
endif()
if(VORNUTIL_PIN_AT_RUNTIME)
  message(STATUS "The linker has no -z nodelete: the library pins itself when it registers")
endif()
