# End-to-end checks of serving: real clients (curl, buf curl, the Connect
# clients for Node, grpc-js) against a fake service behind the real serving
# entry. The Node packages come from scripts/setup.d/50-node.sh.
add_executable(fake_server ${CMAKE_CURRENT_LIST_DIR}/fake_server.cpp)
target_link_libraries(fake_server PRIVATE tarnway_core)

set(_serving ${CMAKE_CURRENT_LIST_DIR})
set(_with_server ${_serving}/with_server.sh $<TARGET_FILE:fake_server>)
add_test(NAME serving_curl COMMAND ${_with_server} ${_serving}/curl_e2e.sh)
add_test(NAME serving_buf_curl COMMAND ${_with_server} ${_serving}/buf_e2e.sh)
add_test(NAME serving_connect_node COMMAND ${_with_server} node --test ${_serving}/node/connect.test.mjs)
add_test(NAME serving_grpc_js COMMAND ${_with_server} node --test ${_serving}/node/grpc-js.test.mjs)
add_test(NAME serving_shutdown COMMAND ${_serving}/shutdown_e2e.sh $<TARGET_FILE:fake_server>)
set_tests_properties(serving_curl serving_buf_curl serving_connect_node serving_grpc_js serving_shutdown
  PROPERTIES LABELS e2e TIMEOUT 300 ENVIRONMENT "PROTO_DIR=${CMAKE_SOURCE_DIR}/proto")
add_test(NAME serving_h2 COMMAND ${_with_server} node --test ${_serving}/node/h2.test.mjs)
set_tests_properties(serving_h2 PROPERTIES LABELS e2e TIMEOUT 300)

# h2spec (from scripts/setup.d/65-h2spec.sh) on the cleartext port and over TLS.
set(_h2spec ${CMAKE_SOURCE_DIR}/.local/bin/h2spec)
if(NOT EXISTS ${_h2spec})
  message(STATUS "h2spec not installed (run scripts/setup): h2spec tests skipped")
else()
  add_test(NAME h2spec COMMAND ${_serving}/h2spec.sh ${_h2spec} $<TARGET_FILE:fake_server>)
  add_test(NAME h2spec_tls COMMAND ${_serving}/h2spec.sh ${_h2spec} $<TARGET_FILE:fake_server> --tls)
  set_tests_properties(h2spec h2spec_tls PROPERTIES LABELS conformance TIMEOUT 300)
endif()
