# Compares the case list of a GoogleTest executable with an expected listing, byte for byte.
# Usage: cmake -DEXECUTABLE=<test binary> -DEXPECTED=<file> -P check_case_table.cmake
execute_process(COMMAND ${EXECUTABLE} --gtest_list_tests
  OUTPUT_VARIABLE listed RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed with ${status}")
endif()
# gtest_main announces itself before the listing.
string(REGEX REPLACE "^Running main\\(\\)[^\n]*\n" "" listed "${listed}")
file(READ ${EXPECTED} expected)
if(NOT listed STREQUAL expected)
  message(FATAL_ERROR "case table differs.\nExpected:\n${expected}\nListed:\n${listed}")
endif()
