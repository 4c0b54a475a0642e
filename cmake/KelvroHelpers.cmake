# kelvro_warnings(target): the warning level for our own code.
function(kelvro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# kelvro_add_gtest(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s] [PREFIX p] [RESOURCE_LOCK r]):
# one GoogleTest executable registered with CTest; PREFIX goes before every test name,
# RESOURCE_LOCK keeps its tests apart from other tests holding the same resource.
function(kelvro_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;PREFIX;RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  kelvro_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(extra)
  if(T_RESOURCE_LOCK)
    list(APPEND extra RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  # The test list is read when CTest starts, not after each link: the build does not wait
  # for every test program to start once.
  gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_PREFIX}" DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}" ${extra})
endfunction()

# kelvro_benchmark(target): a benchmark program, run by hand (docs/benchmarks.md), not by CTest.
# With -DKELVRO_BUILD_BENCHMARKS=OFF (the CI run) it is left out of the default build and
# still builds by name (`cmake --build build --target <name>`).
option(KELVRO_BUILD_BENCHMARKS "Build the benchmark programs with the tree" ON)
function(kelvro_benchmark target)
  if(NOT KELVRO_BUILD_BENCHMARKS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()
