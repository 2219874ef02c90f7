# Start-up, logging back end, paths and memory policy of the desktop program, and its entry.
velmora_module(velmora_app DEPS velmora_core velmora_platform)
add_executable(velmora ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
target_link_libraries(velmora PRIVATE velmora_app velmora_app_window)
# The web view's JavaScript engine shares libstdc++ helpers with the program; UBSan's vptr check
# cannot see that library's type information (see src/app/window/CMakeLists.txt).
if(VELMORA_SANITIZE)
  target_compile_options(velmora PRIVATE -fno-sanitize=vptr)
endif()

if(VELMORA_TESTS)
  # The desktop program itself on its loopback host, driven by headless Chromium (skipped, exit
  # 77, only when Chromium is not installed).
  find_program(NODE_EXECUTABLE node REQUIRED)
  add_test(NAME Web.velmora_serve_boot
    COMMAND ${NODE_EXECUTABLE} ${PROJECT_SOURCE_DIR}/web/test/browser/boot.browser.mjs $<TARGET_FILE:velmora> --serve
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(Web.velmora_serve_boot PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
endif()
