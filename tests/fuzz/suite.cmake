# A few seconds of each libFuzzer target, from its seed corpus: the clang
# build lives in build-fuzz/ of its own (scripts/fuzz configures it).
add_test(NAME fuzz_smoke COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzz smoke)
set_tests_properties(fuzz_smoke PROPERTIES LABELS fuzz TIMEOUT 1800 RUN_SERIAL TRUE)
