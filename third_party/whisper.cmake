# whisper.cpp, the in-process speech recogniser of gax_whisper, compiled once into the static library
# gax_whisper_cpp from the same pinned npm package (whisper.rn) as gax_ggml, on which it builds: the
# package's copy speaks ggml with the wsp_ prefix. CPU only: no Core ML, OpenVINO or Metal encoder.
#
# The tensor work runs in gax_ggml; this file is the model loader, the log-mel spectrogram and the
# decoder's bookkeeping, so -O2 is enough, and it is used whatever the build type (the mel FFT at -Og
# would slow the real-speech test for nothing).
set(GAX_WHISPER_CPP_DIR ${GAX_GGML_DIR})
if(NOT EXISTS ${GAX_WHISPER_CPP_DIR}/whisper.cpp)
  message(FATAL_ERROR "whisper.cpp sources not found in ${GAX_WHISPER_CPP_DIR}: run scripts/setup.sh first")
endif()
# whisper.cpp walks ggml's backend registry, which links against the dynamic-backend loader; gax_ggml
# leaves that file out (its users never reach the registry), so it comes in here. Nothing calls it:
# the registry holds the CPU back-end compiled in, and no back-end library is ever loaded.
add_library(gax_whisper_cpp STATIC ${GAX_WHISPER_CPP_DIR}/whisper.cpp ${GAX_WHISPER_CPP_DIR}/ggml-backend-dl.cpp)
target_link_libraries(gax_whisper_cpp PUBLIC gax_ggml)
target_compile_definitions(gax_whisper_cpp PRIVATE _GNU_SOURCE NDEBUG)
# C++17 is what the source is written for; -w: third-party warnings are noise in our build log.
set_target_properties(gax_whisper_cpp PROPERTIES CXX_STANDARD 17)
target_compile_options(gax_whisper_cpp PRIVATE -O2 -march=x86-64-v3 -w)
