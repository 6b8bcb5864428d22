# Run after a test binary is linked: lists its GoogleTest suites and writes one ctest test per suite
# (`<component>.<Suite>`, running `--gtest_filter=<Suite>.*`) into CTEST_FILE.
#
#   cmake -D TEST_EXECUTABLE=... -D COMPONENT=... -D SOURCE_DIR=... -D RESULTS_DIR=... -D CTEST_FILE=...
#         -P gax_suites.cmake
# RESULTS_DIR receives each test's GoogleTest report (<test>.xml).
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends its name with a dot (typed suites add
  # "  # TypeParam = ..."); its tests follow, indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
      continue()
    endif()
    set(test "${COMPONENT}.${suite}")
    # Each test's GoogleTest report, for the test command's counts and skip reasons.
    string(REPLACE "/" "_" report "${test}")
    string(APPEND content
      "add_test([==[${test}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT "
      "[==[GAX_TEST_SOURCE_DIR=${SOURCE_DIR};GTEST_OUTPUT=xml:${RESULTS_DIR}/${report}.xml]==])\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}.new" "${content}")
file(RENAME "${CTEST_FILE}.new" "${CTEST_FILE}")
