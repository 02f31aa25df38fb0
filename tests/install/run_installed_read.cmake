# Installs the build into a scratch prefix, builds the C program of read/
# against the installed qxread package alone, and runs it on fixtures the
# build's generator writes, with no LD_LIBRARY_PATH and no rpath of its
# own: what the package gives must find the library, the library the
# platform and the module. Run with cmake -P, the variables of
# common.cmake and:
#   PROGRAM_SOURCE the read/ folder beside this script
#   MAKE_FIXTURES  the generator of the bitmaps
#   ROUTE          find_package or pkg-config

include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

install_into_scratch()
set(fixtures "${SCRATCH}/fixtures")
file(MAKE_DIRECTORY "${fixtures}")
run("${MAKE_FIXTURES}" "${fixtures}")

if(ROUTE STREQUAL "find_package")
  build_with_find_package("${PROGRAM_SOURCE}")
  set(program "${SCRATCH}/build/read_host")
elseif(ROUTE STREQUAL "pkg-config")
  set(program "${SCRATCH}/read_host")
  build_with_pkg_config(qxread "${PROGRAM_SOURCE}/read_host.c" "${program}")
else()
  message(FATAL_ERROR "ROUTE must be find_package or pkg-config, not '${ROUTE}'")
endif()

# Nothing from the environment may help the program find the library or
# the module.
run("${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH --unset=QXREAD_MODULE
  "${program}" "${fixtures}" "${prefix}")
