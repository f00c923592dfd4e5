# End-to-end checks of serving with real clients against a fake service.
add_executable(fake_server ${CMAKE_CURRENT_LIST_DIR}/fake_server.cpp)
target_link_libraries(fake_server PRIVATE tarnway_core)
