# The foundation's tests: platform layer, module frame, image records, DIB
# header, the corpus headers, the exported symbols and installed use.

# Probe modules for the loader: one it accepts, one whose LibMain refuses a
# heap of 0, one without a module definition.
function(qx2bmp_add_loader_probe name)
  add_library(${name} MODULE loader_probe_module.cpp)
  target_link_libraries(${name} PRIVATE qxplatform qx2bmp_warnings)
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden PREFIX "")
  target_compile_definitions(${name} PRIVATE ${ARGN})
endfunction()
qx2bmp_add_loader_probe(qx_probe QX_PROBE_HEAP_SIZE=256)
qx2bmp_add_loader_probe(qx_probe_no_heap QX_PROBE_HEAP_SIZE=0)
qx2bmp_add_loader_probe(qx_probe_no_definition QX_PROBE_NO_DEFINITION)

qx2bmp_add_test(platform_tests platform_test.cpp platform_host_test.cpp platform_view_test.cpp)
add_dependencies(platform_tests qx_probe qx_probe_no_heap qx_probe_no_definition)
target_compile_definitions(platform_tests PRIVATE
  QX_PROBE_MODULE="$<TARGET_FILE:qx_probe>"
  QX_PROBE_NO_HEAP="$<TARGET_FILE:qx_probe_no_heap>"
  QX_PROBE_NO_DEFINITION="$<TARGET_FILE:qx_probe_no_definition>")

qx2bmp_add_test(module_frame_tests module_frame_test.cpp)
target_compile_definitions(module_frame_tests PRIVATE QX2BMP_NM="${CMAKE_NM}")
target_link_libraries(module_frame_tests PRIVATE ${CMAKE_DL_LIBS})

qx2bmp_add_test(image_record_tests image_record_test.cpp)

qx2bmp_add_test(dib_head_tests dib_head_test.cpp)

qx2bmp_add_test(corpus_headers_tests corpus_headers_test.cpp)

# Installed use: a C host built against the installed package alone. The
# tests that install the build take turns: `cmake --install` writes its
# manifest into the build.
find_program(QX2BMP_PKG_CONFIG pkg-config)
foreach(route find_package pkg-config)
  add_test(NAME installed_host_${route}
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DHOST_SOURCE=${CMAKE_CURRENT_SOURCE_DIR}/install
      -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/installed-host-${route}
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -DC_COMPILER=${CMAKE_C_COMPILER}
      -DC_COMPILER_ID=${CMAKE_C_COMPILER_ID}
      -DWARNINGS_AS_ERRORS=${QX2BMP_WARNINGS_AS_ERRORS}
      -DSANITIZE=${QX2BMP_SANITIZE}
      -DCORPUS=${QX2BMP_CORPUS_DIR}
      -DROUTE=${route}
      -DPKG_CONFIG=${QX2BMP_PKG_CONFIG}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/install/run_installed_host.cmake)
  set_tests_properties(installed_host_${route} PROPERTIES LABELS install TIMEOUT 300
                      RESOURCE_LOCK build_install)
endforeach()

# The C examples of the README and of docs/module.md, built as they are
# written against an install and run with no environment set.
add_test(NAME documented_examples
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DDOCDIR=${CMAKE_INSTALL_DOCDIR}
    -DHOST=${QX2BMP_BUILD_HOST}
    -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/documented-examples
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DC_COMPILER=${CMAKE_C_COMPILER}
    -DC_COMPILER_ID=${CMAKE_C_COMPILER_ID}
    -DWARNINGS_AS_ERRORS=${QX2BMP_WARNINGS_AS_ERRORS}
    -DSANITIZE=${QX2BMP_SANITIZE}
    -DPKG_CONFIG=${QX2BMP_PKG_CONFIG}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/install/run_documented_examples.cmake)
set_tests_properties(documented_examples PROPERTIES LABELS install TIMEOUT 300
                      RESOURCE_LOCK build_install)
