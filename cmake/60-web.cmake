# The web dashboard (web/): TypeScript messages generated from proto/ and the
# page built by Vite into <build>/web, the folder the service serves as
# WEB_ROOT_DIR. Its node packages come from scripts/setup (web/node_modules).
find_program(TARNWAY_NPM npm)
if(TARNWAY_NPM)
  set(TARNWAY_WEB_DIR ${CMAKE_BINARY_DIR}/web)
  set(_web ${CMAKE_SOURCE_DIR}/web)
  file(GLOB_RECURSE _web_src CONFIGURE_DEPENDS ${_web}/src/*.ts ${_web}/src/*.css)
  list(FILTER _web_src EXCLUDE REGEX "/web/src/gen/")
  add_custom_command(
    OUTPUT ${TARNWAY_WEB_DIR}/index.html
    COMMAND sh -c "test -x node_modules/.bin/vite || { echo 'web/node_modules is missing: run scripts/setup' >&2; exit 1; }"
    COMMAND ${TARNWAY_NPM} run --silent build -- --outDir ${TARNWAY_WEB_DIR} --emptyOutDir --logLevel warn
    WORKING_DIRECTORY ${_web}
    DEPENDS ${_web_src} ${_web}/index.html ${_web}/package-lock.json ${_web}/vite.config.ts ${_web}/tsconfig.json
            ${_web}/buf.gen.yaml ${CMAKE_SOURCE_DIR}/proto/etl_load/v1/etl_load.proto
            ${CMAKE_SOURCE_DIR}/proto/etl_schedule/v1/etl_schedule.proto
    COMMENT "vite build: web dashboard into ${TARNWAY_WEB_DIR}"
    VERBATIM)
  add_custom_target(web ALL DEPENDS ${TARNWAY_WEB_DIR}/index.html)
else()
  message(STATUS "npm not found: the web dashboard is not built")
endif()
