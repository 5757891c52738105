# Run by ctest for each target of veskler_test: gives its slowest tests a COST
# of about their seconds under AddressSanitizer. ctest starts the costliest
# tests first, so that no long test starts late and holds up the end of a
# run: a new build folder has no timings of its own to order the tests by.
if(NOT EXISTS "${veskler_tests_file}")
  return()
endif()
file(STRINGS "${veskler_tests_file}" veskler_lines REGEX "^add_test")
set(veskler_tests "")
foreach(veskler_line IN LISTS veskler_lines)
  string(REGEX REPLACE "^add_test\\(\\[=\\[([^]]*)\\]=\\].*" "\\1" veskler_test "${veskler_line}")
  list(APPEND veskler_tests "${veskler_test}")
endforeach()

# veskler_cost(COST REGEX...): the tests whose names match a REGEX cost COST.
# Each of them runs alone (cmake/TestBatches.cmake), so the name is its test's.
function(veskler_cost cost)
  foreach(veskler_pattern IN LISTS ARGN)
    foreach(veskler_test IN LISTS veskler_tests)
      if(veskler_test MATCHES "${veskler_pattern}")
        set_tests_properties("${veskler_test}" PROPERTIES COST ${cost})
      endif()
    endforeach()
  endforeach()
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/TestCostList.cmake")
