# Run by ctest for each target of veskler_test, in place of the file that
# gtest_discover_tests made: adds the target's tests in batches of up to
# veskler_batch_size tests in a row, one process a batch. A process costs
# more than most tests under the sanitizers (0.1 to 0.2 s of processor time
# to start, set up and check for leaks: a third of the AddressSanitizer
# stage when each test had one). Alone, each under its own name, run the
# tests that cmake/TestCostList.cmake names (long ones: they get their COST,
# and ctest starts the costliest first, as a new build folder has no timings
# of its own to order them by), the ones that veskler_test_labels labels
# (with their label in place of the ones they had), and those of "...Child"
# suites, which skip unless a parent test runs them: a batch passes when
# none of its tests fails, so only a test run alone shows as skipped. Each
# process runs under cmake/run_tests.sh, which fails it unless it ran every
# test it names; a program that lists no test fails as
# ${veskler_target}_LISTS_NO_TESTS.
#
# In: veskler_tests_file (gtest_discover_tests' file of tests), veskler_target,
# veskler_batch_size, veskler_singles and veskler_single_labels (names,
# without a parameter's text, and their labels).
# Out: the tests, and ${veskler_target}_TESTS naming them.
if(NOT EXISTS "${veskler_tests_file}")
  add_test(${veskler_target}_NOT_BUILT ${veskler_target}_NOT_BUILT)
  return()
endif()

set(veskler_cost_patterns "")
set(veskler_cost_values "")
function(veskler_cost cost)
  set(patterns ${veskler_cost_patterns})
  set(values ${veskler_cost_values})
  foreach(pattern IN LISTS ARGN)
    list(APPEND patterns "${pattern}")
    list(APPEND values ${cost})
  endforeach()
  set(veskler_cost_patterns ${patterns} PARENT_SCOPE)
  set(veskler_cost_values ${values} PARENT_SCOPE)
endfunction()
include("${CMAKE_CURRENT_LIST_DIR}/TestCostList.cmake")

set(${veskler_target}_TESTS "")
set(veskler_batch "")

# Sets `var` to the add_test line `add` with its program run by run_tests.sh,
# which is told that the line names `count` tests.
function(veskler_run add count var)
  string(REGEX REPLACE "^(add_test\\(\\[=\\[[^]]*\\]=\\])  " "\\1  [==[${veskler_runner}]==] ${count} " run "${add}")
  if(run STREQUAL add)
    message(FATAL_ERROR "${veskler_tests_file}: an add_test line of another form: ${add}")
  endif()
  set(${var} "${run}" PARENT_SCOPE)
endfunction()
set(veskler_runner "${CMAKE_CURRENT_LIST_DIR}/run_tests.sh")

# Adds the batch gathered so far, under the name of its first test and how
# many follow, and with the properties of its first test but the skip rule.
macro(veskler_add_batch)
  list(LENGTH veskler_batch veskler_count)
  if(veskler_count EQUAL 1)
    veskler_run("${veskler_batch_add}" 1 veskler_add)
    cmake_language(EVAL CODE "${veskler_add}\n${veskler_batch_properties}")
    list(APPEND ${veskler_target}_TESTS "${veskler_batch_first}")
  elseif(veskler_count GREATER 1)
    math(EXPR veskler_more "${veskler_count} - 1")
    string(REGEX REPLACE "  # GetParam.*" "" veskler_batch_name "${veskler_batch_first}")
    set(veskler_batch_name "${veskler_batch_name} +${veskler_more}")
    list(JOIN veskler_batch ":" veskler_filter)
    string(REPLACE "[=[${veskler_batch_first}]=]" "[=[${veskler_batch_name}]=]" veskler_add "${veskler_batch_add}")
    string(REGEX REPLACE "\\[==\\[--gtest_filter=[^]]*\\]==\\]" "[==[--gtest_filter=${veskler_filter}]==]"
           veskler_add "${veskler_add}")
    veskler_run("${veskler_add}" ${veskler_count} veskler_add)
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
  set(veskler_alone FALSE)
  if(veskler_bare MATCHES "Child\\.")
    set(veskler_alone TRUE)
  endif()
  list(FIND veskler_singles "${veskler_bare}" veskler_labelled)
  if(NOT veskler_labelled EQUAL -1)
    set(veskler_alone TRUE)
  endif()
  set(veskler_cost "")
  foreach(veskler_pattern veskler_value IN ZIP_LISTS veskler_cost_patterns veskler_cost_values)
    if(veskler_test MATCHES "${veskler_pattern}")
      set(veskler_alone TRUE)
      set(veskler_cost ${veskler_value})
    endif()
  endforeach()
  if(veskler_alone)
    veskler_run("${veskler_add}" 1 veskler_alone_add)
    cmake_language(EVAL CODE "${veskler_alone_add}\n${veskler_line}")
    list(APPEND ${veskler_target}_TESTS "${veskler_test}")
    if(NOT veskler_labelled EQUAL -1)
      list(GET veskler_single_labels ${veskler_labelled} veskler_label)
      set_tests_properties("${veskler_test}" PROPERTIES LABELS ${veskler_label})
    endif()
    if(NOT veskler_cost STREQUAL "")
      set_tests_properties("${veskler_test}" PROPERTIES COST ${veskler_cost})
    endif()
    continue()
  endif()
  if(veskler_batch STREQUAL "")
    set(veskler_batch_first "${veskler_test}")
    set(veskler_batch_add "${veskler_add}")
    set(veskler_batch_properties "${veskler_line}")
  endif()
  string(REGEX REPLACE ".*\\[==\\[--gtest_filter=([^]]*)\\]==\\].*" "\\1" veskler_filter "${veskler_add}")
  list(APPEND veskler_batch "${veskler_filter}")
  list(LENGTH veskler_batch veskler_count)
  if(veskler_count EQUAL veskler_batch_size)
    veskler_add_batch()
  endif()
endforeach()
veskler_add_batch()
if("${${veskler_target}_TESTS}" STREQUAL "")
  add_test(${veskler_target}_LISTS_NO_TESTS ${veskler_target}_LISTS_NO_TESTS)
endif()
