# One static library per package directory, with the directory's *_test.cpp
# files linked into one GoogleTest binary.
#
#   zelk_package(NAME <name>
#                [DEPS <targets>...]          public link dependencies
#                [TEST_DEPS <targets>...]     extra dependencies of the test binary
#                [CONCURRENCY_TESTS]          tests named *Concurrency* also run under TSan
#                [NETNS_TESTS]                tests named *Netns* run apart, as <name>_netns
#                [UNITY_SKIP <files>...])     sources compiled on their own in a unity build
#
# A *Netns* test needs network namespaces (root); where none can be made it
# skips, and its own test entry then shows as skipped, not passed.
#
# The library target is zelk_<name>. Sources are the *.cpp files of the
# directory and of its subdirectories that are not packages themselves.

set(ZELK_WARNINGS -Wall -Wextra -Wpedantic)
if(ZELK_WERROR)
  list(APPEND ZELK_WARNINGS -Werror)
endif()

if(ZELK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(_GLIBCXX_ASSERTIONS ZELK_SANITIZED=1)
elseif(ZELK_SANITIZE STREQUAL "thread")
  # -Wno-tsan: Asio's headers use atomic_thread_fence, which TSan does not model.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(ZELK_SANITIZED=1)
elseif(NOT ZELK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELK_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Paths that tests need: the built server and the stand-in program.
add_library(zelk_testenv INTERFACE)
target_compile_definitions(zelk_testenv INTERFACE
  ZELK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  ZELK_STANDIN_PATH="${PROJECT_SOURCE_DIR}/standins/standin.py"
  ZELK_MEDIA_BIN_PATH="${PROJECT_BINARY_DIR}/src/main/zelk-media")

function(zelk_package)
  cmake_parse_arguments(P "CONCURRENCY_TESTS;NETNS_TESTS" "NAME" "DEPS;TEST_DEPS;UNITY_SKIP" ${ARGN})
  if(NOT P_NAME)
    message(FATAL_ERROR "zelk_package needs NAME")
  endif()

  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE nested_lists CONFIGURE_DEPENDS
       RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(nested IN LISTS nested_lists)
    get_filename_component(nested_dir ${nested} DIRECTORY)
    list(FILTER all_sources EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  if(P_UNITY_SKIP)
    set_source_files_properties(${P_UNITY_SKIP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cpp$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")

  set(target zelk_${P_NAME})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${P_DEPS})
    target_compile_options(${target} PRIVATE ${ZELK_WARNINGS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()

  if(test_sources)
    set(test_target ${P_NAME}_test)
    add_executable(${test_target} ${test_sources})
    target_link_libraries(${test_target} PRIVATE ${target} ${P_TEST_DEPS}
                          zelk_testenv GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_options(${test_target} PRIVATE ${ZELK_WARNINGS})
    add_test(NAME ${P_NAME} COMMAND ${test_target} --gtest_filter=-*Concurrency*:*Netns*)
    set_tests_properties(${P_NAME} PROPERTIES LABELS unit TIMEOUT 600)
    if(P_NETNS_TESTS)
      add_test(NAME ${P_NAME}_netns COMMAND ${test_target} --gtest_filter=*Netns*)
      set_tests_properties(${P_NAME}_netns PROPERTIES LABELS unit TIMEOUT 600
                           SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    endif()
    if(P_CONCURRENCY_TESTS)
      add_test(NAME ${P_NAME}_concurrency COMMAND ${test_target} --gtest_filter=*Concurrency*)
      set_tests_properties(${P_NAME}_concurrency PROPERTIES LABELS "unit;concurrency" TIMEOUT 600)
    endif()
  endif()
endfunction()

# Compiles a data file into `target` as a function
#   std::string_view <function>()   in namespace <namespace>
# re-generated whenever the file changes.
function(zelk_embed_file target file namespace function)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  get_filename_component(name ${file} NAME)
  string(MAKE_C_IDENTIFIER ${name} id)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${id}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT [[
// Generated from @name@ at configure time; do not edit.
#include <string_view>

namespace @namespace@ {
namespace {
constexpr unsigned char kBytes[] = {@bytes@ 0};
}  // namespace
std::string_view @function@() { return {reinterpret_cast<const char*>(kBytes), sizeof kBytes - 1}; }
}  // namespace @namespace@
]] @ONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()
