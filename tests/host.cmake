# End-to-end tests of qxhost, and the generator of the bundled samples.
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(LCMS2 REQUIRED IMPORTED_TARGET lcms2)

add_executable(make_samples ${PROJECT_SOURCE_DIR}/samples/make_samples.cpp)
target_link_libraries(make_samples PRIVATE qx2bmp_testkit qx2bmp_warnings)

qx2bmp_add_test(host_tests
  host_support.cpp
  host_cli_test.cpp
  host_convert_test.cpp
  host_corpus_test.cpp
  host_suite_test.cpp
  host_samples_test.cpp
  host_docs_test.cpp
  host_safety_test.cpp
  host_formats_test.cpp
  host_png_test.cpp
  host_collections_test.cpp
  host_batch_test.cpp
  host_habits_test.cpp
  host_forms_test.cpp
  host_repairs_test.cpp
  host_own_kinds_test.cpp)
target_link_libraries(host_tests PRIVATE PNG::PNG ZLIB::ZLIB PkgConfig::LCMS2 nlohmann_json::nlohmann_json util)
target_compile_definitions(host_tests PRIVATE
  QXHOST_PATH="$<TARGET_FILE:qxhost>"
  MAKE_SAMPLES_PATH="$<TARGET_FILE:make_samples>"
  SAMPLES_DIR="${PROJECT_SOURCE_DIR}/samples"
  FUZZ_CORPUS_DIR="${PROJECT_SOURCE_DIR}/fuzz/corpus"
  QXHOST_MAN_PAGE="${QXHOST_MAN_PAGE}"
  QXHOST_COMPLETION="${QXHOST_COMPLETION}")
# The tests run the programs, so building them builds those.
add_dependencies(host_tests qxhost make_samples qxhost_docs)
