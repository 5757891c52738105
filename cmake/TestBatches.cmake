# Run by ctest for each target of veskler_test, in place of the file that
# gtest_discover_tests made: adds the target's tests in batches of up to
# veskler_batch_size tests in a row, one process a batch. A process costs
# more than most tests under the sanitizers (0.1 to 0.2 s of processor time
# to start, set up and check for leaks: a third of the AddressSanitizer
# stage when each test had one). Alone, each under its own name, run the
# tests that cmake/TestCostList.cmake names (long ones, started first), the
# ones that veskler_test_labels labels, and those of "...Child" suites,
# which skip unless a parent test runs them: a batch passes when none of its
# tests fails, so only a test run alone shows as skipped.
#
# In: veskler_tests_file (gtest_discover_tests' file of tests), veskler_target,
# veskler_batch_size, veskler_singles (names, without a parameter's text).
# Out: the tests, and ${veskler_target}_TESTS naming them.
if(NOT EXISTS "${veskler_tests_file}")
  add_test(${veskler_target}_NOT_BUILT ${veskler_target}_NOT_BUILT)
  return()
endif()

set(veskler_cost_patterns "")
function(veskler_cost cost)
  set(veskler_cost_patterns ${veskler_cost_patterns} ${ARGN} PARENT_SCOPE)
endfunction()
include("${CMAKE_CURRENT_LIST_DIR}/TestCostList.cmake")

set(${veskler_target}_TESTS "")
set(veskler_batch "")
set(veskler_batch_add "")
set(veskler_batch_properties "")

# Adds the batch gathered so far, under the name of its first test and how
# many follow, and with the properties of its first test but the skip rule.
macro(veskler_add_batch)
  list(LENGTH veskler_batch veskler_count)
  if(veskler_count EQUAL 1)
    cmake_language(EVAL CODE "${veskler_batch_add}\n${veskler_batch_properties}")
    list(APPEND ${veskler_target}_TESTS "${veskler_batch_first}")
  elseif(veskler_count GREATER 1)
    math(EXPR veskler_more "${veskler_count} - 1")
    string(REGEX REPLACE "  # GetParam.*" "" veskler_batch_name "${veskler_batch_first}")
    set(veskler_batch_name "${veskler_batch_name} +${veskler_more}")
    list(JOIN veskler_batch ":" veskler_filter)
    string(REPLACE "[=[${veskler_batch_first}]=]" "[=[${veskler_batch_name}]=]" veskler_add "${veskler_batch_add}")
    string(REGEX REPLACE "\\[==\\[--gtest_filter=[^]]*\\]==\\]" "[==[--gtest_filter=${veskler_filter}]==]"
           veskler_add "${veskler_add}")
    string(REPLACE "[=[${veskler_batch_first}]=]" "[=[${veskler_batch_name}]=]" veskler_properties
           "${veskler_batch_properties}")
    string(REPLACE "SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==] " "" veskler_properties "${veskler_properties}")
    cmake_language(EVAL CODE "${veskler_add}\n${veskler_properties}")
    list(APPEND ${veskler_target}_TESTS "${veskler_batch_name}")
  endif()
  set(veskler_batch "")
endmacro()

# The file has an add_test line and then a set_tests_properties line for
# each test.
file(STRINGS "${veskler_tests_file}" veskler_lines REGEX "^(add_test|set_tests_properties)\\(")
set(veskler_add "")
foreach(veskler_line IN LISTS veskler_lines)
  if(veskler_line MATCHES "^add_test")
    set(veskler_add "${veskler_line}")
    continue()
  endif()
  string(REGEX REPLACE "^add_test\\(\\[=\\[([^]]*)\\]=\\].*" "\\1" veskler_test "${veskler_add}")
  string(REGEX REPLACE "  # GetParam.*" "" veskler_bare "${veskler_test}")
  string(REGEX REPLACE ".*\\[==\\[--gtest_filter=([^]]*)\\]==\\].*" "\\1" veskler_filter "${veskler_add}")
  set(veskler_alone FALSE)
  if(veskler_bare MATCHES "Child\\.")
    set(veskler_alone TRUE)
  endif()
  list(FIND veskler_singles "${veskler_bare}" veskler_found)
  if(NOT veskler_found EQUAL -1)
    set(veskler_alone TRUE)
  endif()
  foreach(veskler_pattern IN LISTS veskler_cost_patterns)
    if(veskler_test MATCHES "${veskler_pattern}")
      set(veskler_alone TRUE)
    endif()
  endforeach()
  if(veskler_alone)
    cmake_language(EVAL CODE "${veskler_add}\n${veskler_line}")
    list(APPEND ${veskler_target}_TESTS "${veskler_test}")
    continue()
  endif()
  if(veskler_batch STREQUAL "")
    set(veskler_batch_first "${veskler_test}")
    set(veskler_batch_add "${veskler_add}")
    set(veskler_batch_properties "${veskler_line}")
  endif()
  list(APPEND veskler_batch "${veskler_filter}")
  list(LENGTH veskler_batch veskler_count)
  if(veskler_count EQUAL veskler_batch_size)
    veskler_add_batch()
  endif()
endforeach()
veskler_add_batch()
