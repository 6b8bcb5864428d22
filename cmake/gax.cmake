# One component = one folder under src/ = one static library named after the
# folder, with its GoogleTest files (*_test.cpp) beside the sources, built into
# one test binary per component.
#
#   gax_component(DEPS <targets...> [PRIVATE_DEPS <targets...>] [TEST_DEPS <targets...>]
#                 [NO_UNITY] [UNITY_SKIP <test files...>])
#
# Sources are every .cpp in the folder (and its subfolders) that is not a test.

# Test code needs correct code, not fast code, and is compiled at -Og: about 40% less compiling
# than -O1 and 55% less than -O2 for the batched test files. The libraries the tests link are
# built as they ship (-O2 in a Release build), so the tests run the shipped code.
set(GAX_TEST_OPT -Og)

# ---- Precompiled headers ----
# GoogleTest, Boost.JSON and the Asio of gax_async's headers cost seconds of parsing in every test
# file. They are compiled once into a precompiled header that every test binary's files load
# instead. GCC takes a precompiled header only where the flags that shape it agree (-fPIE, the
# optimisation on, the same macros), so it is built by a small target of its own (gax_pch_test)
# with the flags of a test binary, and `gax_precompile` makes a target reuse it; -Winvalid-pch
# (added by CMake) warns when a target's flags drift from its host's.
#
# Loading a precompiled header is not free here (a few seconds for these ~150 MB), so the
# libraries do without: measured over the libraries' files, the same header made them 4% slower
# to compile (the light files lost more than the heavy ones gained). For the batched test files
# (below) it pays. Off for the fuzz build, whose instrumented libraries differ in flags.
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

# The checksum ccache hashes in place of `host`'s precompiled header (cmake/pch_checksum.cmake),
# made before any file that uses the header is compiled.
function(gax_pch_checksum host)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${host}.dir)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(base_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}}")
  set(flags ${base_flags} ${CMAKE_CXX${CMAKE_CXX_STANDARD}_STANDARD_COMPILE_OPTION}
      "$<$<BOOL:$<TARGET_PROPERTY:${host},POSITION_INDEPENDENT_CODE>>:-fPIC>"
      "$<TARGET_PROPERTY:${host},COMPILE_OPTIONS>"
      "$<$<BOOL:$<TARGET_PROPERTY:${host},COMPILE_DEFINITIONS>>:-D$<JOIN:$<TARGET_PROPERTY:${host},COMPILE_DEFINITIONS>,;-D>>"
      "$<$<BOOL:$<TARGET_PROPERTY:${host},INCLUDE_DIRECTORIES>>:-I$<JOIN:$<TARGET_PROPERTY:${host},INCLUDE_DIRECTORIES>,;-I>>")
  # CMake names the header .gch for GCC and .pch for clang (the fuzz build's).
  set(pch ${dir}/cmake_pch.hxx${CMAKE_PCH_EXTENSION})
  add_custom_command(OUTPUT ${pch}.sum
    COMMAND ${CMAKE_COMMAND} "-DCOMPILER=${CMAKE_CXX_COMPILER}" "-DFLAGS=${flags}"
            "-DIMPLICIT=${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES}" "-DHEADER=${dir}/cmake_pch.hxx"
            "-DOUT=${pch}.sum" -P ${PROJECT_SOURCE_DIR}/cmake/pch_checksum.cmake
    # Made again whenever the header is: a changed system header changes the checksum too.
    DEPENDS ${pch} ${PROJECT_SOURCE_DIR}/cmake/pch_checksum.cmake
    VERBATIM)
  add_custom_target(${host}_checksum DEPENDS ${pch}.sum)
endfunction()

# The hosts of the shared precompiled headers: object libraries of one empty file, never linked.
function(gax_pch_hosts)
  if(NOT GAX_PCH)
    return()
  endif()
  file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/pch/gax_pch.cpp CONTENT "// Host of the shared precompiled header.\n")
  if(GAX_BUILD_TESTS)
    # Test binaries are executables (-fPIE) built at GAX_TEST_OPT; an object library gets -fPIC unless told.
    add_library(gax_pch_test OBJECT ${PROJECT_BINARY_DIR}/pch/gax_pch.cpp)
    set_target_properties(gax_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_link_libraries(gax_pch_test PRIVATE Boost::headers Boost::json GTest::gtest)
    target_compile_options(gax_pch_test PRIVATE ${GAX_WARNINGS} ${GAX_TEST_OPT} -fPIE)
    target_precompile_headers(gax_pch_test PRIVATE ${GAX_PCH_HEADERS} ${GAX_PCH_TEST_HEADERS})
    gax_pch_checksum(gax_pch_test)
  endif()
endfunction()

# Makes the test binary `target` reuse the shared precompiled header.
function(gax_precompile target)
  if(GAX_PCH AND GAX_BUILD_TESTS)
    target_precompile_headers(${target} REUSE_FROM gax_pch_test)
    add_dependencies(${target} gax_pch_test_checksum)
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
    # The library's files are batched too: each file of a component parses much the same
    # headers (Boost.JSON, Asio, spdlog) and, at -O2, compiles the same inline templates again;
    # a batch does that once. A component's CMakeLists may set its own batching after this call.
    if(GAX_UNITY AND NOT ARG_NO_UNITY)
      set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  if(GAX_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE ${GAX_WARNINGS} ${GAX_TEST_OPT})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_PRIVATE_DEPS} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gax_precompile(${name}_test)
    if(GAX_UNITY AND NOT ARG_NO_UNITY)
      set_target_properties(${name}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      foreach(skip IN LISTS ARG_UNITY_SKIP)
        set_source_files_properties(${skip} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endforeach()
    endif()
    gax_add_suites(${name}_test ${name})
  endif()
endfunction()

# Batches a test binary's files by what they include rather than by name order:
#   gax_test_groups(<target> <default group> [<group> <regex>]...)
# puts each file into the first group whose regex matches its path, the others (and new files) into
# the default group.
function(gax_test_groups target default)
  if(NOT TARGET ${target} OR NOT GAX_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
  get_target_property(files ${target} SOURCES)
  foreach(file IN LISTS files)
    set(group ${default})
    set(rules ${ARGN})
    while(rules)
      list(POP_FRONT rules name regex)
      if(file MATCHES "${regex}")
        set(group ${name})
        break()
      endif()
    endwhile()
    set_source_files_properties(${file} PROPERTIES UNITY_GROUP ${group})
  endforeach()
endfunction()

# Registers one ctest test per GoogleTest suite of `target` (`<component>.<Suite>`), listed from the
# binary each time it is linked. A process per suite rather than per test: starting a test binary
# costs ~70 ms of CPU here (mapping and relocating it and its libraries), which over ~1,700 tests
# outweighed the tests themselves; the suites still run side by side.
function(gax_add_suites target component)
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D TEST_EXECUTABLE=$<TARGET_FILE:${target}> -D COMPONENT=${component}
            -D SOURCE_DIR=${PROJECT_SOURCE_DIR} -D RESULTS_DIR=${PROJECT_BINARY_DIR}/test-results/gtest
            -D CTEST_FILE=${ctest_file}
            -P ${PROJECT_SOURCE_DIR}/cmake/gax_suites.cmake
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  file(WRITE ${include_file}
    "if(EXISTS [==[${ctest_file}]==])\n"
    "  include([==[${ctest_file}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Gives a suite of `component` a ctest COST: with the suites run side by side, ctest starts the
# costlier first, so a suite that takes minutes runs beside the others rather than alone after
# them (a fresh build has no timings of its own to order by).
function(gax_suite_cost component suite cost)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${component}_${suite}_cost.cmake)
  # ctest's set_tests_properties passes over a name it has no test of (a binary not built yet).
  file(WRITE ${file} "set_tests_properties([==[${component}.${suite}]==] PROPERTIES COST ${cost})\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
