# tarnway-sim: the local identity / Business Central / Power BI stand-in.
# A library for in-process tests and a program for scripts and benchmarks.
tarnway_module(tarnway_sim PATHS tools/sim
  SOURCES ${CMAKE_SOURCE_DIR}/tools/sim/faults.cpp ${CMAKE_SOURCE_DIR}/tools/sim/metadata.cpp
          ${CMAKE_SOURCE_DIR}/tools/sim/model.cpp ${CMAKE_SOURCE_DIR}/tools/sim/sim.cpp
  USES tarnway_sync_bc LIBS tarnway_platform_http_server simdjson::simdjson ZLIB::ZLIB)
# In-process tests include the simulator by its path from the source root.
target_include_directories(tarnway_sim INTERFACE ${CMAKE_SOURCE_DIR})
tarnway_program(tarnway-sim SOURCES ${CMAKE_SOURCE_DIR}/tools/sim/main.cpp USES tarnway_sim)
