# Every header is included by its path from the project root
# ("image/record.h"), yet a target sees only the folders it declares: each
# folder is reached through a folder of the build that holds nothing but a
# link to it, and only targets that link the folder's target get that
# folder on their include path. An include that crosses to a subsystem the
# target does not depend on fails to build.

# qx2bmp_include_root(<target> <PUBLIC|PRIVATE|INTERFACE> <folder>)
function(qx2bmp_include_root target scope folder)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${folder})
  if(NOT IS_SYMLINK ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} $<BUILD_INTERFACE:${root}>)
endfunction()

# The module's subsystems: a static library each, compiled for the shared
# module (position-independent, symbols hidden) and linked as they are into
# the tests and the fuzz targets that drive their internals.
function(qx2bmp_subsystem target folder)
  add_library(${target} STATIC ${ARGN})
  qx2bmp_include_root(${target} PUBLIC ${folder})
  target_link_libraries(${target} PRIVATE qx2bmp_warnings)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                             VISIBILITY_INLINES_HIDDEN ON)
endfunction()
