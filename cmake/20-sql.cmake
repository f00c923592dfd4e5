# The database migrations (sql/*.sql), compiled into the module db for `tarnway-db migrate`.
file(GLOB TARNWAY_SQL_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/sql/*.sql)
list(SORT TARNWAY_SQL_FILES)
string(REPLACE ";" "|" _tarnway_sql_arg "${TARNWAY_SQL_FILES}")
set(TARNWAY_SQL_CPP ${TARNWAY_GEN_DIR}/db/migrations_embedded.cpp)
add_custom_command(
  OUTPUT ${TARNWAY_SQL_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUT=${TARNWAY_SQL_CPP} "-DFILES=${_tarnway_sql_arg}" -P ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_sql.cmake
  DEPENDS ${TARNWAY_SQL_FILES} ${CMAKE_SOURCE_DIR}/cmake/scripts/embed_sql.cmake
  COMMENT "embedding sql migrations"
  VERBATIM)
target_sources(tarnway_db PRIVATE ${TARNWAY_SQL_CPP})
