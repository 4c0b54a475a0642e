# kelvro_warnings(target): the warning level for our own code.
function(kelvro_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# kelvro_add_gtest(NAME name SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
function(kelvro_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  kelvro_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()
