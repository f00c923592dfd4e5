# tarnway-sim: the local identity / Business Central / Power BI stand-in.
# A library for in-process tests and a program for scripts and benchmarks.
add_library(tarnway_sim STATIC
  ${CMAKE_SOURCE_DIR}/tools/sim/faults.cpp
  ${CMAKE_SOURCE_DIR}/tools/sim/metadata.cpp
  ${CMAKE_SOURCE_DIR}/tools/sim/model.cpp
  ${CMAKE_SOURCE_DIR}/tools/sim/sim.cpp)
target_include_directories(tarnway_sim PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tarnway_sim PUBLIC tarnway_core)
add_executable(tarnway-sim ${CMAKE_SOURCE_DIR}/tools/sim/main.cpp)
target_link_libraries(tarnway-sim PRIVATE tarnway_sim)
