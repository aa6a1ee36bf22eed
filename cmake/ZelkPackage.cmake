# One static library per package directory; the package's *_test.cpp files
# join the test binary of its area.
#
#   zelk_package(NAME <name>
#                [AREA <area>]                test binary <area>_test (default: see below)
#                [DEPS <targets>...]          public link dependencies
#                [TEST_DEPS <targets>...]     extra dependencies of the test binary
#                [TEST_DEFINITIONS <defs>...] compile definitions of the test binary
#                [CONCURRENCY_TESTS]          tests named *Concurrency* also run under TSan
#                [NETNS_TESTS]                tests named *Netns* run apart, as <name>_netns
#                [UNITY_SKIP <files>...])     sources compiled on their own in a unity build
#
# A *Netns* test needs network namespaces (root); where none can be made it
# skips, and its own test entry then shows as skipped, not passed.
#
# The library target is zelk_<name>. Sources are the *.cpp files of the
# directory and of its subdirectories that are not packages themselves.
#
# Test binaries are built per area, not per package: a package's area is the
# folder under src/internal/ it sits in (src/internal/storage/db -> storage),
# elsewhere the top folder under src/ (src/infra/keylock -> infra). Compiling
# an area's tests together lets unity batches hold many test files, so that
# GoogleTest and JSON are parsed once a batch, and links one binary instead of
# ten. Each package still has its own test entries (<name>, <name>_netns,
# <name>_concurrency), which run the area binary on that package's files only
# (--zelk_test_files, read by tests/support/package_main.cpp). The
# ThreadSanitizer tree only runs the concurrency tests, so there an area binary
# holds just the packages that have them.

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
  cmake_parse_arguments(P "CONCURRENCY_TESTS;NETNS_TESTS" "NAME;AREA" "DEPS;TEST_DEPS;TEST_DEFINITIONS;UNITY_SKIP" ${ARGN})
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

  if(test_sources AND NOT (ZELK_SANITIZE STREQUAL "thread" AND NOT P_CONCURRENCY_TESTS))
    if(NOT P_AREA)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
      string(REPLACE "/" ";" parts "${rel}")
      list(GET parts 0 P_AREA)
      list(LENGTH parts depth)
      if(P_AREA STREQUAL "internal" AND depth GREATER 1)
        list(GET parts 1 P_AREA)
      endif()
    endif()
    set(files "")
    foreach(source IN LISTS test_sources)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
      list(APPEND files ${rel})
    endforeach()
    list(TRANSFORM test_sources PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set_property(GLOBAL APPEND PROPERTY ZELK_TEST_AREAS ${P_AREA})
    set_property(GLOBAL APPEND PROPERTY ZELK_AREA_${P_AREA}_SOURCES ${test_sources})
    set_property(GLOBAL APPEND PROPERTY ZELK_AREA_${P_AREA}_LIBS ${target} ${P_TEST_DEPS})
    set_property(GLOBAL APPEND PROPERTY ZELK_AREA_${P_AREA}_DEFINITIONS ${P_TEST_DEFINITIONS})
    string(REPLACE ";" "," files "${files}")
    set_property(GLOBAL APPEND PROPERTY ZELK_AREA_${P_AREA}_PACKAGES
                 "${P_NAME}|${files}|${P_NETNS_TESTS}|${P_CONCURRENCY_TESTS}")
  endif()
endfunction()

# Makes the test binary of each area that packages named (call once, after
# every package) and registers each package's test entries.
function(zelk_add_test_areas)
  get_property(areas GLOBAL PROPERTY ZELK_TEST_AREAS)
  list(REMOVE_DUPLICATES areas)
  foreach(area IN LISTS areas)
    get_property(sources GLOBAL PROPERTY ZELK_AREA_${area}_SOURCES)
    get_property(libs GLOBAL PROPERTY ZELK_AREA_${area}_LIBS)
    get_property(packages GLOBAL PROPERTY ZELK_AREA_${area}_PACKAGES)
    get_property(definitions GLOBAL PROPERTY ZELK_AREA_${area}_DEFINITIONS)
    list(REMOVE_DUPLICATES libs)
    set(test_target ${area}_test)
    add_executable(${test_target} ${sources})
    target_link_libraries(${test_target} PRIVATE ${libs} zelk_testenv zelk_package_main GTest::gmock
                          Threads::Threads)
    target_compile_definitions(${test_target} PRIVATE ${definitions})
    # Test code is compiled far more than it runs: in the release tree it is
    # optimised less than the code under test, which stays as shipped.
    target_compile_options(${test_target} PRIVATE ${ZELK_WARNINGS} $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
    foreach(package IN LISTS packages)
      string(REPLACE "|" ";" fields "${package}")
      list(GET fields 0 name)
      list(GET fields 1 files)
      list(GET fields 2 netns)
      list(GET fields 3 concurrency)
      set(run ${test_target} --zelk_test_files=${files})
      if(NOT ZELK_SANITIZE STREQUAL "thread")
        add_test(NAME ${name} COMMAND ${run} --gtest_filter=-*Concurrency*:*Netns*)
        set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 600)
        if(netns)
          add_test(NAME ${name}_netns COMMAND ${run} --gtest_filter=*Netns*)
          set_tests_properties(${name}_netns PROPERTIES LABELS unit TIMEOUT 600
                               SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
        endif()
      endif()
      if(concurrency)
        add_test(NAME ${name}_concurrency COMMAND ${run} --gtest_filter=*Concurrency*)
        set_tests_properties(${name}_concurrency PROPERTIES LABELS "unit;concurrency" TIMEOUT 600)
      endif()
    endforeach()
  endforeach()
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
