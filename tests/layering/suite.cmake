# Layering: the platform knows nothing of the system, and no module reaches a
# module above it. Checked on the sources, the include roots and the link.
set(_layering ${CMAKE_CURRENT_LIST_DIR})
add_test(NAME layering_platform_includes
  COMMAND ${_layering}/check_platform.sh ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/proto
          "$<TARGET_PROPERTY:tarnway_platform_base,INCLUDE_DIRECTORIES>"
          "$<TARGET_PROPERTY:tarnway_platform_rpc,INCLUDE_DIRECTORIES>"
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

# An include path with ".." can climb out of an include root through its
# links, so no source may use one.
add_test(NAME layering_no_dotdot_includes
  COMMAND ${_layering}/check_dotdot.sh ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tools)
add_test(NAME layering_check_catches_dotdot COMMAND ${_layering}/check_dotdot.sh ${_layering}/fixture/src)
set_tests_properties(layering_check_catches_dotdot PROPERTIES
  PASS_REGULAR_EXPRESSION "sync/climb.cpp:3:#include \"platform/\\.\\./streamer/queue.h\"  <- leaves its include root")
set(_layering_tests layering_platform_includes layering_check_catches_include layering_check_catches_include_dir
  layering_no_dotdot_includes layering_check_catches_dotdot)

# Every module, compiled with its own include directories, fails on a header
# of each module it does not use (one header of each).
get_property(_modules GLOBAL PROPERTY TARNWAY_MODULES)
set(_headers)
foreach(m ${_modules})
  get_property(own GLOBAL PROPERTY TARNWAY_MODULE_OWN_${m})
  list(GET own 0 dir)
  file(GLOB hs RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*.h)
  list(SORT hs)
  list(GET hs 0 h)
  string(REGEX REPLACE "^src/" "" rel ${dir})
  list(APPEND _headers "${dir}|${rel}/${h}")
endforeach()
foreach(m ${_modules})
  get_property(reach GLOBAL PROPERTY TARNWAY_MODULE_PATHS_${m})
  set(out_of_reach)
  foreach(entry ${_headers})
    string(REPLACE "|" ";" entry ${entry})
    list(GET entry 0 dir)
    list(GET entry 1 header)
    if(NOT dir IN_LIST reach)
      list(APPEND out_of_reach ${header})
    endif()
  endforeach()
  string(REPLACE ";" "," out_of_reach "${out_of_reach}")
  add_test(NAME layering_reach_${m}
    COMMAND ${_layering}/check_reach.sh ${CMAKE_CXX_COMPILER} ${out_of_reach} "$<TARGET_PROPERTY:${m},INCLUDE_DIRECTORIES>"
    COMMAND_EXPAND_LISTS)
  list(APPEND _layering_tests layering_reach_${m})
endforeach()
# The check run on a header the module may include must fail.
add_test(NAME layering_reach_check_catches_reachable
  COMMAND ${_layering}/check_reach.sh ${CMAKE_CXX_COMPILER} streamer/queue.h,dbw/dbw.h
          "$<TARGET_PROPERTY:tarnway_db,INCLUDE_DIRECTORIES>"
  COMMAND_EXPAND_LISTS)
set_tests_properties(layering_reach_check_catches_reachable PROPERTIES
  PASS_REGULAR_EXPRESSION "dbw/dbw.h is reachable")
list(APPEND _layering_tests layering_reach_check_catches_reachable)

# Each library links with nothing but what it states: all of its objects, and
# what they need from the libraries it names. Built with everything else, so
# a missing dependency breaks the build.
foreach(lib tarnway_platform_base tarnway_platform_inflate tarnway_platform_http_server tarnway_platform_http_client
    tarnway_platform_pg tarnway_platform_rpc tarnway_proto ${_modules})
  add_executable(link_check_${lib} ${_layering}/link_check.cpp)
  target_link_libraries(link_check_${lib} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  add_test(NAME layering_links_alone_${lib} COMMAND link_check_${lib})
  list(APPEND _layering_tests layering_links_alone_${lib})
endforeach()

set_tests_properties(${_layering_tests} PROPERTIES LABELS unit)
