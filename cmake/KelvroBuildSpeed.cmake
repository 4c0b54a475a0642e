# Build speed. Nearly every file of the tree includes Boost.Asio (through the framework's
# runtime.hpp), many Beast and nlohmann/json, and every test GoogleTest: parsing and
# instantiating those headers was most of the compile time. They are compiled once into two
# precompiled headers that every target reuses, and the files of each target are compiled in
# batches (unity build). kelvro_speed_up_build() at the end of the top-level CMakeLists.txt
# applies both to every target of the tree, so a new target needs nothing of its own.

option(KELVRO_PRECOMPILED_HEADERS "Compile the heavy library headers once for the whole tree" ON)
option(KELVRO_UNITY_BUILD "Compile the files of each target in batches" ON)
set(KELVRO_UNITY_BATCH_SIZE 8 CACHE STRING "Files in one batch of the unity build")
# The test programs' own code (the tests, GoogleTest's templates, the fakes) is compiled far more
# often than it runs long: what the tests exercise is the product's code in the libraries, which
# keep the build type's optimisation. Optimising the tests was half of a cold build's compile time.
set(KELVRO_TEST_OPTIMIZATION -O0 CACHE STRING "Optimisation of the test programs' own code (e.g. -O0, -Og, -O2)")

# A precompiled header is only taken when the options it was made with match those of the
# file; -pthread (which glib's and WebKit's pkg-config flags add) defines _REENTRANT, so every
# file is compiled with it.
add_compile_options(-pthread)
add_link_options(-pthread)

set(KELVRO_PCH_LIBRARY_HEADERS
  <boost/asio.hpp> <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/experimental/concurrent_channel.hpp>
  <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/websocket.hpp> <nlohmann/json.hpp>
  <algorithm> <chrono> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <thread> <vector>)
set(KELVRO_PCH_TEST_HEADERS ${KELVRO_PCH_LIBRARY_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Two holders of the precompiled headers, as libraries and executables compile differently:
# libraries as position-independent code (-fPIC), the test programs as position-independent
# executables (-fPIE), with GoogleTest.
function(_kelvro_add_pch_holders)
  set(anchor ${CMAKE_BINARY_DIR}/precompiled/anchor.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// The precompiled headers are built with this file's target.\n")

  add_library(kelvro_pch_library OBJECT ${anchor})
  target_link_libraries(kelvro_pch_library PRIVATE Boost::headers nlohmann_json::nlohmann_json)
  target_precompile_headers(kelvro_pch_library PRIVATE ${KELVRO_PCH_LIBRARY_HEADERS})

  add_library(kelvro_pch_test OBJECT ${anchor})
  set_target_properties(kelvro_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(kelvro_pch_test PRIVATE -fPIE)
  target_link_libraries(kelvro_pch_test PRIVATE Boost::headers nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  target_precompile_headers(kelvro_pch_test PRIVATE ${KELVRO_PCH_TEST_HEADERS})
  _kelvro_compile_as_test(kelvro_pch_test)
endfunction()

# A test program's own files, and the precompiled header they share (which must be made with the
# same optimisation to be taken).
function(_kelvro_compile_as_test target)
  if(KELVRO_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${KELVRO_TEST_OPTIMIZATION})
  endif()
endfunction()

# The targets defined in `dir` and the folders below it.
function(_kelvro_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _kelvro_targets_below(${sub} below)
    list(APPEND targets ${below})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether `target` links, directly or through the tree's libraries, one of the libraries whose
# headers are precompiled (or GoogleTest).
function(_kelvro_links_heavy_headers target out)
  get_target_property(libs ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(lib IN LISTS libs interface)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(lib MATCHES "^(Boost::headers|nlohmann_json::nlohmann_json|GTest::)")
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
    if(TARGET ${lib} AND NOT lib MATCHES "::")
      _kelvro_links_heavy_headers(${lib} heavy)
      if(heavy)
        set(${out} ON PARENT_SCOPE)
        return()
      endif()
    endif()
  endforeach()
  set(${out} OFF PARENT_SCOPE)
endfunction()

# The holder whose precompiled headers `target` reuses: libraries take the library holder, test
# programs (which link GoogleTest) the test holder; other programs (the application, the
# headless host, small tools) compile without.
function(_kelvro_pch_holder_for target out)
  set(${out} "" PARENT_SCOPE)
  get_target_property(type ${target} TYPE)
  _kelvro_links_heavy_headers(${target} heavy)
  if(NOT heavy)
    return()
  endif()
  _kelvro_is_test_program(${target} test_program)
  if(type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
    set(${out} kelvro_pch_library PARENT_SCOPE)
  elseif(test_program)
    set(${out} kelvro_pch_test PARENT_SCOPE)
  endif()
endfunction()

# A program that links GoogleTest, unless it keeps the build type's optimisation (the target
# property KELVRO_OPTIMIZED: a benchmark whose reference runs the product's code in the same
# program, where the linker may take any one copy of an inline function, an unoptimised one too).
function(_kelvro_is_test_program target out)
  get_target_property(type ${target} TYPE)
  get_target_property(libs ${target} LINK_LIBRARIES)
  get_target_property(optimized ${target} KELVRO_OPTIMIZED)
  if(type STREQUAL "EXECUTABLE" AND "${libs}" MATCHES "GTest::" AND NOT optimized)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

function(_kelvro_has_cxx_sources target out)
  get_target_property(sources ${target} SOURCES)
  set(${out} OFF PARENT_SCOPE)
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.cpp$")
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

function(kelvro_speed_up_build)
  if(KELVRO_PRECOMPILED_HEADERS)
    _kelvro_add_pch_holders()
  endif()
  _kelvro_targets_below(${CMAKE_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR target MATCHES "^kelvro_pch_")
      continue()
    endif()
    _kelvro_has_cxx_sources(${target} cxx)
    if(NOT cxx)
      continue()
    endif()
    _kelvro_is_test_program(${target} test_program)
    if(test_program)
      _kelvro_compile_as_test(${target})
    endif()
    if(KELVRO_PRECOMPILED_HEADERS)
      _kelvro_pch_holder_for(${target} holder)
      if(holder)
        set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${holder})
        add_dependencies(${target} ${holder})
      endif()
    endif()
    if(KELVRO_UNITY_BUILD)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${KELVRO_UNITY_BATCH_SIZE})
      # In a batch each file is included by the batch's file, so GCC takes a type in a file's
      # anonymous namespace that a template of a header holds for one declared in a header.
      set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS -Wno-subobject-linkage)
    endif()
  endforeach()
endfunction()
