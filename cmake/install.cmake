# Install rules, the exported CMake package and the pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS qxplatform qx2bmp
  EXPORT qx2bmpTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES
  ${PROJECT_SOURCE_DIR}/include/qx2bmp/qx2bmp.h
  ${PROJECT_SOURCE_DIR}/include/qx2bmp/platform.h
  ${PROJECT_SOURCE_DIR}/include/qx2bmp/platform_testing.h
  ${PROJECT_SOURCE_DIR}/include/qx2bmp/file_view.h
  ${PROJECT_SOURCE_DIR}/include/qx2bmp/memory_file.h
  ${PROJECT_SOURCE_DIR}/include/qx2bmp/read.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qx2bmp)
install(EXPORT qx2bmpTargets
  NAMESPACE qx2bmp::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qx2bmp)

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qx2bmpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qx2bmpConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qx2bmp)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qx2bmpConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/qx2bmpConfig.cmake
  ${PROJECT_BINARY_DIR}/qx2bmpConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qx2bmp)

# The .pc file finds the prefix from its own place, so that an install to
# any --prefix works.
file(RELATIVE_PATH QX2BMP_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QX2BMP_PC_TO_PREFIX "${QX2BMP_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qx2bmp.pc.in ${PROJECT_BINARY_DIR}/qx2bmp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qx2bmp.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The reading library: a package of its own, qxread, for CMake and
# pkg-config. It needs the platform and the module at run time only, and
# finds both beside itself.
install(TARGETS qxread
  EXPORT qxreadTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT qxreadTargets
  NAMESPACE qxread::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qxread)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/qxreadConfig.cmake.in
  ${PROJECT_BINARY_DIR}/qxreadConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qxread)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/qxreadConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/qxreadConfig.cmake
  ${PROJECT_BINARY_DIR}/qxreadConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qxread)
configure_file(${PROJECT_SOURCE_DIR}/cmake/qxread.pc.in ${PROJECT_BINARY_DIR}/qxread.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qxread.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
