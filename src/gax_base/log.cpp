#include "gax_base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <string>

namespace gax_base {

const std::shared_ptr<spdlog::sinks::sink>& stderr_sink() {
  // Logs go to standard error: standard output belongs to the host program.
  static const std::shared_ptr<spdlog::sinks::sink> sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  return sink;
}

std::shared_ptr<spdlog::logger> logger(LogTarget target_name) {
  const std::string target(target_name.name());
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto created = std::make_shared<spdlog::logger>(target, stderr_sink());
  try {
    spdlog::initialize_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Registered under the same name by code outside this factory; use that one.
    if (auto again = spdlog::get(target)) return again;
  }
  return created;
}

}  // namespace gax_base
