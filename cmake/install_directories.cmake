# SPDX-License-Identifier: BSD-2-Clause
# Run by the install before it writes anything. Records, one a line, in the
# file vornutil_directories_record the directories the install is about to
# make: those of vornutil_destinations (under the prefix, or absolute) and
# their parents that do not exist yet, so that the uninstall removes these
# and no directory that was there before. What an earlier install made and
# is still there stays in the record.
set(made "")
if(EXISTS "${vornutil_directories_record}")
  file(STRINGS "${vornutil_directories_record}" earlier)
  foreach(dir IN LISTS earlier)
    if(IS_DIRECTORY "${dir}")
      list(APPEND made "${dir}")
    endif()
  endforeach()
endif()
foreach(dest IN LISTS vornutil_destinations)
  if(NOT IS_ABSOLUTE "${dest}")
    set(dest "${CMAKE_INSTALL_PREFIX}/${dest}")
  endif()
  get_filename_component(dir "$ENV{DESTDIR}${dest}" ABSOLUTE)
  while(NOT EXISTS "${dir}" AND NOT IS_SYMLINK "${dir}")
    list(APPEND made "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES made)
string(REPLACE ";" "\n" made "${made}")
file(WRITE "${vornutil_directories_record}" "${made}\n")
