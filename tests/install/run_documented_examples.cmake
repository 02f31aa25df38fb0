# Builds the C examples of the README (the library) and of docs/module.md
# (a host of the module) as a user would, against an install in a scratch
# prefix, through pkg-config alone, and runs them on a bundled sample with
# no LD_LIBRARY_PATH. Run with cmake -P and:
#   BUILD_DIR    the build to install
#   SOURCE_DIR   the project's folder
#   SCRATCH      a folder of its own, emptied first
#   LIBDIR       the install's library folder, relative to the prefix
#   C_COMPILER   the C compiler, C_COMPILER_ID its CMake id
#   WARNINGS_AS_ERRORS  ON when the build makes warnings errors
#   SANITIZE     ON when the build is instrumented (the examples must be too)
#   PKG_CONFIG   the pkg-config program

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}\n${out}${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

# The first C block after `heading` in `file`.
function(c_block file heading into)
  file(READ "${file}" text)
  string(FIND "${text}" "${heading}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${file} has no heading '${heading}'")
  endif()
  string(SUBSTRING "${text}" ${at} -1 text)
  string(FIND "${text}" "```c\n" begin)
  if(begin LESS 0)
    message(FATAL_ERROR "${file} has no C example after '${heading}'")
  endif()
  math(EXPR begin "${begin} + 5")
  string(SUBSTRING "${text}" ${begin} -1 text)
  string(FIND "${text}" "```" end)
  string(SUBSTRING "${text}" 0 ${end} text)
  file(WRITE "${into}" "${text}")
endfunction()

file(REMOVE_RECURSE "${SCRATCH}")
set(prefix "${SCRATCH}/prefix")
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

set(flags -std=c11 -Wall -Wextra)
if(WARNINGS_AS_ERRORS)
  list(APPEND flags -Werror)
endif()
set(libraries "")
if(SANITIZE)
  list(APPEND flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  # The libraries are C++: with clang, a C program that links them needs
  # the sanitizers' C++ runtime, which clang adds only for C++ links.
  if(C_COMPILER_ID MATCHES "Clang")
    set(libraries -fsanitize-link-c++-runtime -lstdc++)
  endif()
endif()

set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
set(sample "${SOURCE_DIR}/samples/sunset-rle8.bmp")
foreach(example "README.md|## The library|qxread|320 x 200, 200 rows: whole"
                "docs/module.md|## Using it from a host|qx2bmp|320 x 200")
  string(REPLACE "|" ";" example "${example}")
  list(GET example 0 file)
  list(GET example 1 heading)
  list(GET example 2 package)
  list(GET example 3 expected)
  set(program "${SCRATCH}/${package}-example")
  c_block("${SOURCE_DIR}/${file}" "${heading}" "${program}.c")
  execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs ${package}
    OUTPUT_VARIABLE package_flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know ${package} in ${prefix}")
  endif()
  separate_arguments(package_flags UNIX_COMMAND "${package_flags}")
  run("${C_COMPILER}" ${flags} "${program}.c" -o "${program}" ${package_flags} ${libraries})
  # From another folder, with nothing in the environment to find the
  # libraries by.
  run("${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH --unset=QXREAD_MODULE
      "${CMAKE_COMMAND}" -E chdir / "${program}" "${sample}")
  string(FIND "${output}" "${expected}" found)
  if(found LESS 0)
    message(FATAL_ERROR "the example of ${file} printed '${output}', not '${expected}'")
  endif()
endforeach()
