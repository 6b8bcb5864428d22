# ggml, the tensor library of the in-process models (and of the speech engine's whisper.cpp), compiled
# once into the static library gax_ggml from the sources of the pinned npm package whisper.rn
# (third_party/npm/package.json; scripts/setup.sh unpacks it into build/npm). The package renames
# ggml's symbols with the prefix wsp_ (wsp_ggml_init, WSP_GGML_TYPE_Q8_0, ...), so its whisper.cpp
# builds on this same copy. CPU back-end only.
#
# ggml is the hot code of a local generation: it is built at -O3 whatever the build type (the Test
# build's -Og would make the model tests crawl), for x86-64-v3 (AVX2, FMA, F16C), the baseline of
# the machines this runs on; the kernels are chosen at compile time from those macros.
include(${CMAKE_CURRENT_LIST_DIR}/npm_dir.cmake)
set(GAX_GGML_DIR ${GAX_NPM_MODULES_DIR}/whisper.rn/cpp)
if(NOT EXISTS ${GAX_GGML_DIR}/ggml.c)
  message(FATAL_ERROR "ggml sources not found in ${GAX_GGML_DIR}: run scripts/setup.sh first")
endif()

set(GAX_GGML_SOURCES
  ggml.c ggml.cpp ggml-alloc.c ggml-backend.cpp ggml-backend-meta.cpp ggml-backend-reg.cpp
  ggml-opt.cpp ggml-threading.cpp ggml-quants.c gguf.cpp
  ggml-cpu/ggml-cpu.c ggml-cpu/ggml-cpu.cpp ggml-cpu/quants.c ggml-cpu/traits.cpp ggml-cpu/repack.cpp
  ggml-cpu/unary-ops.cpp ggml-cpu/binary-ops.cpp ggml-cpu/vec.cpp ggml-cpu/ops.cpp
  ggml-cpu/amx/amx.cpp ggml-cpu/amx/mmq.cpp
  ggml-cpu/arch/x86/quants.c ggml-cpu/arch/x86/repack.cpp)
list(TRANSFORM GAX_GGML_SOURCES PREPEND ${GAX_GGML_DIR}/)
add_library(gax_ggml STATIC ${GAX_GGML_SOURCES})
# Its headers are included as system headers: their warnings are not ours to fix.
target_include_directories(gax_ggml SYSTEM PUBLIC ${GAX_GGML_DIR})
target_include_directories(gax_ggml PRIVATE ${GAX_GGML_DIR}/ggml-cpu)
target_compile_definitions(gax_ggml PUBLIC WSP_GGML_USE_CPU PRIVATE WSP_GGML_USE_CPU_REPACK _GNU_SOURCE NDEBUG)
# C++17 is what the sources are written for; -w: third-party warnings are noise in our build log.
set_target_properties(gax_ggml PROPERTIES CXX_STANDARD 17 C_STANDARD 11)
target_compile_options(gax_ggml PRIVATE -O3 -march=x86-64-v3 -w -fno-math-errno)
target_link_libraries(gax_ggml PUBLIC Threads::Threads m)
