# The Connect conformance suite run against our protocol layer: the runner and
# the suite's proto files come from scripts/setup.d/60-conformance.sh (the
# runner's Go module); nothing of the suite lives in the repository.
set(_conf_bin ${CMAKE_SOURCE_DIR}/.local/bin)
set(_conf_proto "")
if(EXISTS ${_conf_bin}/.conformance-proto-dir)
  file(STRINGS ${_conf_bin}/.conformance-proto-dir _conf_proto LIMIT_COUNT 1)
endif()
if(NOT _conf_proto OR NOT EXISTS ${_conf_proto}/connectrpc/conformance/v1/service.proto
   OR NOT EXISTS ${_conf_bin}/connectconformance)
  message(STATUS "Conformance suite not installed (run scripts/setup): conformance test skipped")
else()
  set(_conf_gen ${CMAKE_BINARY_DIR}/gen-conformance)
  set(_conf_names config service server_compat)
  set(_conf_srcs)
  set(_conf_protos)
  foreach(n ${_conf_names})
    list(APPEND _conf_protos ${_conf_proto}/connectrpc/conformance/v1/${n}.proto)
    list(APPEND _conf_srcs ${_conf_gen}/connectrpc/conformance/v1/${n}.pb.cc ${_conf_gen}/connectrpc/conformance/v1/${n}.pb.h)
  endforeach()
  file(MAKE_DIRECTORY ${_conf_gen})
  add_custom_command(
    OUTPUT ${_conf_srcs}
    COMMAND protobuf::protoc --proto_path=${_conf_proto} --cpp_out=${_conf_gen} ${_conf_protos}
    DEPENDS ${_conf_protos} protobuf::protoc
    COMMENT "protoc conformance protos")
  add_executable(conformance_server ${CMAKE_CURRENT_LIST_DIR}/conformance_server.cpp ${_conf_srcs})
  # Generated code of the suite: its deprecations are not ours to fix.
  target_include_directories(conformance_server SYSTEM PRIVATE ${_conf_gen})
  set_source_files_properties(${_conf_srcs} PROPERTIES COMPILE_OPTIONS -Wno-deprecated-declarations)
  target_link_libraries(conformance_server PRIVATE tarnway_core)
  add_test(NAME conformance
    COMMAND ${_conf_bin}/connectconformance --mode server --conf ${CMAKE_CURRENT_LIST_DIR}/config.yaml
            -- $<TARGET_FILE:conformance_server>)
  add_test(NAME conformance_tls
    COMMAND ${_conf_bin}/connectconformance --mode server --conf ${CMAKE_CURRENT_LIST_DIR}/config_tls.yaml
            -- $<TARGET_FILE:conformance_server>)
  # Alone: its timeout cases race the client's deadline against the server's,
  # and a machine busy with sanitizer builds can make the client's timer late.
  set_tests_properties(conformance conformance_tls PROPERTIES LABELS conformance TIMEOUT 600 RUN_SERIAL TRUE)
endif()
