# Writes a gdk-pixbuf loaders cache that lists MODULES (a list of paths) in
# their order, through gdk-pixbuf-query-loaders. Run with cmake -P and:
#   QUERY_LOADERS  gdk-pixbuf-query-loaders
#   MODULES        the loaders, first the one that is to answer first
#   CACHE          the cache file to write
#   ENV            NAME=value settings for the query (may be empty)
# The tool reports a loader it cannot load on standard error only, so the
# cache must name every module for the run to count.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env ${ENV} ${QUERY_LOADERS} ${MODULES}
  OUTPUT_FILE ${CACHE}.part
  ERROR_VARIABLE err
  RESULT_VARIABLE status)
file(READ ${CACHE}.part cache)
foreach(module IN LISTS MODULES)
  string(FIND "${cache}" "\"${module}\"" at)
  if(at EQUAL -1)
    set(status "${module} is not in the cache")
  endif()
endforeach()
if(NOT status EQUAL 0)
  file(REMOVE ${CACHE}.part)
  message(FATAL_ERROR "gdk-pixbuf-query-loaders failed (${status}):\n${err}")
endif()
file(RENAME ${CACHE}.part ${CACHE})
