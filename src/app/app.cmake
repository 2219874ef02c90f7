# Start-up, logging back end, paths and memory policy of the desktop program, and its entry.
velmora_module(velmora_app DEPS velmora_core velmora_platform)
add_executable(velmora ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(velmora PRIVATE velmora_app)
