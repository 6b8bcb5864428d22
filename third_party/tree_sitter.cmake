# The tree-sitter runtime and the grammars gax_ast parses with, compiled from the pinned npm source
# packages (third_party/npm/package.json; scripts/setup.sh unpacks them into build/npm). Two static
# libraries, each compiled once: `tree_sitter_runtime` (the runtime's single-file build, at the
# build type's level: the parse loop is where the time goes) and `tree_sitter_grammars` (each
# grammar's generated parser.c and hand-written scanner.c, at -O1: the generated files are mostly
# tables, and -O1 compiles them in about the time -O0 takes with a faster lexer).
include(${CMAKE_CURRENT_LIST_DIR}/npm_dir.cmake)
set(ts_root "${GAX_NPM_MODULES_DIR}/tree-sitter/vendor/tree-sitter/lib")
if(NOT EXISTS "${ts_root}/src/lib.c")
  message(FATAL_ERROR "tree-sitter sources not found under ${GAX_NPM_MODULES_DIR}: run scripts/setup.sh")
endif()
# Re-configure when setup.sh installs another lock file (other versions of the sources).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/third_party/npm/package-lock.json)

# The fuzz build (clang) links the archives the project's build already made of the same sources
# where GAX_TREE_SITTER_FROM names that build: they are C, compiled with the same levels and not
# instrumented in either build, and compiling them again cost the fuzz smoke about a minute of CPU.
set(GAX_TREE_SITTER_FROM "" CACHE PATH "A build folder whose tree-sitter archives the fuzz build links")
if(GAX_BUILD_FUZZ AND GAX_TREE_SITTER_FROM AND EXISTS "${GAX_TREE_SITTER_FROM}/libtree_sitter_runtime.a"
   AND EXISTS "${GAX_TREE_SITTER_FROM}/libtree_sitter_grammars.a")
  add_library(tree_sitter_runtime STATIC IMPORTED GLOBAL)
  set_target_properties(tree_sitter_runtime PROPERTIES IMPORTED_LOCATION "${GAX_TREE_SITTER_FROM}/libtree_sitter_runtime.a"
                        INTERFACE_INCLUDE_DIRECTORIES "${ts_root}/include" INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${ts_root}/include")
  add_library(tree_sitter_grammars STATIC IMPORTED GLOBAL)
  set_target_properties(tree_sitter_grammars PROPERTIES IMPORTED_LOCATION "${GAX_TREE_SITTER_FROM}/libtree_sitter_grammars.a"
                        INTERFACE_LINK_LIBRARIES tree_sitter_runtime)
  message(STATUS "tree-sitter: linking the archives of ${GAX_TREE_SITTER_FROM}")
  return()
endif()

add_library(tree_sitter_runtime STATIC "${ts_root}/src/lib.c")
target_include_directories(tree_sitter_runtime SYSTEM PUBLIC "${ts_root}/include" PRIVATE "${ts_root}/src")
# The runtime's own build defines these for fdopen and the endian helpers; warnings in third-party
# sources are not ours to fix.
target_compile_definitions(tree_sitter_runtime PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
target_compile_options(tree_sitter_runtime PRIVATE -w)
set_target_properties(tree_sitter_runtime PROPERTIES C_STANDARD 11)

# Grammar folder (holding src/parser.c, and src/scanner.c when the grammar has one) per language.
set(ts_grammars
  tree-sitter-rust
  tree-sitter-python
  tree-sitter-typescript/tsx
  tree-sitter-javascript
  tree-sitter-go
  tree-sitter-json
  tree-sitter-c
  tree-sitter-cpp
  tree-sitter-c-sharp
  tree-sitter-java
  tree-sitter-php/php
  tree-sitter-ruby
  tree-sitter-swift
  @tree-sitter-grammars/tree-sitter-kotlin
  tree-sitter-bash
  tree-sitter-scala
  tree-sitter-dart
  @tree-sitter-grammars/tree-sitter-zig
  @tree-sitter-grammars/tree-sitter-lua
  @eagleoutice/tree-sitter-r
  tree-sitter-elixir
  tree-sitter-haskell
  tree-sitter-css
  tree-sitter-html)
set(ts_grammar_sources "")
foreach(g IN LISTS ts_grammars)
  set(dir "${GAX_NPM_MODULES_DIR}/${g}/src")
  if(NOT EXISTS "${dir}/parser.c")
    message(FATAL_ERROR "grammar ${g} ships no src/parser.c under ${GAX_NPM_MODULES_DIR}: run scripts/setup.sh")
  endif()
  set(files "${dir}/parser.c")
  if(EXISTS "${dir}/scanner.c")
    list(APPEND files "${dir}/scanner.c")
  endif()
  # Each grammar ships its own tree_sitter/parser.h (of its ABI version), also for headers of its
  # package that include it.
  set_source_files_properties(${files} PROPERTIES INCLUDE_DIRECTORIES "${dir}")
  list(APPEND ts_grammar_sources ${files})
endforeach()
add_library(tree_sitter_grammars STATIC ${ts_grammar_sources})
target_compile_options(tree_sitter_grammars PRIVATE -w -O1)
set_target_properties(tree_sitter_grammars PROPERTIES C_STANDARD 11)
target_link_libraries(tree_sitter_grammars PUBLIC tree_sitter_runtime)
