// What the machine can do right now: available memory, and whether the NVIDIA driver and the CUDA
// BLAS library can be loaded (each computed once per process).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace gax_local {

std::optional<std::uint64_t> available_ram_mb();

// Whether `library` opens (lazy binding) and, when `symbol` is given, exports it.
bool probe_library(const char* library, const char* symbol = nullptr);
bool nvidia_driver_present();   // "libcuda.so.1", once per process
bool probe_cublas_symbol();     // "libcublas.so.12" with "cublasCreate_v2"
bool cuda_runtime_available();  // probe_cublas_symbol, once per process

}  // namespace gax_local
