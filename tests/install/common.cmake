# What the scripts that build C programs against an install of the build
# share. Each is run with cmake -P and these variables:
#   BUILD_DIR      the build to install
#   SCRATCH        a folder of its own, emptied first
#   LIBDIR         the install's library folder, relative to the prefix
#   C_COMPILER     the C compiler, C_COMPILER_ID its CMake id (GNU, Clang)
#   WARNINGS_AS_ERRORS  ON when the build makes warnings errors
#   SANITIZE       ON when the build is instrumented (the programs must be too)
#   PKG_CONFIG     the pkg-config program

# Runs a command, failing the script with its output when it fails; what it
# printed is left in `output`.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# Installs the build into ${SCRATCH}/prefix, the scratch folder emptied
# first; sets `prefix`, and points pkg-config at it alone.
macro(install_into_scratch)
  file(REMOVE_RECURSE "${SCRATCH}")
  set(prefix "${SCRATCH}/prefix")
  run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")
  set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
endmacro()

set(c_flags -std=c11 -Wall -Wextra)
if(WARNINGS_AS_ERRORS)
  list(APPEND c_flags -Werror)
endif()
set(sanitizer_flags "")
set(sanitizer_libraries "")
if(SANITIZE)
  set(sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  # The libraries are C++: with clang, a C program that links them needs
  # the sanitizers' C++ runtime, which clang adds only for C++ links.
  if(C_COMPILER_ID MATCHES "Clang")
    set(sanitizer_libraries -fsanitize-link-c++-runtime -lstdc++)
  endif()
endif()

# Builds the C file `source` as `program` with the compiler and nothing but
# what `pkg-config --cflags --libs package` gives: no rpath of its own.
function(build_with_pkg_config package source program)
  execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs ${package}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know ${package} in ${prefix}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  run("${C_COMPILER}" ${c_flags} ${sanitizer_flags} "${source}" -o "${program}" ${flags}
      ${sanitizer_libraries})
endfunction()

# Builds the CMake project in `source_dir`, which finds its package with
# find_package, against the scratch prefix alone; EXPECTED_PREFIX lets it
# check that the package came from there.
function(build_with_find_package source_dir)
  string(REPLACE ";" " " compile "${sanitizer_flags}")
  string(REPLACE ";" " " link "${sanitizer_libraries}")
  if(WARNINGS_AS_ERRORS)
    string(APPEND compile " -Werror")
  endif()
  run("${CMAKE_COMMAND}" -S "${source_dir}" -B "${SCRATCH}/build"
    "-DCMAKE_C_COMPILER=${C_COMPILER}" "-DCMAKE_C_FLAGS=${compile}"
    "-DCMAKE_EXE_LINKER_FLAGS=${link}"
    "-DCMAKE_PREFIX_PATH=${prefix}" "-DEXPECTED_PREFIX=${prefix}"
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  run("${CMAKE_COMMAND}" --build "${SCRATCH}/build")
endfunction()
