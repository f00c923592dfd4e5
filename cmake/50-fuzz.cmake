if(TARNWAY_FUZZ)
  # libFuzzer targets (clang only; configured by scripts/fuzz), sources in tests/fuzz. One program per
  # decoder: fuzz_<name> runs the function fuzz_<name> of its source file. They
  # link only the code they reach, so the clang build stays small.
  file(GLOB FUZZ_CORE_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/platform/*.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/http/*.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/rpc/*.cpp
    ${CMAKE_SOURCE_DIR}/src/platform/pg/codec.cpp
    ${CMAKE_SOURCE_DIR}/src/streamer/service_base.cpp
    ${CMAKE_SOURCE_DIR}/src/sync/bc/*.cpp
    ${CMAKE_SOURCE_DIR}/src/sync/copier/*.cpp
    ${CMAKE_SOURCE_DIR}/src/sync/fetcher/clean.cpp
    ${CMAKE_SOURCE_DIR}/src/sync/decrypter/*.cpp)
  add_library(tarnway_fuzz_core STATIC ${FUZZ_CORE_SOURCES} ${TARNWAY_PROTO_OUT} ${TARNWAY_CATALOGUE_OUT})
  target_include_directories(tarnway_fuzz_core PUBLIC ${CMAKE_SOURCE_DIR}/src ${TARNWAY_GEN_DIR}
    ${TARNWAY_PLATFORM_GEN_DIR})
  get_target_property(_core_libs tarnway_platform INTERFACE_LINK_LIBRARIES)
  target_link_libraries(tarnway_fuzz_core PUBLIC ${_core_libs})

  set(FUZZ_DECODERS timeout wire clean page env kryx metadata)
  set(FUZZ_SERVING http1 http2 rpc)
  foreach(name ${FUZZ_DECODERS} ${FUZZ_SERVING})
    if(name IN_LIST FUZZ_DECODERS)
      set(src decoders.cpp)
    else()
      set(src server.cpp)
    endif()
    add_executable(fuzz_${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/${src})
    target_compile_definitions(fuzz_${name} PRIVATE FUZZ_TARGET=fuzz_${name})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE tarnway_fuzz_core)
  endforeach()
endif()
