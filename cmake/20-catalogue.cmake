# The table catalogue: a host generator turns catalogue/bc_catalogue.tsv into
# C++ compiled into tarnway_core, and into the committed staging/lake migration.
add_executable(catalogue_gen ${CMAKE_SOURCE_DIR}/tools/catalogue_gen/catalogue_gen.cpp)
set(TARNWAY_CATALOGUE_TSV ${CMAKE_SOURCE_DIR}/catalogue/bc_catalogue.tsv)
set(TARNWAY_CATALOGUE_SQL ${CMAKE_SOURCE_DIR}/sql/0100_staging_and_lake.sql)
set(TARNWAY_CATALOGUE_OUT ${TARNWAY_GEN_DIR}/sync/bc/copiers.h ${TARNWAY_GEN_DIR}/sync/bc/copiers.cpp)
file(MAKE_DIRECTORY ${TARNWAY_GEN_DIR}/sync/bc)
add_custom_command(
  OUTPUT ${TARNWAY_CATALOGUE_OUT}
  COMMAND catalogue_gen ${TARNWAY_CATALOGUE_TSV} cpp ${TARNWAY_CATALOGUE_OUT}
  DEPENDS catalogue_gen ${TARNWAY_CATALOGUE_TSV}
  COMMENT "catalogue_gen: table catalogue")
target_sources(tarnway_core PRIVATE ${TARNWAY_CATALOGUE_OUT})

# `ninja catalogue_sql` rewrites the migration after a catalogue change.
add_custom_target(catalogue_sql
  COMMAND catalogue_gen ${TARNWAY_CATALOGUE_TSV} sql ${TARNWAY_CATALOGUE_SQL}
  DEPENDS catalogue_gen ${TARNWAY_CATALOGUE_TSV}
  COMMENT "catalogue_gen: ${TARNWAY_CATALOGUE_SQL}")
if(TARNWAY_TESTS)
  enable_testing()
  add_test(NAME catalogue_sql_fresh
    COMMAND catalogue_gen ${TARNWAY_CATALOGUE_TSV} check-sql ${TARNWAY_CATALOGUE_SQL})
  set_tests_properties(catalogue_sql_fresh PROPERTIES LABELS unit)
endif()
