# One component = one folder under src/ = one static library named after the
# folder, with its GoogleTest files (*_test.cpp) beside the sources, built into
# one test binary per component.
#
#   gax_component(DEPS <targets...> [PRIVATE_DEPS <targets...>])
#
# Sources are every .cpp in the folder (and its subfolders) that is not a test.
function(gax_component)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  get_filename_component(name ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources "")
  set(tests "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND tests ${src})
    elseif(NOT src MATCHES "_fuzz\\.cpp$")
      list(APPEND sources ${src})
    endif()
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${name} PRIVATE ${GAX_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(GAX_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    # Tests need correct code, not fast code: -O1 compiles them a third faster than -O2.
    target_compile_options(${name}_test PRIVATE ${GAX_WARNINGS} -O1)
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "GAX_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
