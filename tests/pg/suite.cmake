# A throwaway PostgreSQL for every test labelled "pg": ctest fixture "postgres".
# Tests that need it: set FIXTURES_REQUIRED postgres and read TARNWAY_TEST_PG
# (a libpq connection string) from the environment.
# Under /tmp, so the server's own user can reach it wherever the checkout lives;
# dir and port derive from the build folder so several checkouts can test at once.
string(MD5 _pg_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_pg_hash}" 0 8 _pg_tag)
math(EXPR TARNWAY_TEST_PG_PORT "40000 + (0x${_pg_tag} % 20000)")
set(TARNWAY_TEST_PG_DIR /tmp/tarnway-pg-${_pg_tag})
set(TARNWAY_TEST_PG "host=${TARNWAY_TEST_PG_DIR}/sock port=${TARNWAY_TEST_PG_PORT} dbname=tarnway_test user=tarnway")
add_test(NAME pg_start COMMAND ${CMAKE_CURRENT_LIST_DIR}/pgtest.sh start ${TARNWAY_TEST_PG_DIR} ${TARNWAY_TEST_PG_PORT})
set_tests_properties(pg_start PROPERTIES FIXTURES_SETUP postgres LABELS pg)
add_test(NAME pg_stop COMMAND ${CMAKE_CURRENT_LIST_DIR}/pgtest.sh stop ${TARNWAY_TEST_PG_DIR})
set_tests_properties(pg_stop PROPERTIES FIXTURES_CLEANUP postgres LABELS pg)

# Registers a gtest program whose cases all need the database.
function(tarnway_pg_gtest target)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS pg FIXTURES_REQUIRED postgres ENVIRONMENT "TARNWAY_TEST_PG=${TARNWAY_TEST_PG}" RESOURCE_LOCK postgres_db)
endfunction()

# The fixture database gets the service's schema, applied by the migration tool.
if(TARGET tarnway-db)
  add_test(NAME pg_migrate COMMAND tarnway-db migrate --conn "${TARNWAY_TEST_PG}")
  set_tests_properties(pg_migrate PROPERTIES FIXTURES_SETUP postgres DEPENDS pg_start LABELS pg)
endif()
