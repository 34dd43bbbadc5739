# SPDX-License-Identifier: BSD-2-Clause
# Runs the demo with its PID file in a folder of the build, then shows that
# the file is gone once the demo has exited.
#   cmake -DDEMO=path/to/pidfile_demo -DDIR=folder/ -P run_demo.cmake
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
set(ENV{VORN_PIDFILE_DIR} "${DIR}/")
execute_process(COMMAND "${DEMO}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pidfile_demo failed: ${rc}")
endif()
get_filename_component(name "${DEMO}" NAME)
if(EXISTS "${DIR}/${name}.pid")
  message(FATAL_ERROR "after the demo's exit ${DIR}/${name}.pid is still there")
endif()
message("after the demo's exit: ${DIR}/${name}.pid is gone")
