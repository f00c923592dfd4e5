# (Folded after tests/pg, whose suite sets TARNWAY_TEST_PG.)
# Interoperability with the other main gRPC implementations, against the real
# service and a real database: Python grpcio (C-core) and grpcurl (grpc-go).
# Tools come from scripts/setup.d/60-conformance.sh and 70-grpcio.sh.
if(TARGET tarnway AND TARGET tarnway-kryx)
  set(_interop ${CMAKE_CURRENT_LIST_DIR})
  set(_with ${CMAKE_CURRENT_LIST_DIR}/../service/with_service.sh $<TARGET_FILE:tarnway> $<TARGET_FILE:tarnway-kryx>)
  set(_env "TARNWAY_TEST_PG=${TARNWAY_TEST_PG}" "PROTO_DIR=${CMAKE_SOURCE_DIR}/proto")
  add_test(NAME interop_grpcio COMMAND ${_with} ${CMAKE_SOURCE_DIR}/.local/venv/bin/python ${_interop}/grpcio_test.py)
  add_test(NAME interop_grpcurl COMMAND ${_with} ${_interop}/grpcurl_e2e.sh)
  set_tests_properties(interop_grpcio interop_grpcurl PROPERTIES LABELS "e2e;pg" FIXTURES_REQUIRED postgres
    RESOURCE_LOCK postgres_db TIMEOUT 300 ENVIRONMENT "${_env}")
endif()
