# One component = one folder under src/ = one static library named after the
# folder, with its GoogleTest files (*_test.cpp) beside the sources, built into
# one test binary per component.
#
#   gax_component(DEPS <targets...> [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>]
#                 [NO_UNITY] [UNITY_SKIP <test files...>])
#
# Sources are every .cpp in the folder (and its subfolders) that is not a test.

# ---- Precompiled headers ----
# Asio, Boost.JSON, spdlog and GoogleTest cost seconds of parsing in every file that includes
# them, directly or through our headers (gax_json/value.hpp, gax_async/runtime.hpp). They are
# compiled once into a precompiled header that every component's files load instead: one for the
# libraries and the module, one for the test binaries. GCC takes a precompiled header only where
# the flags that shape it agree (-fPIC for libraries and -fPIE for executables, optimisation on,
# the same macros), so each is built by a small target of its own (gax_pch, gax_pch_test) with the
# flags of its kind, and `gax_precompile` makes a target reuse it. -Winvalid-pch (added by CMake)
# warns when a target's flags drift from its host's. Loading a precompiled header is not free
# (about a third of parsing what it holds), so it holds only what most files parse anyway:
# Boost.JSON (through gax_json, in two files of three), the Asio of gax_async's headers (one in
# two) and, for tests, GoogleTest. spdlog, fmt and Beast, each in few files, stay out. Off for
# the fuzz build, whose instrumented libraries differ in flags.
set(GAX_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstring> <deque> <expected>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>
  <boost/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/experimental/parallel_group.hpp> <boost/asio/io_context.hpp>
  <boost/asio/use_awaitable.hpp>)
set(GAX_PCH_TEST_HEADERS <gtest/gtest.h>)
# The macros the precompiled headers' libraries put on their users (spdlog's and fmt's shared-
# library switches, Boost's link macros) go on every file, so a file of a component that does not
# link spdlog still sees the macros the precompiled header was made with.
function(gax_interface_definitions out)
  set(seen "")
  set(defs "")
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(d ${t} INTERFACE_COMPILE_DEFINITIONS)
    if(d)
      list(APPEND defs ${d})
    endif()
    get_target_property(l ${t} INTERFACE_LINK_LIBRARIES)
    if(l)
      list(APPEND queue ${l})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES defs)
  set(${out} ${defs} PARENT_SCOPE)
endfunction()

# The hosts of the shared precompiled headers: object libraries of one empty file, never linked.
function(gax_pch_hosts)
  if(NOT GAX_PCH)
    return()
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch/gax_pch.cpp CONTENT "// Host of the shared precompiled header.\n")
  add_library(gax_pch OBJECT ${PROJECT_BINARY_DIR}/pch/gax_pch.cpp)
  target_link_libraries(gax_pch PRIVATE Boost::headers Boost::json)
  target_compile_options(gax_pch PRIVATE ${GAX_WARNINGS})
  target_precompile_headers(gax_pch PRIVATE ${GAX_PCH_HEADERS})
  if(GAX_BUILD_TESTS)
    # Test binaries are executables (-fPIE) built at -O1; an object library gets -fPIC unless told.
    add_library(gax_pch_test OBJECT ${PROJECT_BINARY_DIR}/pch/gax_pch.cpp)
    set_target_properties(gax_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_libraries(gax_pch_test PRIVATE Boost::headers Boost::json GTest::gtest)
    target_compile_options(gax_pch_test PRIVATE ${GAX_WARNINGS} -O1 -fPIE)
    target_precompile_headers(gax_pch_test PRIVATE ${GAX_PCH_HEADERS} ${GAX_PCH_TEST_HEADERS})
  endif()
endfunction()

# Makes `target` reuse the shared precompiled header of its kind: TEST for a GoogleTest binary,
# otherwise the libraries'. OWN gives the target a precompiled header of its own, for flags no
# host shares (the Python module hides its symbols, and a header parsed without
# -fvisibility=hidden would export what it instantiates).
function(gax_precompile target)
  cmake_parse_arguments(ARG "TEST;OWN" "" "" ${ARGN})
  if(NOT GAX_PCH)
    return()
  endif()
  if(ARG_OWN)
    target_precompile_headers(${target} PRIVATE ${GAX_PCH_HEADERS})
  elseif(ARG_TEST)
    target_precompile_headers(${target} REUSE_FROM gax_pch_test)
  else()
    target_precompile_headers(${target} REUSE_FROM gax_pch)
  endif()
endfunction()

# Test files are compiled a batch at a time (a unity build): GoogleTest, Boost.JSON and the
# component's own headers are parsed, and their templates instantiated, once per batch rather
# than once per file. Names a test file keeps to itself (anonymous namespace, static) must then
# differ from those of the other test files of its component; a file that cannot be batched is
# named after UNITY_SKIP, and NO_UNITY turns batching off for a component.
function(gax_component)
  cmake_parse_arguments(ARG "NO_UNITY" "" "DEPS;PRIVATE_DEPS;TEST_DEPS;UNITY_SKIP" ${ARGN})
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
    gax_precompile(${name})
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
    gax_precompile(${name}_test TEST)
    if(GAX_UNITY_TESTS AND NOT ARG_NO_UNITY)
      set_target_properties(${name}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      foreach(skip IN LISTS ARG_UNITY_SKIP)
        set_source_files_properties(${skip} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endforeach()
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "GAX_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
