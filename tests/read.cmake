# libqxread through its C interface alone, as any program uses it: the
# tests see read.h and build their bitmaps with the test kit. The suite's
# renderings are PNG, read through the host tests' libpng reader.
find_package(PNG REQUIRED)

add_executable(read_tests
  read_fixtures.cpp
  read_support.cpp
  read_c_calls.c
  host_support.cpp
  read_suite_test.cpp
  read_formats_test.cpp
  read_status_test.cpp
  read_bands_test.cpp
  read_progress_test.cpp
  read_inputs_test.cpp
  read_threads_test.cpp
  read_info_test.cpp
  read_feed_test.cpp
  read_alpha_byte_test.cpp
  read_wide_test.cpp
  read_repairs_test.cpp
  read_own_kinds_test.cpp
  read_rle_tiles_test.cpp)
qx2bmp_include_root(read_tests PRIVATE tests)
target_link_libraries(read_tests PRIVATE qxread qx2bmp_testkit PNG::PNG util GTest::gtest
                                         GTest::gtest_main qx2bmp_warnings)
# host_support.cpp runs qxhost for the host tests; these never do.
target_compile_definitions(read_tests PRIVATE QXHOST_PATH="$<TARGET_FILE:qxhost>")
gtest_discover_tests(read_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS read)

# The generator of the bitmaps the installed C program reads.
add_executable(make_read_fixtures install/make_read_fixtures.cpp read_fixtures.cpp)
qx2bmp_include_root(make_read_fixtures PRIVATE tests)
target_link_libraries(make_read_fixtures PRIVATE qx2bmp_testkit qx2bmp_warnings)

# Installed use: a C program built against the installed qxread package
# alone, through find_package and through pkg-config.
foreach(route find_package pkg-config)
  add_test(NAME installed_read_${route}
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DPROGRAM_SOURCE=${CMAKE_CURRENT_SOURCE_DIR}/install/read
      -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/installed-read-${route}
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -DMAKE_FIXTURES=$<TARGET_FILE:make_read_fixtures>
      -DC_COMPILER=${CMAKE_C_COMPILER}
      -DC_COMPILER_ID=${CMAKE_C_COMPILER_ID}
      -DWARNINGS_AS_ERRORS=${QX2BMP_WARNINGS_AS_ERRORS}
      -DSANITIZE=${QX2BMP_SANITIZE}
      -DROUTE=${route}
      -DPKG_CONFIG=${QX2BMP_PKG_CONFIG}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/install/run_installed_read.cmake)
  set_tests_properties(installed_read_${route} PROPERTIES LABELS install TIMEOUT 300
                      RESOURCE_LOCK build_install)
endforeach()

# The Huffman 1D decoder alone, as a function on bytes; the suite's
# rendering is read through the host tests' libpng reader.
add_executable(read_huffman_tests read_huffman_test.cpp host_support.cpp)
qx2bmp_include_root(read_huffman_tests PRIVATE tests)
target_link_libraries(read_huffman_tests PRIVATE qxread_huffman qx2bmp_testkit PNG::PNG util
                                                 GTest::gtest GTest::gtest_main qx2bmp_warnings)
target_compile_definitions(read_huffman_tests PRIVATE QXHOST_PATH="$<TARGET_FILE:qxhost>")
gtest_discover_tests(read_huffman_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS read)
