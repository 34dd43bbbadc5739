# SPDX-License-Identifier: BSD-2-Clause
# Removes what `cmake --install` wrote, as it listed it in MANIFEST, then,
# of the directories, only those the install made, as it recorded them in
# DIRECTORIES, and only those left empty: a directory that was there before
# stays. As root it then refreshes the loader's cache, if that knew the
# library where it was installed. The uninstall target runs it:
#   cmake -DMANIFEST=FILE -DDIRECTORIES=FILE -P uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: no ${MANIFEST}, which cmake --install writes")
endif()
file(STRINGS "${MANIFEST}" files)

# Whether the loader's cache knows the library's directory, asked before it
# goes.
find_program(ldconfig ldconfig PATHS /sbin /usr/sbin)
set(cache "")
if(ldconfig)
  execute_process(COMMAND "${ldconfig}" -p OUTPUT_VARIABLE cache ERROR_QUIET)
endif()
set(cached OFF)
foreach(f IN LISTS files)
  if(f MATCHES "/libvornutil\\.so[^/]*$")
    get_filename_component(dir "${f}" DIRECTORY)
    string(FIND "${cache}" "=> ${dir}/libvornutil.so" at)
    if(at GREATER -1)
      set(cached ON)
    endif()
  endif()
endforeach()

foreach(f IN LISTS files)
  if(EXISTS "${f}" OR IS_SYMLINK "${f}")
    file(REMOVE "${f}")
    if(EXISTS "${f}" OR IS_SYMLINK "${f}")
      message(FATAL_ERROR "Could not remove ${f}")
    endif()
    message(STATUS "Removed: ${f}")
  else()
    message(STATUS "Already gone: ${f}")
  endif()
endforeach()

# Deepest first: each directory sorts after its parents.
set(made "")
if(EXISTS "${DIRECTORIES}")
  file(STRINGS "${DIRECTORIES}" made)
endif()
list(SORT made)
list(REVERSE made)
foreach(dir IN LISTS made)
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    # rmdir removes only an empty directory.
    execute_process(COMMAND rmdir -- "${dir}" RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0)
      message(STATUS "Removed: ${dir}/")
    else()
      message(STATUS "Left, not empty: ${dir}/")
    endif()
  endif()
endforeach()

if(cached)
  execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(uid STREQUAL "0")
    execute_process(COMMAND "${ldconfig}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "ldconfig failed: ${rc}")
    endif()
    message(STATUS "Refreshed the loader's cache")
  else()
    message(STATUS "The loader's cache still names the library: run ldconfig as root")
  endif()
endif()
