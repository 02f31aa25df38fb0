# Installs the build into a scratch prefix and loads the gdk-pixbuf loader
# from the module folder there, with no LD_LIBRARY_PATH and no QXREAD_MODULE:
# gdk-pixbuf-query-loaders must load it and list it, and, where installed,
# gdk-pixbuf-thumbnailer must make a thumbnail through it alone. Run with
# cmake -P and:
#   BUILD_DIR, SCRATCH, LIBDIR  as common.cmake says
#   MODULEDIR      the loader's folder, relative to the prefix
#   QUERY_LOADERS  gdk-pixbuf-query-loaders
#   THUMBNAILER    gdk-pixbuf-thumbnailer, or a false value
#   FOREIGN_ENV    NAME=value settings those programs need to load an
#                  instrumented loader (may be empty)
#   PICTURE        a bitmap to make a thumbnail of

include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

install_into_scratch()
set(loader "${prefix}/${MODULEDIR}/libpixbufloader-qx2bmp.so")
if(NOT EXISTS "${loader}")
  message(FATAL_ERROR "the loader is not installed at ${loader}")
endif()

set(bare ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH --unset=QXREAD_MODULE ${FOREIGN_ENV})
run(${bare} "${QUERY_LOADERS}" "${loader}")
string(FIND "${output}" "\"qx2bmp\"" listed)
if(listed EQUAL -1)
  message(FATAL_ERROR "gdk-pixbuf-query-loaders does not list the installed loader:\n${output}")
endif()
set(cache "${SCRATCH}/loaders.cache")
file(WRITE "${cache}" "${output}")

if(THUMBNAILER)
  run(${bare} "GDK_PIXBUF_MODULE_FILE=${cache}" "${THUMBNAILER}" -s 32 "${PICTURE}"
      "${SCRATCH}/thumbnail.png")
  file(READ "${SCRATCH}/thumbnail.png" head LIMIT 8 HEX)
  if(NOT head STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "gdk-pixbuf-thumbnailer wrote no PNG through the installed loader")
  endif()
endif()
