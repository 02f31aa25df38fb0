# Hardening: allocation failures, files that fail underneath, exhausted
# tables, a long run, and the fuzz corpus and findings replayed through the
# fuzzers' own drivers.
qx2bmp_add_test(hardening_tests
  hardening_alloc_sweep_test.cpp
  hardening_underneath_test.cpp
  hardening_exhaustion_test.cpp
  hardening_long_run_test.cpp
  hardening_fuzz_replay_test.cpp
  hardening_findings_test.cpp)
target_link_libraries(hardening_tests PRIVATE qx2bmp_fuzz_harness qx2bmp_fuzz_read_harness)
target_compile_definitions(hardening_tests PRIVATE
  QX2BMP_FUZZ_CORPUS="${PROJECT_SOURCE_DIR}/fuzz/corpus")
