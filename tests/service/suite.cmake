# The real service, a real database and real clients. Needs the Node packages
# of the serving tests (scripts/setup.d/50-node.sh).
if(TARGET tarnway AND TARGET tarnway-kryx)
  set(_svc ${CMAKE_CURRENT_LIST_DIR})
  set(_with ${_svc}/with_service.sh $<TARGET_FILE:tarnway> $<TARGET_FILE:tarnway-kryx>)
  set(_env "TARNWAY_TEST_PG=${TARNWAY_TEST_PG}" "PROTO_DIR=${CMAKE_SOURCE_DIR}/proto" "SEED_SQL=${_svc}/seed.sql")
  add_test(NAME service_clients COMMAND ${_with} node --test --test-concurrency=1 ${_svc}/service.test.mjs)
  add_test(NAME service_buf_curl COMMAND ${_with} ${_svc}/buf_e2e.sh)
  add_test(NAME service_shutdown COMMAND ${_with} ${_svc}/shutdown_e2e.sh)
  add_test(NAME service_shutdown_deadline COMMAND ${_with} ${_svc}/shutdown_slow_e2e.sh)
  add_test(NAME service_db_down COMMAND ${_with} ${_svc}/db_down_e2e.sh)
  add_test(NAME service_conventions COMMAND ${_with} ${_svc}/conventions_e2e.sh)
  add_test(NAME service_conventions_db_down COMMAND ${_with} ${_svc}/conventions_e2e.sh)
  set_tests_properties(service_clients service_buf_curl service_shutdown service_shutdown_deadline service_db_down
    service_conventions service_conventions_db_down PROPERTIES LABELS "e2e;pg" FIXTURES_REQUIRED postgres RESOURCE_LOCK postgres_db TIMEOUT 300 ENVIRONMENT "${_env}")
  set_tests_properties(service_shutdown_deadline PROPERTIES LABELS "e2e;pg;slow")
  set_tests_properties(service_db_down PROPERTIES ENVIRONMENT
    "${_env};PG_CONN_OVERRIDE=host=/nonexistent port=1 dbname=none user=none connect_timeout=2")
  set_tests_properties(service_conventions_db_down PROPERTIES ENVIRONMENT
    "${_env};HEALTH=NOT_SERVING;PG_CONN_OVERRIDE=host=/nonexistent port=1 dbname=none user=none connect_timeout=2")
  add_test(NAME service_startup COMMAND ${_svc}/startup_e2e.sh $<TARGET_FILE:tarnway> $<TARGET_FILE:tarnway-kryx>)
  set_tests_properties(service_startup PROPERTIES LABELS e2e TIMEOUT 300)
endif()
