#include "gax_local/hardware.hpp"

#include <dlfcn.h>

#include <fstream>
#include <sstream>
#include <string>

namespace gax_local {

std::optional<std::uint64_t> parse_mem_available_mb(std::string_view text) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("MemAvailable:")) {
      auto rest = line.substr(13);
      std::size_t i = 0;
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < rest.size() && rest[j] != ' ' && rest[j] != '\t') ++j;
      auto num = rest.substr(i, j - i);
      if (num.starts_with('+')) num.remove_prefix(1);
      if (num.empty()) return std::nullopt;
      std::uint64_t v = 0;
      for (char c : num) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
      }
      return v / 1024;
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
  return std::nullopt;
}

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
