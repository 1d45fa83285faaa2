# Test helpers: one GoogleTest binary per area, registered with CTest.
#
#   sonorix_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [SHARDS n])
#
# SHARDS splits a binary whose tests run long in real time into n CTest tests (name_1 ... name_n),
# each running every n-th of its tests (GoogleTest's sharding), each with the whole TIMEOUT: every
# test is in exactly one shard, and the shards run side by side under ctest -j.
# LABELS "sanitize" puts the test in the address/undefined sanitizer run, "tsan" in the thread
# sanitizer run; "network" marks tests that open sockets (the test command runs every test inside
# a loopback-only network namespace).
include(CTest)
enable_testing()

function(sonorix_add_subdirectories)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# Clang spends a good part of each test unit parsing and instantiating gtest and the standard
# headers; one precompiled header of them, built once and shared by every test binary, saves
# that. GCC loads its far larger header whole into every unit, which costs nearly what parsing
# does, so its builds go without. The header's owner is an executable with the tests' own
# options: a precompiled header is refused where flags such as -fPIE or the sanitizers differ.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(SONORIX_TEST_PCH sonorix_test_pch)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/sonorix_test_pch.cc CONTENT "")
  add_executable(sonorix_test_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/sonorix_test_pch.cc)
  if(SONORIX_FUZZ)
    target_compile_options(sonorix_test_pch PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_link_libraries(sonorix_test_pch PRIVATE GTest::gtest GTest::gtest_main)
  target_precompile_headers(sonorix_test_pch PRIVATE
    <gtest/gtest.h> <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
    <deque> <functional> <map> <memory> <mutex> <optional> <set> <string> <thread> <vector>)
  # Without timestamps the header comes out the same each time it is built in the same place,
  # so the cache keeps serving the units that use it.
  target_compile_options(sonorix_test_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Xclang -fno-pch-timestamp>)
  if(CCACHE_PROGRAM)
    # The header itself is never taken from the cache: one built in another clone names that
    # clone's files, which clang then looks for. The units using it are cached, but only if ccache
    # is told that their defines and time macros are the build's own.
    set_target_properties(sonorix_test_pch PROPERTIES CXX_COMPILER_LAUNCHER "")
    set(SONORIX_TEST_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
  endif()
endif()

function(sonorix_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  # Test sources of one binary share most of their headers (gtest, gmock, the library under
  # test), so compiling them in batches parses those headers once per batch instead of once
  # per file: that roughly halves the CPU of building the tests. A source that cannot share a
  # translation unit with its neighbours opts out with SKIP_UNITY_BUILD_INCLUSION.
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(SONORIX_FUZZ)
    # No test is fuzzed: coverage instrumentation of test code would only slow its build.
    target_compile_options(${T_NAME} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(SONORIX_TEST_PCH)
    target_precompile_headers(${T_NAME} REUSE_FROM ${SONORIX_TEST_PCH})
    if(SONORIX_TEST_LAUNCHER)
      set_target_properties(${T_NAME} PROPERTIES CXX_COMPILER_LAUNCHER "${SONORIX_TEST_LAUNCHER}")
    endif()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(environment "SONORIX_LOOPBACK_ONLY=1;SONORIX_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(T_SHARDS)
    set(tests)
    foreach(shard RANGE 1 ${T_SHARDS})
      math(EXPR index "${shard} - 1")
      add_test(NAME ${T_NAME}_${shard} COMMAND ${T_NAME})
      set_tests_properties(${T_NAME}_${shard} PROPERTIES ENVIRONMENT
        "${environment};GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${index}")
      list(APPEND tests ${T_NAME}_${shard})
    endforeach()
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${environment}")
    set(tests ${T_NAME})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}")
    foreach(label IN LISTS T_LABELS)
      set_property(GLOBAL APPEND PROPERTY SONORIX_TESTS_${label} ${T_NAME})
    endforeach()
  endif()
endfunction()

# A libFuzzer target; built only with SONORIX_FUZZ=ON (clang). The test command runs each briefly.
# DICT names a dictionary (relative to the folder), OPTIONS further libFuzzer flags (-max_len=N);
# both are written to fuzz-options/<name> in the build folder, one flag a line, for whoever runs
# the target.
function(sonorix_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;DICT" "SOURCES;LIBS;OPTIONS" ${ARGN})
  if(NOT SONORIX_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY SONORIX_FUZZERS ${F_NAME})
  set(options ${F_OPTIONS})
  if(F_DICT)
    get_filename_component(dict ${F_DICT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND options -dict=${dict})
  endif()
  list(JOIN options "\n" lines)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-options/${F_NAME} "${lines}")
endfunction()

function(sonorix_finish_testing)
  foreach(label sanitize tsan)
    get_property(targets GLOBAL PROPERTY SONORIX_TESTS_${label})
    add_custom_target(${label}_tests)
    if(targets)
      add_dependencies(${label}_tests ${targets})
    endif()
  endforeach()
  get_property(fuzzers GLOBAL PROPERTY SONORIX_FUZZERS)
  add_custom_target(fuzzers)
  if(fuzzers)
    add_dependencies(fuzzers ${fuzzers})
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers.txt CONTENT "$<JOIN:${fuzzers},\n>\n")
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt, so that a new
# module needs no edit outside its own folder.
function(sonorix_add_all_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
