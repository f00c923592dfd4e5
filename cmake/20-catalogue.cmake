# The table catalogue: a host generator turns catalogue/bc_catalogue.tsv into
# C++ compiled into the module sync/bc, and into the committed staging/lake migration.
add_executable(catalogue_gen ${CMAKE_SOURCE_DIR}/tools/catalogue_gen/catalogue_gen.cpp)
target_include_directories(catalogue_gen PRIVATE ${CMAKE_SOURCE_DIR})
set(TARNWAY_CATALOGUE_TSV ${CMAKE_SOURCE_DIR}/catalogue/bc_catalogue.tsv)
set(TARNWAY_CATALOGUE_SQL ${CMAKE_SOURCE_DIR}/sql)
set(TARNWAY_CATALOGUE_GEN_DIR ${CMAKE_BINARY_DIR}/gen_catalogue)
set(TARNWAY_CATALOGUE_OUT ${TARNWAY_CATALOGUE_GEN_DIR}/sync/bc/copiers.h ${TARNWAY_CATALOGUE_GEN_DIR}/sync/bc/copiers.cpp)
file(MAKE_DIRECTORY ${TARNWAY_CATALOGUE_GEN_DIR}/sync/bc)
add_custom_command(
  OUTPUT ${TARNWAY_CATALOGUE_OUT}
  COMMAND catalogue_gen ${TARNWAY_CATALOGUE_TSV} cpp ${TARNWAY_CATALOGUE_OUT}
  DEPENDS catalogue_gen ${TARNWAY_CATALOGUE_TSV}
  COMMENT "catalogue_gen: table catalogue")
target_sources(tarnway_sync_bc PRIVATE ${TARNWAY_CATALOGUE_OUT})
target_include_directories(tarnway_sync_bc PRIVATE ${TARNWAY_CATALOGUE_GEN_DIR})
# Tests reach the generated copiers too.
target_include_directories(tarnway_core INTERFACE ${TARNWAY_CATALOGUE_GEN_DIR})

# `ninja catalogue_sql` writes the next migration after a catalogue change.
add_custom_target(catalogue_sql
  COMMAND catalogue_gen ${TARNWAY_CATALOGUE_TSV} sql ${TARNWAY_CATALOGUE_SQL}
  DEPENDS catalogue_gen ${TARNWAY_CATALOGUE_TSV}
  COMMENT "catalogue_gen: migrations in ${TARNWAY_CATALOGUE_SQL}")
if(TARNWAY_TESTS)
  enable_testing()
  add_test(NAME catalogue_sql_fresh
    COMMAND catalogue_gen ${TARNWAY_CATALOGUE_TSV} check-sql ${TARNWAY_CATALOGUE_SQL})
  set_tests_properties(catalogue_sql_fresh PROPERTIES LABELS unit)
endif()

# tarnway-catalogue: the catalogue against the API's $metadata (tools/catalogue).
tarnway_program(tarnway-catalogue SOURCES ${CMAKE_SOURCE_DIR}/tools/catalogue/tarnway_catalogue.cpp
  USES tarnway_sync_bc tarnway_sync_fetcher PATHS tools/catalogue tools/catalogue_gen)
