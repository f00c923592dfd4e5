# Runs on request over the real service, tarnway-sim and the test database,
# with real clients (Connect for Node, buf curl, Python grpcio).
if(TARGET tarnway AND TARGET tarnway-kryx AND TARGET tarnway-sim)
  set(_runs ${CMAKE_CURRENT_LIST_DIR})
  set(_with ${_runs}/with_stack.sh $<TARGET_FILE:tarnway> $<TARGET_FILE:tarnway-kryx> $<TARGET_FILE:tarnway-sim>)
  set(_env "TARNWAY_TEST_PG=${TARNWAY_TEST_PG}" "PROTO_DIR=${CMAKE_SOURCE_DIR}/proto" "SERVICE_ENV=PBI_REQUEST_TIMEOUT_SECONDS=2")
  add_test(NAME runs_connect COMMAND ${_with} node --test --test-concurrency=1 ${_runs}/runs.test.mjs)
  add_test(NAME runs_buf_curl COMMAND ${_with} ${_runs}/buf_e2e.sh)
  add_test(NAME runs_grpcio COMMAND ${_with} ${CMAKE_SOURCE_DIR}/.local/venv/bin/python ${_runs}/grpcio_test.py)
  add_test(NAME runs_sigterm COMMAND ${_with} ${_runs}/sigterm_e2e.sh)
  # Empties the bookkeeping, then runs itself under the stack with two instances.
  add_test(NAME runs_two_instances COMMAND ${_runs}/instances_e2e.sh ${_with})
  set_tests_properties(runs_connect runs_buf_curl runs_grpcio runs_sigterm runs_two_instances PROPERTIES LABELS "e2e;pg"
    FIXTURES_REQUIRED postgres RESOURCE_LOCK postgres_db TIMEOUT 600 ENVIRONMENT "${_env}")
  # PostgreSQL killed during a full run: on a cluster of its own, the one it kills.
  if(TARGET tarnway-db)
    add_test(NAME runs_crash COMMAND ${_runs}/crash_e2e.sh ${_with})
    set_tests_properties(runs_crash PROPERTIES LABELS "e2e;pg" TIMEOUT 600
      ENVIRONMENT "TARNWAY_DB=$<TARGET_FILE:tarnway-db>;PROTO_DIR=${CMAKE_SOURCE_DIR}/proto")
  endif()
endif()
