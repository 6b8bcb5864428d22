# Run after a test binary is linked: lists its GoogleTest suites and writes ctest tests into
# CTEST_FILE: with GROUP_SIZE 1, one per suite (`<component>.<Suite>`, running
# `--gtest_filter=<Suite>.*`); with a larger GROUP_SIZE, one per run of up to that many consecutive
# suites (`<component>.<Suite>+<Suite>+...`, running `--gtest_filter=<Suite>.*:<Suite>.*:...`), so
# `ctest -R <Suite>` still finds each suite.
#
#   cmake -D TEST_EXECUTABLE=... -D COMPONENT=... -D SOURCE_DIR=... -D CTEST_FILE=... [-D GROUP_SIZE=n]
#         -P gax_suites.cmake
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
if(NOT GROUP_SIZE)
  set(GROUP_SIZE 1)
endif()
set(content "")
set(group "")
# Writes the suites gathered in `group` as one test and empties it.
macro(flush_group)
  if(group)
    list(JOIN group "+" names)
    list(TRANSFORM group APPEND ".*" OUTPUT_VARIABLE filters)
    list(JOIN filters ":" filter)
    set(test "${COMPONENT}.${names}")
    string(APPEND content
      "add_test([==[${test}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${test}]==] PROPERTIES ENVIRONMENT [==[GAX_TEST_SOURCE_DIR=${SOURCE_DIR}]==])\n")
    set(group "")
  endif()
endmacro()
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends its name with a dot (typed suites add
  # "  # TypeParam = ..."); its tests follow, indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
      continue()
    endif()
    list(APPEND group "${suite}")
    list(LENGTH group size)
    if(size GREATER_EQUAL GROUP_SIZE)
      flush_group()
    endif()
  endif()
endforeach()
flush_group()
file(WRITE "${CTEST_FILE}.new" "${content}")
file(RENAME "${CTEST_FILE}.new" "${CTEST_FILE}")
