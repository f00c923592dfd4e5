# The simulator: in-process over real HTTP (unit), and the program as scripts see it (e2e).
file(GLOB _sim_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
add_executable(test_sim ${_sim_tests})
target_link_libraries(test_sim PRIVATE tarnway_sim tarnway_core GTest::gtest GTest::gtest_main)
target_include_directories(test_sim PRIVATE ${CMAKE_SOURCE_DIR})
gtest_discover_tests(test_sim TEST_PREFIX sim. DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)

add_test(NAME sim_cli COMMAND ${CMAKE_CURRENT_LIST_DIR}/cli_e2e.sh $<TARGET_FILE:tarnway-sim>)
set_tests_properties(sim_cli PROPERTIES LABELS e2e TIMEOUT 120)
