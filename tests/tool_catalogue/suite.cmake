# tarnway-catalogue: against a $metadata fixture (unit), and end to end with the
# simulator and a database holding rows when its migration is applied (pg).
add_test(NAME catalogue_tool_fixture
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/tool_fixture.sh $<TARGET_FILE:tarnway-catalogue> $<TARGET_FILE:catalogue_gen>)
set_tests_properties(catalogue_tool_fixture PROPERTIES LABELS unit)
if(TARGET tarnway-db AND TARGET tarnway-kryx AND TARGET tarnway-sim)
  add_test(NAME catalogue_migration_e2e
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/migration_e2e.sh $<TARGET_FILE:tarnway-catalogue> $<TARGET_FILE:catalogue_gen>
            $<TARGET_FILE:tarnway-db> $<TARGET_FILE:tarnway-kryx> $<TARGET_FILE:tarnway-sim>)
  set_tests_properties(catalogue_migration_e2e PROPERTIES LABELS "e2e;pg" FIXTURES_REQUIRED postgres
    RESOURCE_LOCK postgres_db TIMEOUT 300 ENVIRONMENT "TARNWAY_TEST_PG=${TARNWAY_TEST_PG}")
endif()
