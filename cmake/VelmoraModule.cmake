# velmora_module(<target> [DIR <dir>] [DEPS <libs...>] [TEST_DEPS <libs...>] [EXCLUDE <regex>])
#
# Builds one static library from the .cpp files of the module folder (not recursive), leaving out
# *_test.cpp and main.cpp, and one GoogleTest program `<target>_tests` from the *_test.cpp files,
# registered with CTest. The folder `src` is the include root: `#include "core/channel.hpp"`.
function(velmora_module target)
  cmake_parse_arguments(M "" "DIR" "DEPS;TEST_DEPS;EXCLUDE;EXTRA_SOURCES" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${M_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|/main)\\.cpp$")
  if(M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${M_EXCLUDE}")
  endif()
  list(APPEND srcs ${M_EXTRA_SOURCES})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    # A module whose code is all in headers so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()

  if(VELMORA_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${M_DIR}/*_test.cpp)
    if(tests)
      add_executable(${target}_tests ${tests})
      target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      target_compile_definitions(${target}_tests PRIVATE VELMORA_TESTDATA_DIR="${M_DIR}/testdata")
      gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES ENVIRONMENT "VELMORA_LOG=info")
    endif()
  endif()
endfunction()
