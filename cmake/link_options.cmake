# SPDX-License-Identifier: BSD-2-Clause
# The shared library's link options, each used where the linker accepts it,
# whatever the system is called; sets vornutil_link_options and
# VORNUTIL_PIN_AT_RUNTIME (no -z nodelete: the library pins itself when it
# registers, where the system can).
include(CheckCSourceCompiles)

# Whether the C compiler links a program with flag; the result in var.
function(vornutil_check_link_option flag var)
  set(CMAKE_REQUIRED_LINK_OPTIONS ${flag})
  set(CMAKE_REQUIRED_QUIET ON)
  check_c_source_compiles("int main(void) { return 0; }" ${var})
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
