# orvel_add_package(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [PCH ...])
# Declares the library target orvel_<name> for the package in the current
# folder. <name> uses '_' where the folder has '/', e.g. security_crypto.
function(orvel_add_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;PRIVATE_DEPS;PCH" ${ARGN})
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
  if(P_PCH)
    target_precompile_headers(orvel_${name} PRIVATE ${P_PCH})
  endif()
endfunction()

# orvel_add_test_suite(<name> SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest binary per package, registered with CTest.
# Test names carrying "Concurrency" in their suite name get the label
# "concurrency"; suites named *Slow* get "slow".
function(orvel_add_test_suite name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  set(target test_${name})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} orvel_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Whole binary as one CTest entry for the plain run; concurrency tests also as
  # their own entry so the ThreadSanitizer stage can pick them by label.
  add_test(NAME ${name} COMMAND ${target} --gtest_filter=-*Slow*)
  set_tests_properties(${name} PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT 900)
  add_test(NAME ${name}_concurrency COMMAND ${target} --gtest_filter=*Concurrency*)
  set_tests_properties(${name}_concurrency PROPERTIES LABELS "concurrency" TIMEOUT 900)
  add_test(NAME ${name}_slow COMMAND ${target} --gtest_filter=*Slow*)
  set_tests_properties(${name}_slow PROPERTIES LABELS "slow" TIMEOUT 1800)
endfunction()

# orvel_add_bench(<name> SOURCES ... [LIBS ...])
function(orvel_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/bench)
endfunction()
