# tavo_in_scope(<dir> <out-var>): whether TAVO_ONLY selects the directory (relative to the source root).
function(tavo_in_scope dir out)
  if(TAVO_ONLY STREQUAL "")
    set(${out} TRUE PARENT_SCOPE)
    return()
  endif()
  foreach(sel IN LISTS TAVO_ONLY)
    if(dir STREQUAL sel OR dir MATCHES "^${sel}/")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# tavo_use_test_time(<target>): the target's tests bound their waits through tests/support/test_time.hpp,
# scaled for builds that run slower than a plain one.
function(tavo_use_test_time target)
  if(TAVO_SANITIZE OR TAVO_TSAN)
    set(scale 6)
  else()
    set(scale 1)
  endif()
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(${target} PRIVATE TAVO_TEST_TIME_SCALE=${scale})
endfunction()

# tavo_add_gtest(<name> SOURCES ... LIBS ...): one GoogleTest binary registered with ctest.
function(tavo_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  tavo_use_test_time(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "TAVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# tavo_use_test_roots(<target>): the target trusts the build tree's test CA besides the public
# roots. Such programs are built into test-bin/, never bin/, and are never installed.
function(tavo_use_test_roots target)
  target_link_libraries(${target} PRIVATE tavo_contract_test_roots)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/test-bin)
endfunction()
