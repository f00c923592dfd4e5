# The example systemd unit parses cleanly (directives, sections, values).
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  add_test(NAME deploy_systemd_unit
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/verify_unit.sh ${SYSTEMD_ANALYZE} ${CMAKE_SOURCE_DIR}/deploy/systemd/tarnway.service)
  set_tests_properties(deploy_systemd_unit PROPERTIES LABELS unit)
endif()
