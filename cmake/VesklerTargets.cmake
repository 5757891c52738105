# One static library per source folder, with its tests next to the code.
#
#   veskler_library(util_generic SOURCES string.cpp ... DEPS util_system)
#   veskler_library(library_kiv_tcp SOURCES tcp.cpp ... LOAD register.cpp DEPS library_kiv)
#   veskler_library(library_kiv_tcp2 SOURCES client.cpp server.cpp ... APART server.cpp DEPS ...)
#   veskler_test(util_generic_test SOURCES string_test.cpp DEPS util_generic)
#   veskler_fuzzer(store_fuzzer SOURCES store_fuzzer.cpp DEPS ... DICT fuzz/store.dict CORPUS fuzz/corpus)

#
# LOAD names a unit whose initializer registers the library somewhere at load.
# It goes into every binary that links the library as an object file: an
# archive member that nothing references would be dropped, and its
# registration with it. With VESKLER_LIBRARY_UNITS the sources are compiled
# as one unit (veskler_unit), but those named after APART.
function(veskler_library name)
  cmake_parse_arguments(ARG "" "LOAD" "SOURCES;APART;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(VESKLER_LIBRARY_UNITS)
    veskler_unit(${name} APART ${ARG_APART})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  # The foundation folders call each other (strings throw exceptions, exceptions
  # format numbers), so the linker may need to see their archives more than once.
  set_target_properties(${name} PROPERTIES LINK_INTERFACE_MULTIPLICITY 3)
  if(ARG_LOAD)
    add_library(${name}_load OBJECT ${ARG_LOAD})
    target_include_directories(${name}_load PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name}_load PRIVATE ${ARG_DEPS})
    target_sources(${name} INTERFACE $<TARGET_OBJECTS:${name}_load>)
  endif()
endfunction()

# Compiles the sources of target `name` as one unit: each would otherwise
# parse the headers it shares with the others again, which costs more than its
# own code. The unit includes them by paths relative to the checkout, so that
# a clone in another folder reuses its object from ccache (CMake's own unity
# build writes absolute paths). A source with options of its own stays apart,
# as do those named after APART (whose file-local names would clash with
# another's). It runs at the end of the folder's CMakeLists.txt, once every
# source property there is set.
#   veskler_unit(library_kiv_tcp2 APART server.cpp)
function(veskler_unit name)
  cmake_parse_arguments(UNIT "" "" "APART" ${ARGN})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL veskler_unit_now [[${name}]] [[${UNIT_APART}]])")
endfunction()

function(veskler_unit_now name apart)
  get_target_property(sources ${name} SOURCES)
  set(together "")
  set(content "// Generated: the sources of ${name} as one unit.\n")
  foreach(source ${sources})
    if(source MATCHES "^\\$<")
      continue()
    endif()
    get_source_file_property(options ${source} COMPILE_OPTIONS)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${path} NORMALIZE in_checkout)
    cmake_path(GET path EXTENSION LAST_ONLY extension)
    if(NOT options AND in_checkout AND extension STREQUAL ".cpp" AND NOT source IN_LIST apart)
      list(APPEND together ${source})
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
      string(APPEND content "#include \"${path}\"\n")
    endif()
  endforeach()
  list(LENGTH together count)
  if(count LESS 2)
    return()
  endif()
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}_unit.cpp)
  # Written only when it changes, so that a new configure rebuilds nothing.
  file(CONFIGURE OUTPUT ${unit} CONTENT "${content}")
  set_source_files_properties(${together} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${name} PRIVATE ${unit})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ takes the included sources for headers, and warns that classes
    # there derive from classes of an anonymous namespace.
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The folders whose tests the ThreadSanitizer build (VESKLER_TSAN) runs: their
# test targets make the target "tsan_tests" and their tests carry the label
# "tsan". Single tests that cannot run under ThreadSanitizer are labelled
# "notsan" instead (veskler_test_labels).
set(VESKLER_TSAN_FOLDERS util/system util/thread library/cpp/coroutine library/cpp/dns library/cpp/kiv library/cpp/pakrel)
if(VESKLER_TSAN)
  add_custom_target(tsan_tests)
endif()

# Sets `labels_var` to the test properties of the test target `name` for
# gtest_discover_tests: "LABELS tsan" in the ThreadSanitizer build when the
# calling folder is one of those, which also makes the target part of
# tsan_tests; else nothing. veskler_test calls it; a test target made
# otherwise calls it itself.
function(veskler_tsan_labels name labels_var)
  set(labels "")
  if(VESKLER_TSAN)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(tsan_folder ${VESKLER_TSAN_FOLDERS})
      if(folder STREQUAL tsan_folder OR folder MATCHES "^${tsan_folder}/")
        add_dependencies(tsan_tests ${name})
        set(labels LABELS tsan)
      endif()
    endforeach()
  endif()
  set(${labels_var} ${labels} PARENT_SCOPE)
endfunction()

# Each test's time limit, the one the test command gives its stage: 300 s
# in the normal build, 600 s in the sanitizer builds, which run the tests
# several times slower. (On one busy core the slowest took 65 to 70 s under
# AddressSanitizer, more than half the 120 s that all had.)
if(VESKLER_SANITIZE OR VESKLER_TSAN)
  set(VESKLER_TEST_TIMEOUT 600)
else()
  set(VESKLER_TEST_TIMEOUT 300)
endif()

function(veskler_test name)
  if(NOT VESKLER_BUILD_TESTS)
    return()
  endif()
  # TIMEOUT: seconds each test may take, when more than the stage gives.
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  set(timeout ${VESKLER_TEST_TIMEOUT})
  if(ARG_TIMEOUT AND ARG_TIMEOUT GREATER timeout)
    set(timeout ${ARG_TIMEOUT})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  veskler_unit(${name})
  # Backtraces name the test's own functions only when its symbols are exported.
  set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  # Tests check the libraries as each build makes them; their own code is
  # compiled without optimisation, a quarter less time than at -O1. Most
  # spend their time in the libraries and in peers and run as fast; under the
  # sanitizers the few whose own loops do the work take a little longer.
  target_compile_options(${name} PRIVATE -O0)
  # A test's own code needs no fuzzer coverage; leaving it out makes the
  # AddressSanitizer build that also makes the fuzz targets cheaper.
  if(VESKLER_FUZZ)
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  veskler_tsan_labels(${name} labels)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${timeout} ${labels})
  # The tests go in batches, one process each (cmake/TestBatches.cmake): its
  # file replaces the one gtest_discover_tests gave ctest to read.
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${name}[1]_tests.cmake")
  get_property(includes DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(REMOVE_ITEM includes "${CMAKE_CURRENT_BINARY_DIR}/${name}[1]_include.cmake")
  set(singles ${CMAKE_CURRENT_BINARY_DIR}/${name}_singles.cmake)
  file(WRITE ${singles} "")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_batches.cmake)
  file(WRITE ${file}
       "set(veskler_tests_file [=[${tests_file}]=])\n"
       "set(veskler_target ${name})\n"
       "set(veskler_batch_size 8)\n"
       "set(veskler_singles \"\")\n"
       "set(veskler_single_labels \"\")\n"
       "include([=[${singles}]=])\n"
       "include([=[${PROJECT_SOURCE_DIR}/cmake/TestBatches.cmake]=])\n")
  list(APPEND includes ${file})
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${includes})
endfunction()

# Defines `macro` in the sources of `target` as the path of `path` (a file
# or folder of the checkout or of the build; generator expressions such as
# $<TARGET_FILE:...> are allowed) relative to the folder of the target's
# program; the program reads it with ProgramRelativePath
# (util/system/testing/program_path.h). A definition that held an absolute
# path would differ in every clone and so miss ccache's objects there.
#   veskler_program_path(library_kiv_tcp_test TCP_PEER ${CMAKE_CURRENT_SOURCE_DIR}/testing/peer.py)
function(veskler_program_path target macro path)
  if(NOT TARGET ${target})
    return()
  endif()
  target_compile_definitions(${target} PRIVATE
    "${macro}=\"$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>\"")
endfunction()

# The HTTPS test certificates are made once a ctest run, by the test
# https_test_certs (library/cpp/kiv/https); the tests of `target` require it
# and find the folder in VESKLER_HTTPS_TEST_CERTS. Each test process copies
# them: making them anew (two dozen openssl commands) costs more than most
# HTTPS tests. A test binary run alone makes its own.
set(VESKLER_HTTPS_TEST_CERTS ${PROJECT_BINARY_DIR}/https-test-certs)
function(veskler_https_certs_test target)
  if(NOT TARGET ${target})
    return()
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_https_certs.cmake)
  file(WRITE ${file}
       "foreach(t IN LISTS ${target}_TESTS)\n"
       "  set_tests_properties(\${t} PROPERTIES FIXTURES_REQUIRED https_certs\n"
       "    ENVIRONMENT_MODIFICATION [=[VESKLER_HTTPS_TEST_CERTS=set:${VESKLER_HTTPS_TEST_CERTS}]=])\n"
       "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()

# Gives single tests of a veskler_test target the label `label` in place of
# the ones they had, e.g. veskler_test_labels(util_system_test notsan Suite.Name).
# A parameterised test is named without its parameter's text ("Pre/Suite.Name/p").
# Call it after veskler_test in the same folder.
function(veskler_test_labels target label)
  if(NOT TARGET ${target})
    return()
  endif()
  # They run alone (cmake/TestBatches.cmake), so the label is theirs only.
  foreach(test_name IN LISTS ARGN)
    file(APPEND ${CMAKE_CURRENT_BINARY_DIR}/${target}_singles.cmake
         "list(APPEND veskler_singles [=[${test_name}]=])\n" "list(APPEND veskler_single_labels ${label})\n")
  endforeach()
endfunction()

# A libFuzzer target. With VESKLER_FUZZ it is part of the "fuzzers" target,
# and its dictionary and seed corpus (paths relative to the calling folder)
# are listed in fuzzers.txt of the build folder, which scripts/fuzz.sh reads
# to run every target for a bounded time. In a build with tests and without
# sanitizers it is linked instead with a main of our own that feeds it each
# seed once, as the test NAME_seeds: so any compiler builds it (the fuzz
# build runs the seeds under the sanitizers).
function(veskler_fuzzer name)
  if(NOT VESKLER_FUZZ AND (NOT VESKLER_BUILD_TESTS OR VESKLER_SANITIZE OR VESKLER_TSAN))
    return()
  endif()
  cmake_parse_arguments(ARG "" "DICT;CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  if(NOT VESKLER_FUZZ)
    # One object of the replay main serves every target.
    if(NOT TARGET veskler_fuzz_replay_main)
      add_library(veskler_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    endif()
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:veskler_fuzz_replay_main>)
    # Its own code is a test's: unoptimised, as the tests' own code is.
    target_compile_options(${name} PRIVATE -O0)
    add_test(NAME ${name}_seeds COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
    return()
  endif()
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
  file(APPEND ${PROJECT_BINARY_DIR}/fuzzers.txt
       "${PROJECT_BINARY_DIR}/fuzz/${name} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DICT} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS}\n")
endfunction()
