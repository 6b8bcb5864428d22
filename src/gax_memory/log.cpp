#include "gax_memory/log.hpp"

#include <mutex>

namespace gax_memory {

std::shared_ptr<spdlog::logger> logger(const std::string& target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto created = spdlog::default_logger()->clone(target);
  spdlog::register_logger(created);
  return created;
}

}  // namespace gax_memory
