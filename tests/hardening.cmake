# Hardening: allocation failures, files that fail underneath, exhausted
# tables, a long run, and the fuzz corpus and findings replayed through the
# fuzzers' own drivers.
set(hardening_dir ${CMAKE_CURRENT_LIST_DIR})
qx2bmp_add_test(hardening_tests
  ${hardening_dir}/hardening_alloc_sweep_test.cpp
  ${hardening_dir}/hardening_underneath_test.cpp
  ${hardening_dir}/hardening_exhaustion_test.cpp
  ${hardening_dir}/hardening_long_run_test.cpp
  ${hardening_dir}/hardening_fuzz_replay_test.cpp
  ${hardening_dir}/hardening_findings_test.cpp
  ${PROJECT_SOURCE_DIR}/fuzz/harness/module_driver.cpp
  ${PROJECT_SOURCE_DIR}/fuzz/harness/rle_driver.cpp)
target_include_directories(hardening_tests PRIVATE ${PROJECT_SOURCE_DIR}/fuzz)
target_compile_definitions(hardening_tests PRIVATE
  QX2BMP_FUZZ_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus")
