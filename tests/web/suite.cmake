# The dashboard's figures (run counts, rows per second, tables done, load times).
if(TARGET web)
  add_test(NAME web_model COMMAND node --test ${CMAKE_CURRENT_LIST_DIR}/model.test.mjs)
  set_tests_properties(web_model PROPERTIES LABELS unit ENVIRONMENT "WEB_SOURCE_DIR=${CMAKE_SOURCE_DIR}/web")
  # Its caller tokens: asked for once, sent on every call, the role it has.
  add_test(NAME web_auth COMMAND node --test ${CMAKE_CURRENT_LIST_DIR}/auth.test.mjs)
  set_tests_properties(web_auth PROPERTIES LABELS unit ENVIRONMENT "WEB_SOURCE_DIR=${CMAKE_SOURCE_DIR}/web")
endif()

# The web dashboard in headless Chromium (Debian's package, driven by
# playwright-core from web/node_modules) against the real service serving the
# built page, tarnway-sim and the test database. Screenshots land in
# <build>/tests/web/.
if(TARGET tarnway AND TARGET tarnway-kryx AND TARGET tarnway-sim AND TARGET web)
  add_test(NAME web_dashboard
    COMMAND ${CMAKE_SOURCE_DIR}/tests/runs/with_stack.sh $<TARGET_FILE:tarnway> $<TARGET_FILE:tarnway-kryx>
            $<TARGET_FILE:tarnway-sim> node --test --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/dashboard.test.mjs)
  set_tests_properties(web_dashboard PROPERTIES LABELS "e2e;pg" FIXTURES_REQUIRED postgres RESOURCE_LOCK postgres_db
    TIMEOUT 600 ENVIRONMENT
    "TARNWAY_TEST_PG=${TARNWAY_TEST_PG};SERVICE_ENV=WEB_ROOT_DIR=${TARNWAY_WEB_DIR};WEB_SOURCE_DIR=${CMAKE_SOURCE_DIR}/web;SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/tests/web")

  # The same over HTTPS (a throwaway CA that Chromium trusts) with caller
  # tokens on: asked for, a read token's page and an operate token's.
  add_test(NAME web_dashboard_tls
    COMMAND ${CMAKE_SOURCE_DIR}/tests/runs/with_stack.sh $<TARGET_FILE:tarnway> $<TARGET_FILE:tarnway-kryx>
            $<TARGET_FILE:tarnway-sim> node --test --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/dashboard_tls.test.mjs)
  set_tests_properties(web_dashboard_tls PROPERTIES LABELS "e2e;pg" FIXTURES_REQUIRED postgres RESOURCE_LOCK postgres_db
    TIMEOUT 600 ENVIRONMENT
    "TARNWAY_TEST_PG=${TARNWAY_TEST_PG};STACK_TLS=1;STACK_TOKENS=web-viewer:read:rd-5f0c2a9e61d84b7c93a1,web-operator:operate:op-8d14e7b2c05a4f6e9b37;SERVICE_ENV=WEB_ROOT_DIR=${TARNWAY_WEB_DIR};WEB_SOURCE_DIR=${CMAKE_SOURCE_DIR}/web;SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/tests/web")
endif()
