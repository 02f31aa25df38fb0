# Installs the build into a scratch prefix, builds the C program of read/
# against the installed qxread package alone, and runs it on fixtures the
# build's generator writes, with no LD_LIBRARY_PATH and no rpath of its
# own: what the package gives must find the library, the library the
# platform and the module. Run with cmake -P and:
#   BUILD_DIR      the build to install
#   PROGRAM_SOURCE the read/ folder beside this script
#   SCRATCH        a folder of its own, emptied first
#   LIBDIR         the install's library folder, relative to the prefix
#   MAKE_FIXTURES  the generator of the bitmaps
#   C_COMPILER     the C compiler
#   C_COMPILER_ID  its CMake id (GNU, Clang)
#   WARNINGS_AS_ERRORS  ON when the build makes warnings errors
#   SANITIZE       ON when the build is instrumented (the program must be too)
#   ROUTE          find_package or pkg-config
#   PKG_CONFIG     the pkg-config program (ROUTE pkg-config)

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
set(fixtures "${SCRATCH}/fixtures")
file(MAKE_DIRECTORY "${fixtures}")
run("${MAKE_FIXTURES}" "${fixtures}")

set(sanitizer_flags "")
set(sanitizer_libraries "")
if(SANITIZE)
  set(sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  # libqxread is C++: with clang, a C program that links it needs the
  # sanitizers' C++ runtime, which clang adds only for C++ links.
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
  run("${CMAKE_COMMAND}" -S "${PROGRAM_SOURCE}" -B "${SCRATCH}/build"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_C_FLAGS=${c_flags}"
    "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}"
    "-DCMAKE_COMPILE_WARNING_AS_ERROR=${WARNINGS_AS_ERRORS}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DQXREAD_EXPECTED_PREFIX=${prefix}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  run("${CMAKE_COMMAND}" --build "${SCRATCH}/build")
  set(program "${SCRATCH}/build/read_host")
elseif(ROUTE STREQUAL "pkg-config")
  set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
  execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs qxread
    OUTPUT_VARIABLE package_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know qxread in ${prefix}")
  endif()
  separate_arguments(package_flags UNIX_COMMAND "${package_flags}")
  set(program "${SCRATCH}/read_host")
  run("${C_COMPILER}" -std=c11 ${warning_flags} ${sanitizer_flags}
    "${PROGRAM_SOURCE}/read_host.c" -o "${program}" ${package_flags} ${sanitizer_libraries})
else()
  message(FATAL_ERROR "ROUTE must be find_package or pkg-config, not '${ROUTE}'")
endif()

# Nothing from the environment may help the program find the library or
# the module.
run("${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH --unset=QXREAD_MODULE
  "${program}" "${fixtures}" "${prefix}")
