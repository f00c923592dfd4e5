# The sync engine end to end: the real fetcher against the in-process
# simulator, the real database of tests/pg.
file(GLOB _engine_e2e CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
add_executable(test_engine_e2e ${_engine_e2e})
target_link_libraries(test_engine_e2e PRIVATE tarnway_sim tarnway_core GTest::gtest GTest::gmock GTest::gtest_main)
target_include_directories(test_engine_e2e PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/pgdb)
gtest_discover_tests(test_engine_e2e TEST_PREFIX engine_e2e. DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS e2e FIXTURES_REQUIRED postgres ENVIRONMENT "TARNWAY_TEST_PG=${TARNWAY_TEST_PG}"
  RESOURCE_LOCK postgres_db TIMEOUT 300)
