#include "gax_local/hardware.hpp"

#include "gax_local/readers.hpp"

#include <dlfcn.h>

#include <fstream>
#include <sstream>
#include <string>

namespace gax_local {

std::optional<std::uint64_t> available_ram_mb() {
  std::ifstream in("/proc/meminfo", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return parse_mem_available_mb(ss.str());
}

bool probe_library(const char* library, const char* symbol) {
  void* h = ::dlopen(library, RTLD_LAZY | RTLD_LOCAL);
  if (!h) return false;
  const bool ok = symbol == nullptr || ::dlsym(h, symbol) != nullptr;
  ::dlclose(h);
  return ok;
}

bool nvidia_driver_present() {
  static const bool present = probe_library("libcuda.so.1");
  return present;
}

bool probe_cublas_symbol() { return probe_library("libcublas.so.12", "cublasCreate_v2"); }

bool cuda_runtime_available() {
  static const bool available = probe_cublas_symbol();
  return available;
}

}  // namespace gax_local
