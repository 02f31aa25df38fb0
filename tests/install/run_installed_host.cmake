# Installs the build into a scratch prefix, builds the C host against that
# prefix alone and runs it on the installed module. Run with cmake -P, the
# variables of common.cmake and:
#   HOST_SOURCE  this folder
#   CORPUS       the corpus folder; its part is skipped when it is absent
#   ROUTE        find_package or pkg-config
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

install_into_scratch()
if(ROUTE STREQUAL "find_package")
  build_with_find_package("${HOST_SOURCE}")
  set(host "${SCRATCH}/build/installed_host")
elseif(ROUTE STREQUAL "pkg-config")
  set(host "${SCRATCH}/installed_host")
  build_with_pkg_config(qx2bmp "${HOST_SOURCE}/host.c" "${host}")
else()
  message(FATAL_ERROR "ROUTE must be find_package or pkg-config, not '${ROUTE}'")
endif()

set(arguments "${prefix}/${LIBDIR}/libqx2bmp.so")
if(IS_DIRECTORY "${CORPUS}/bmpsuite")
  list(APPEND arguments "${CORPUS}")
else()
  message(STATUS "The BMP Suite corpus is absent: the host checks the module and its strings only")
endif()
run("${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH "${host}" ${arguments})
