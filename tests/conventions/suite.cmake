# Conventions that hold without anyone remembering them.
set(_conv ${CMAKE_CURRENT_LIST_DIR})
add_test(NAME clock_reads_through_the_clock
  COMMAND ${_conv}/check_clock.sh ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tools)
add_test(NAME clock_check_catches COMMAND ${_conv}/check_clock.sh ${_conv}/fixture/src)
set_tests_properties(clock_check_catches PROPERTIES
  PASS_REGULAR_EXPRESSION "sync/late.cpp:4:.*  <- reads a clock directly")
set_tests_properties(clock_reads_through_the_clock clock_check_catches PROPERTIES LABELS unit)
