# Run by ctest (see veskler_test_labels): gives the tests of one target whose
# names, without a parameter's text, are in veskler_label_names the label
# veskler_label. It reads the names from the file of discovered tests, which
# a target not built yet lacks (ctest then lists it as NOT_BUILT).
if(NOT EXISTS "${veskler_tests_file}")
  return()
endif()
file(STRINGS "${veskler_tests_file}" veskler_lines REGEX "^add_test")
foreach(veskler_line IN LISTS veskler_lines)
  string(REGEX REPLACE "^add_test\\(\\[=\\[([^]]*)\\]=\\].*" "\\1" veskler_test "${veskler_line}")
  string(REGEX REPLACE "  # GetParam.*" "" veskler_bare "${veskler_test}")
  list(FIND veskler_label_names "${veskler_bare}" veskler_found)
  if(NOT veskler_found EQUAL -1)
    set_tests_properties("${veskler_test}" PROPERTIES LABELS ${veskler_label})
  endif()
endforeach()
