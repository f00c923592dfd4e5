if(TARNWAY_FUZZ)
  # libFuzzer targets (clang only; configured by scripts/fuzz), sources in tests/fuzz. One program per
  # decoder: fuzz_<name> runs the function fuzz_<name> of its source file.
  # The fuzz programs include by paths from src/ and link the modules they reach.
  add_library(tarnway_fuzz_decoders INTERFACE)
  target_include_directories(tarnway_fuzz_decoders INTERFACE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tarnway_fuzz_decoders INTERFACE tarnway_sync_bc tarnway_sync_decrypter tarnway_sync_fetcher
    tarnway_platform_rpc tarnway_proto)
  add_library(tarnway_fuzz_serving INTERFACE)
  target_include_directories(tarnway_fuzz_serving INTERFACE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tarnway_fuzz_serving INTERFACE tarnway_streamer tarnway_platform_http_server)

  set(FUZZ_DECODERS timeout wire clean page env kryx metadata)
  set(FUZZ_SERVING http1 http2 rpc)
  foreach(name ${FUZZ_DECODERS} ${FUZZ_SERVING})
    if(name IN_LIST FUZZ_DECODERS)
      set(src decoders.cpp)
      set(lib tarnway_fuzz_decoders)
    else()
      set(src server.cpp)
      set(lib tarnway_fuzz_serving)
    endif()
    add_executable(fuzz_${name} ${CMAKE_SOURCE_DIR}/tests/fuzz/${src})
    target_compile_definitions(fuzz_${name} PRIVATE FUZZ_TARGET=fuzz_${name})
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${lib})
  endforeach()
endif()
