# The token client and the fetcher against the simulator, in-process over real HTTP.
file(GLOB _source_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
add_executable(test_source ${_source_tests})
target_link_libraries(test_source PRIVATE tarnway_sim tarnway_core GTest::gtest GTest::gtest_main)
target_include_directories(test_source PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
gtest_discover_tests(test_source TEST_PREFIX source. DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
