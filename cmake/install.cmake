# SPDX-License-Identifier: BSD-2-Clause
# Installs the library, its header, manual pages, CMake package and pkg-config module.
include(CMakePackageConfigHelpers)

set(VORNUTIL_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vornutil
    CACHE STRING "Where to install the CMake package files")

# Before anything is written, the directories the install is about to make
# are recorded beside install_manifest.txt: the uninstall target removes
# those, once empty, and no directory that was there before.
set(vornutil_destinations ${CMAKE_INSTALL_INCLUDEDIR} ${CMAKE_INSTALL_LIBDIR}
    ${CMAKE_INSTALL_LIBDIR}/pkgconfig ${VORNUTIL_INSTALL_CMAKEDIR} ${CMAKE_INSTALL_MANDIR}/man3
    ${CMAKE_INSTALL_DOCDIR})
if(CYGWIN)
  list(APPEND vornutil_destinations ${CMAKE_INSTALL_BINDIR})
endif()
set(vornutil_directories_record ${CMAKE_BINARY_DIR}/install_directories.txt)
install(CODE "set(vornutil_destinations [==[${vornutil_destinations}]==])
set(vornutil_directories_record [==[${vornutil_directories_record}]==])
include([==[${CMAKE_CURRENT_SOURCE_DIR}/cmake/install_directories.cmake]==])")

install(TARGETS vornutil EXPORT vornutil-targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT devel
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT devel
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT devel)

install(EXPORT vornutil-targets NAMESPACE vornutil::
  FILE vornutilTargets.cmake DESTINATION ${VORNUTIL_INSTALL_CMAKEDIR} COMPONENT devel)
export(EXPORT vornutil-targets NAMESPACE vornutil::
  FILE ${CMAKE_CURRENT_BINARY_DIR}/vornutilTargets.cmake)

configure_package_config_file(cmake/vornutilConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vornutilConfig.cmake
  INSTALL_DESTINATION ${VORNUTIL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vornutilConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornutilConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vornutilConfigVersion.cmake
        DESTINATION ${VORNUTIL_INSTALL_CMAKEDIR} COMPONENT devel)

# With relative install directories the module finds the prefix from where it
# lies, so an install moved with --prefix or DESTDIR still serves; directories
# given as absolute paths are kept as they are.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(vornutil_pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH vornutil_pc_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" vornutil_pc_up "${vornutil_pc_up}")
  set(vornutil_pc_prefix "\${pcfiledir}/${vornutil_pc_up}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(vornutil_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(vornutil_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
# The libraries a static link needs besides the library: libutil by name,
# and the threads library as the compiler wants it (-pthread or
# -lpthread), never CMake's target name.
set(vornutil_pc_libs_private "")
foreach(lib IN LISTS VORNUTIL_LIBS)
  if(lib STREQUAL "Threads::Threads")
    if(CMAKE_THREAD_LIBS_INIT)
      string(APPEND vornutil_pc_libs_private " ${CMAKE_THREAD_LIBS_INIT}")
    endif()
    continue()
  endif()
  get_filename_component(libname ${lib} NAME_WE)
  string(REGEX REPLACE "^lib" "" libname ${libname})
  string(APPEND vornutil_pc_libs_private " -l${libname}")
endforeach()
configure_file(cmake/vornutil.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vornutil.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vornutil.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT devel)

# The link pages are symbolic links to ov_pidfile.3, ov_pidfh_open.3 and
# ov_pidfile_signal.3, in the tree and installed, as the BSDs' MLINKS make
# them.
install(FILES man/ov_pidfile.3 man/issuid.3 man/ov_pid_file_write.3 man/ov_pid_file_delete.3
              man/ov_pidfh_open.3 man/ov_pidfh_write.3 man/ov_pidfh_close.3 man/ov_pidfh_remove.3
              man/ov_pidfh_fileno.3 man/ov_pidfh_open_path.3 man/ov_pidfh_path.3
              man/ov_pidfile_signal.3 man/ov_pidfile_signal_path.3
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT devel)
install(FILES LICENSE CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# Removes what the last install wrote: `cmake --build BUILD --target uninstall`.
# A project that builds vornutil as a part of its own has its own.
if(vornutil_top_level)
  add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${CMAKE_BINARY_DIR}/install_manifest.txt
            -DDIRECTORIES=${vornutil_directories_record}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/cmake/uninstall.cmake
    VERBATIM)
endif()
