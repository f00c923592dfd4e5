# Copiers against the throwaway PostgreSQL of tests/pg (fixture "postgres", migrated):
# COPY and the per-row fallback into real staging tables, and on through the lake.
add_executable(test_pg_staging ${CMAKE_CURRENT_LIST_DIR}/staging_test.cpp)
target_link_libraries(test_pg_staging PRIVATE tarnway_core GTest::gtest GTest::gtest_main)
target_include_directories(test_pg_staging PRIVATE ${CMAKE_SOURCE_DIR}/bench/copier)
tarnway_pg_gtest(test_pg_staging)
