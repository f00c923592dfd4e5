# The tree's C++ is as clang-format writes it.
add_test(NAME format_check COMMAND ${CMAKE_CURRENT_LIST_DIR}/check.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(format_check PROPERTIES LABELS unit)
# The check itself must catch a file that is not formatted.
add_test(NAME format_check_catches COMMAND ${CMAKE_CURRENT_LIST_DIR}/check.sh ${CMAKE_CURRENT_LIST_DIR}/fixture)
set_tests_properties(format_check_catches PROPERTIES LABELS unit PASS_REGULAR_EXPRESSION "not formatted: bad.cpp")
