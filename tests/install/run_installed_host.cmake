# Installs the build into a scratch prefix, builds the C host against that
# prefix alone and runs it on the installed module. Run with cmake -P and:
#   BUILD_DIR    the build to install
#   HOST_SOURCE  this folder
#   SCRATCH      a folder of its own, emptied first
#   LIBDIR       the install's library folder, relative to the prefix
#   C_COMPILER   the C compiler
#   C_COMPILER_ID  its CMake id (GNU, Clang)
#   WARNINGS_AS_ERRORS  ON when the build makes warnings errors
#   SANITIZE     ON when the build is instrumented (the host must be too)
#   CORPUS       the corpus folder; its part is skipped when it is absent
#   ROUTE        find_package or pkg-config
#   PKG_CONFIG   the pkg-config program (ROUTE pkg-config)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

file(REMOVE_RECURSE "${SCRATCH}")
set(prefix "${SCRATCH}/prefix")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

set(sanitizer_flags "")
set(sanitizer_libraries "")
if(SANITIZE)
  set(sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  # The platform layer is C++: with clang, a C program that links it needs
  # the sanitizers' C++ runtime, which clang adds only for C++ links.
  if(C_COMPILER_ID MATCHES "Clang")
    set(sanitizer_libraries -fsanitize-link-c++-runtime -lstdc++)
  endif()
endif()
set(warning_flags -Wall -Wextra)
if(WARNINGS_AS_ERRORS)
  list(APPEND warning_flags -Werror)
endif()

if(ROUTE STREQUAL "find_package")
  string(REPLACE ";" " " c_flags "${sanitizer_flags}")
  string(REPLACE ";" " " link_flags "${sanitizer_libraries}")
  run("${CMAKE_COMMAND}" -S "${HOST_SOURCE}" -B "${SCRATCH}/build"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_C_FLAGS=${c_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}"
    "-DCMAKE_COMPILE_WARNING_AS_ERROR=${WARNINGS_AS_ERRORS}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DQX2BMP_EXPECTED_PREFIX=${prefix}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  run("${CMAKE_COMMAND}" --build "${SCRATCH}/build")
  set(host "${SCRATCH}/build/installed_host")
elseif(ROUTE STREQUAL "pkg-config")
  set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
  execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs qx2bmp
    OUTPUT_VARIABLE package_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  execute_process(COMMAND "${PKG_CONFIG}" --variable=libdir qx2bmp
    OUTPUT_VARIABLE package_libdir OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know qx2bmp in ${prefix}")
  endif()
  separate_arguments(package_flags UNIX_COMMAND "${package_flags}")
  set(host "${SCRATCH}/installed_host")
  run("${C_COMPILER}" -std=c11 ${warning_flags} ${sanitizer_flags}
    "${HOST_SOURCE}/host.c" -o "${host}" ${package_flags} "-Wl,-rpath,${package_libdir}"
    ${sanitizer_libraries})
else()
  message(FATAL_ERROR "ROUTE must be find_package or pkg-config, not '${ROUTE}'")
endif()

set(arguments "${prefix}/${LIBDIR}/libqx2bmp.so")
if(IS_DIRECTORY "${CORPUS}/bmpsuite")
  list(APPEND arguments "${CORPUS}")
else()
  message(STATUS "The BMP Suite corpus is absent: the host checks the module and its strings only")
endif()
run("${host}" ${arguments})
