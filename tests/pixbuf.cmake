# The gdk-pixbuf loader through gdk-pixbuf itself, and under the desktop's
# programs, with the loaders cache that lists it alone. A program the
# tests run that is not installed makes its test skip.
find_program(QX2BMP_THUMBNAILER gdk-pixbuf-thumbnailer)
find_program(QX2BMP_EOG eog)
find_program(QX2BMP_XVFB Xvfb)
find_program(QX2BMP_IMPORT import)
set(pixbuf_tools "")
foreach(tool THUMBNAILER EOG XVFB IMPORT)
  if(QX2BMP_${tool})
    list(APPEND pixbuf_tools "${tool}_PATH=\"${QX2BMP_${tool}}\"")
  else()
    list(APPEND pixbuf_tools "${tool}_PATH=\"\"")
    message(STATUS "${tool} not found (QX2BMP_${tool}): the loader test that runs it skips")
  endif()
endforeach()

add_executable(pixbuf_tests
  pixbuf_support.cpp
  pixbuf_load_test.cpp
  pixbuf_desktop_test.cpp
  read_fixtures.cpp
  host_support.cpp)
qx2bmp_include_root(pixbuf_tests PRIVATE tests)
target_link_libraries(pixbuf_tests PRIVATE qxread qx2bmp_testkit PkgConfig::GDK_PIXBUF PNG::PNG util
                                           GTest::gtest qx2bmp_warnings)
# The settings, '|' between them.
string(REPLACE ";" "|" foreign_env_text "${QX2BMP_FOREIGN_ENV}")
target_compile_definitions(pixbuf_tests PRIVATE
  QX2BMP_PIXBUF_CACHE="${QX2BMP_PIXBUF_CACHE}"
  QX2BMP_FOREIGN_ENV="${foreign_env_text}"
  ${pixbuf_tools}
  # host_support.cpp runs qxhost for the host tests; these never do.
  QXHOST_PATH="$<TARGET_FILE:qxhost>")
add_dependencies(pixbuf_tests pixbuf_loaders_cache)
string(REPLACE ";" "$<SEMICOLON>" foreign_env "${QX2BMP_FOREIGN_ENV}")
gtest_discover_tests(pixbuf_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS pixbuf TIMEOUT 300)

# Installed: the loader lands in gdk-pixbuf's module folder under the
# prefix, and loads there, libqxread and the module found with no
# environment's help.
add_test(NAME installed_pixbuf_loader
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/installed-pixbuf
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
    -DMODULEDIR=${QX2BMP_PIXBUF_MODULEDIR}
    -DQUERY_LOADERS=${QX2BMP_QUERY_LOADERS}
    -DTHUMBNAILER=${QX2BMP_THUMBNAILER}
    -DFOREIGN_ENV=${foreign_env}
    -DPICTURE=${PROJECT_SOURCE_DIR}/samples/sunset-rle8.bmp
    -P ${CMAKE_CURRENT_SOURCE_DIR}/install/run_installed_pixbuf.cmake)
set_tests_properties(installed_pixbuf_loader PROPERTIES LABELS install TIMEOUT 300
                     RESOURCE_LOCK build_install)
