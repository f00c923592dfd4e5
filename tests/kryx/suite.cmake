# The encryption tool checked against the openssl command line.
add_test(NAME kryx_tool COMMAND ${CMAKE_CURRENT_LIST_DIR}/kryx_test.sh $<TARGET_FILE:tarnway-kryx>)
set_tests_properties(kryx_tool PROPERTIES LABELS unit TIMEOUT 60)
