# In-process tests of the PNG writer through its public header: libpng and
# zlib read back what it writes, lcms2 makes an ICC profile for iCCP. The
# prefix keeps their names apart from the end-to-end PNG tests of qxhost.
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LCMS2 REQUIRED IMPORTED_TARGET lcms2)

add_executable(png_tests png_writer_test.cpp)
target_link_libraries(png_tests PRIVATE qx2bmp_png PNG::PNG ZLIB::ZLIB PkgConfig::LCMS2
                                        GTest::gtest GTest::gtest_main qx2bmp_warnings)
gtest_discover_tests(png_tests TEST_PREFIX "png." DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
