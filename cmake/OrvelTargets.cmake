# orvel_add_package(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Declares the library target orvel_<name> for the package in the current
# folder. <name> uses '_' where the folder has '/', e.g. security_crypto.
function(orvel_add_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(P_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orvel_add_package(${name}): unknown arguments ${P_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT P_SOURCES)
    # A package with headers only so far.
    add_library(orvel_${name} INTERFACE)
    target_include_directories(orvel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orvel_${name} INTERFACE ${P_DEPS})
    return()
  endif()
  add_library(orvel_${name} STATIC ${P_SOURCES})
  target_include_directories(orvel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(orvel_${name} PUBLIC ${P_DEPS} PRIVATE ${P_PRIVATE_DEPS})
endfunction()

# The headers nearly every test source includes, parsed once per build
# configuration: the first test suite compiles them, the others reuse its
# precompiled header (same flags: every suite is an -O0 executable linking
# orvel_test_support). Third-party and standard headers only, so that a change
# to the project's own headers rebuilds no more than before.
set(ORVEL_TEST_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cmath> <cstdint> <filesystem> <fstream> <functional> <map> <memory>
  <mutex> <optional> <set> <sstream> <stdexcept> <string> <string_view> <thread> <utility> <vector>
  <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h> <spdlog/spdlog.h>)
function(_orvel_test_precompiled_headers target)
  get_property(owner GLOBAL PROPERTY ORVEL_TEST_PCH_OWNER)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${ORVEL_TEST_PCH_HEADERS})
    set_property(GLOBAL PROPERTY ORVEL_TEST_PCH_OWNER ${target})
  endif()
endfunction()

# orvel_add_test_suite(<name> SOURCES ... [LIBS ...] [LABELS ...] [SHARDS <n>])
# One GoogleTest binary per package, registered with CTest; with SHARDS its
# unit tests as n entries <name>_<i>of<n>.
# Test names carrying "Concurrency" in their suite name get the label
# "concurrency"; suites named *Slow* get "slow". Suites named *ProcessLimit*
# (runs under a limit on the processes of a user, counted over the whole
# machine) are an entry <name>_process_limit of their own, "unit", which
# CTest runs alone. With
# ORVEL_CONCURRENCY_TESTS_ONLY the binary holds only the test files that have
# concurrency suites (the ThreadSanitizer stage needs nothing else).
function(orvel_add_test_suite name)
  cmake_parse_arguments(T "" "SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orvel_add_test_suite(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  set(target test_${name})
  set(conc_sources)
  set(limit_sources)
  set(helper_sources)
  foreach(src IN LISTS T_SOURCES)
    if(NOT src MATCHES "_test\\.cpp$")
      list(APPEND helper_sources ${src})
      continue()
    endif()
    file(STRINGS ${src} conc_lines REGEX "Concurrency" LIMIT_COUNT 1)
    if(conc_lines)
      list(APPEND conc_sources ${src})
    endif()
    file(STRINGS ${src} limit_lines REGEX "ProcessLimit" LIMIT_COUNT 1)
    if(limit_lines)
      list(APPEND limit_sources ${src})
    endif()
  endforeach()
  set(sources ${T_SOURCES})
  if(ORVEL_CONCURRENCY_TESTS_ONLY)
    set(sources ${conc_sources} ${helper_sources})
    if(NOT conc_sources)
      set(empty ${CMAKE_CURRENT_BINARY_DIR}/no_concurrency_tests.cpp)
      file(WRITE ${empty} "// This suite has no concurrency tests.\n")
      list(APPEND sources ${empty})
    endif()
  endif()
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${T_LIBS} orvel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Test code itself is compiled without optimisation: the code under test keeps
  # the build's level, and test binaries (GoogleTest macros expand a lot) build
  # in half the time.
  target_compile_options(${target} PRIVATE -O0)
  _orvel_test_precompiled_headers(${target})
  # Tests find their data files from the repository root.
  set(test_env "ORVEL_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}")
  # Whole binary as one CTest entry for the plain run; concurrency tests also as
  # their own entry so the ThreadSanitizer stage can pick them by label.
  if(NOT ORVEL_CONCURRENCY_TESTS_ONLY)
    _orvel_add_test_entry(${name} ${target} -*Slow*:*ProcessLimit* "unit;${T_LABELS}" 900 "${test_env}" "${T_SHARDS}")
    _orvel_add_test_entry(${name}_slow ${target} *Slow*-*ProcessLimit* slow 1800 "${test_env}" "")
    if(limit_sources)
      _orvel_add_test_entry(${name}_process_limit ${target} *ProcessLimit* "unit;${T_LABELS}" 900 "${test_env}" "")
      set_tests_properties(${name}_process_limit PROPERTIES RUN_SERIAL TRUE)
    endif()
  endif()
  if(conc_sources)
    _orvel_add_test_entry(${name}_concurrency ${target} *Concurrency*-*ProcessLimit* concurrency 900 "${test_env}"
                          "${T_SHARDS}")
  endif()
endfunction()

# One CTest entry running the cases of `target` that `filter` picks; with
# `shards` as that many entries <entry>_<i>of<shards>, each a share of those
# cases (GoogleTest's sharding), so that a long suite of many cases runs side
# by side with itself.
function(_orvel_add_test_entry entry target filter labels timeout env shards)
  if(NOT shards)
    add_test(NAME ${entry} COMMAND ${target} --gtest_filter=${filter})
    set_tests_properties(${entry} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout} ENVIRONMENT_MODIFICATION "${env}")
    _orvel_test_cost(${entry})
    return()
  endif()
  foreach(i RANGE 1 ${shards})
    math(EXPR index "${i} - 1")
    set(shard ${entry}_${i}of${shards})
    add_test(NAME ${shard} COMMAND ${target} --gtest_filter=${filter})
    set_tests_properties(${shard} PROPERTIES LABELS "${labels}" TIMEOUT ${timeout}
      ENVIRONMENT_MODIFICATION "${env};GTEST_TOTAL_SHARDS=set:${shards};GTEST_SHARD_INDEX=set:${index}")
    _orvel_test_cost(${shard})
  endforeach()
endfunction()

# The COST of a CTest entry from ORVEL_TEST_COSTS (tests/CMakeLists.txt):
# CTest starts the costlier entries first, so that a parallel run does not
# end on one long suite started last. A run's own record of the times
# (Testing/Temporary/CTestCostData.txt) takes over once there is one.
function(_orvel_test_cost test)
  list(FIND ORVEL_TEST_COSTS ${test} at)
  if(at GREATER_EQUAL 0)
    math(EXPR at "${at} + 1")
    list(GET ORVEL_TEST_COSTS ${at} cost)
    set_tests_properties(${test} PROPERTIES COST ${cost})
  endif()
endfunction()

# orvel_add_bench(<name> SOURCES ... [LIBS ...])
# Benchmarks are built on demand (each by its name, or all of them with the
# target `benchmarks`), not by a plain `cmake --build`: the test runs never
# start them.
function(orvel_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${B_SOURCES})
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/bench)
endfunction()
