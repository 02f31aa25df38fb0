# Builds the C examples of the README (the library) and of docs/module.md
# (a host of the module) as a user would, against an install in a scratch
# prefix, through pkg-config alone, and runs them on a bundled sample with
# no LD_LIBRARY_PATH; sees that the install holds the documents, and that
# its qxhost converts the sample with nothing set either. Run with cmake
# -P, the variables of common.cmake and:
#   SOURCE_DIR   the project's folder
#   DOCDIR       the install's documentation folder, relative to the prefix
#   HOST         ON when qxhost is built

include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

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

install_into_scratch()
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
  build_with_pkg_config(${package} "${program}.c" "${program}")
  # From another folder, with nothing in the environment to find the
  # libraries by.
  run("${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH --unset=QXREAD_MODULE
      "${CMAKE_COMMAND}" -E chdir / "${program}" "${sample}")
  string(FIND "${output}" "${expected}" found)
  if(found LESS 0)
    message(FATAL_ERROR "the example of ${file} printed '${output}', not '${expected}'")
  endif()
endforeach()

foreach(document "${DOCDIR}/README.md" "${DOCDIR}/docs/qxhost.md" "${DOCDIR}/docs/module.md"
                 "${DOCDIR}/docs/library.md")
  if(NOT EXISTS "${prefix}/${document}")
    message(FATAL_ERROR "the install lacks ${document}")
  endif()
endforeach()
if(HOST)
  foreach(made "share/man/man1/qxhost.1" "share/bash-completion/completions/qxhost")
    if(NOT EXISTS "${prefix}/${made}")
      message(FATAL_ERROR "the install lacks ${made}")
    endif()
  endforeach()
  run("${CMAKE_COMMAND}" -E env --unset=LD_LIBRARY_PATH --unset=QXREAD_MODULE
      "${CMAKE_COMMAND}" -E chdir / "${prefix}/bin/qxhost" convert "${sample}" "${SCRATCH}/sunset.png")
  if(NOT EXISTS "${SCRATCH}/sunset.png")
    message(FATAL_ERROR "the installed qxhost wrote no sunset.png")
  endif()
  # Its help names the module where the install put it.
  run("${CMAKE_COMMAND}" -E env --unset=QXREAD_MODULE "${prefix}/bin/qxhost" convert --help)
  file(REAL_PATH "${prefix}/${LIBDIR}" libdir)
  string(FIND "${output}" "(default: ${libdir}/libqx2bmp.so)" named)
  if(named LESS 0)
    message(FATAL_ERROR "the installed qxhost's help does not name ${libdir}/libqx2bmp.so:\n${output}")
  endif()
endif()
