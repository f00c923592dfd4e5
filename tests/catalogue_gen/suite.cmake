# The catalogue generator accepts a well-formed file and rejects malformed ones, saying why.
add_test(NAME catalogue_gen_accepts_good
  COMMAND catalogue_gen ${CMAKE_CURRENT_LIST_DIR}/good.tsv check-sql ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(catalogue_gen_accepts_good PROPERTIES LABELS unit
  PASS_REGULAR_EXPRESSION "lags behind .*good.tsv")
set(_bad_cases
  "repeated_id|bad or repeated table id 1"
  "split_table|table a is not contiguous"
  "unknown_kind|unknown kind money"
  "position_gap|positions must run"
  "repeated_key|repeated column or key in a"
  "common_column|bad column name modified_at"
  "bad_identifier|bad column name Bad-Name")
foreach(case ${_bad_cases})
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 bad)
  list(GET parts 1 why)
  add_test(NAME catalogue_gen_rejects_${bad}
    COMMAND catalogue_gen ${CMAKE_CURRENT_LIST_DIR}/${bad}.tsv check-sql ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(catalogue_gen_rejects_${bad} PROPERTIES LABELS unit
    PASS_REGULAR_EXPRESSION "catalogue_gen: .*${bad}.tsv:[0-9]+: ${why}")
endforeach()

# Its migrations: the first, then each change as a migration of its own, and the refusals.
add_test(NAME catalogue_gen_migrations COMMAND ${CMAKE_CURRENT_LIST_DIR}/migrations.sh $<TARGET_FILE:catalogue_gen>)
set_tests_properties(catalogue_gen_migrations PROPERTIES LABELS unit)
