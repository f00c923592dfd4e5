# The platform knows nothing of the system: checked on its sources, its
# include path and its link.
set(_layering ${CMAKE_CURRENT_LIST_DIR})
add_test(NAME layering_platform_includes
  COMMAND ${_layering}/check_platform.sh ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/proto
          "$<TARGET_PROPERTY:tarnway_platform,INCLUDE_DIRECTORIES>"
  COMMAND_EXPAND_LISTS)
# The check itself must catch both kinds of leak.
add_test(NAME layering_check_catches_include
  COMMAND ${_layering}/check_platform.sh ${_layering}/fixture/src ${CMAKE_SOURCE_DIR}/proto)
set_tests_properties(layering_check_catches_include PROPERTIES
  PASS_REGULAR_EXPRESSION "platform/leak.cpp:3:#include \"dbw/dbw.h\"  <- includes a system header")
add_test(NAME layering_check_catches_include_dir
  COMMAND ${_layering}/check_platform.sh ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/proto ${CMAKE_SOURCE_DIR}/src)
set_tests_properties(layering_check_catches_include_dir PROPERTIES
  PASS_REGULAR_EXPRESSION "platform include directory .*/src reaches system module dbw")

# Built with everything else, so a platform object needing a system symbol breaks the build.
add_executable(platform_link_check ${_layering}/link_check.cpp)
target_link_libraries(platform_link_check PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,tarnway_platform>")
add_test(NAME layering_platform_links_alone COMMAND platform_link_check)

set_tests_properties(layering_platform_includes layering_check_catches_include layering_check_catches_include_dir
  layering_platform_links_alone PROPERTIES LABELS unit)
