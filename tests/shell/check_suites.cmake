# cmake -DTESTS=<binary> -DSUITES=<a;b;c> -P check_suites.cmake
# Fails when the binary holds a test suite that has no ctest entry.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${TESTS} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot list the tests of ${TESTS}")
endif()
string(REGEX MATCHALL "(^|\n)[A-Za-z0-9_]+\\." suites "${listing}")
foreach(suite ${suites})
  string(REGEX REPLACE "[\n.]" "" suite "${suite}")
  if(NOT suite IN_LIST SUITES)
    message(FATAL_ERROR "test suite ${suite} is not in SHELL_TEST_SUITES (tests/shell/CMakeLists.txt)")
  endif()
endforeach()
