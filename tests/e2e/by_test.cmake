# Read by ctest with the test entries: one end-to-end entry per test (and per
# parameter) of the suites named, from the built binary's own list, so that
# tests added to those suites, or suites to their files, get entries of
# their own without an edit of the build.
#   e2e_binary      the end-to-end test binary
#   e2e_wrapper     the script each entry runs it through
#   e2e_suites      <file>=<suite> pairs: the suites so split, with the file
#                   (less "_test.cpp") that names their entries
#   e2e_properties  the entries' test properties
# ctest reads its files under the oldest policies; this one uses IN_LIST.
cmake_policy(VERSION 3.25)

set(file_of "")
set(filter "")
foreach(pair IN LISTS e2e_suites)
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 suite)
  set(file_of_${suite} ${file})
  string(APPEND filter "${suite}.*:*/${suite}.*:")
endforeach()

# Until the binary is built, one entry per file says so and fails.
macro(e2e_not_listed why)
  set(seen "")
  foreach(pair IN LISTS e2e_suites)
    string(REGEX REPLACE "=.*" "" file "${pair}")
    if(NOT file IN_LIST seen)
      list(APPEND seen ${file})
      add_test(e2e_${file}_NOT_LISTED "${CMAKE_COMMAND}" -E echo "${why}")
      set_tests_properties(e2e_${file}_NOT_LISTED PROPERTIES ${e2e_properties} WILL_FAIL TRUE)
    endif()
  endforeach()
endmacro()

if(NOT EXISTS "${e2e_binary}")
  e2e_not_listed("${e2e_binary} is not built: its tests cannot be listed")
  return()
endif()
execute_process(COMMAND "${e2e_binary}" --gtest_list_tests "--gtest_filter=${filter}" RESULT_VARIABLE status
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  e2e_not_listed("${e2e_binary} --gtest_list_tests failed (${status}): ${errors}")
  return()
endif()

# The listing names a suite ("Instance/Suite." for a parameterised one) on a
# line of its own, then its tests indented ("Test/Param" for a parameter),
# each possibly followed by a comment.
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" listing "${listing}")
set(current "")
foreach(line IN LISTS listing)
  string(REGEX REPLACE " *#.*" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(current "${CMAKE_MATCH_1}")
    string(REGEX REPLACE ".*/" "" suite "${current}")
    set(file "${file_of_${suite}}")
  elseif(line MATCHES "^  +([^ ]+)$" AND NOT current STREQUAL "")
    set(test "${current}.${CMAKE_MATCH_1}")
    add_test("e2e_${file}.${test}" "${e2e_wrapper}" "${e2e_binary}" "--gtest_filter=${test}")
    set_tests_properties("e2e_${file}.${test}" PROPERTIES ${e2e_properties})
  endif()
endforeach()
