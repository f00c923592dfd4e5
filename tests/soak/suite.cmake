# Over the real service, tarnway-sim and the test database: bad requests from
# callers, the secrets scan of a whole DEBUG run, and the short fault soak
# (`tests/runs/with_stack.sh ... tests/soak/soak.py --runs N --seconds S` for
# a longer one by hand).
if(TARGET tarnway AND TARGET tarnway-kryx AND TARGET tarnway-sim)
  set(_soak ${CMAKE_CURRENT_LIST_DIR})
  set(_with ${CMAKE_SOURCE_DIR}/tests/runs/with_stack.sh $<TARGET_FILE:tarnway> $<TARGET_FILE:tarnway-kryx>
      $<TARGET_FILE:tarnway-sim>)
  add_test(NAME soak_bad_input COMMAND ${_with} python3 ${_soak}/stack_checks.py bad_input)
  set_tests_properties(soak_bad_input PROPERTIES ENVIRONMENT "TARNWAY_TEST_PG=${TARNWAY_TEST_PG}")
  # A password in the connection string (the test server trusts its users, so
  # it is only there to be looked for).
  add_test(NAME soak_secrets COMMAND ${_with} python3 ${_soak}/stack_checks.py secrets)
  set_tests_properties(soak_secrets PROPERTIES ENVIRONMENT
    "TARNWAY_TEST_PG=${TARNWAY_TEST_PG} password=pg-Pa55-zq81;PG_TEST_PASSWORD=pg-Pa55-zq81;SIM_CLIENT_SECRET=cs-Zq81~secret;SIM_ARGS=--client-secret cs-Zq81~secret;SERVICE_ENV=LOG_LEVEL=debug PBI_REQUEST_TIMEOUT_SECONDS=2")
  add_test(NAME soak_short COMMAND ${_with} python3 ${_soak}/soak.py --runs 6 --seconds 150)
  set_tests_properties(soak_short PROPERTIES ENVIRONMENT
    "TARNWAY_TEST_PG=${TARNWAY_TEST_PG};SOAK_PG_DIR=${TARNWAY_TEST_PG_DIR}")
  set_tests_properties(soak_bad_input soak_secrets soak_short PROPERTIES LABELS "e2e;pg"
    FIXTURES_REQUIRED postgres RESOURCE_LOCK postgres_db TIMEOUT 600)
endif()
