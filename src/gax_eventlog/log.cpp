#include "gax_eventlog/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace gax_eventlog {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const std::shared_ptr<spdlog::logger> log = [] {
    if (auto existing = spdlog::get("gax_eventlog")) return existing;
    try {
      return spdlog::stderr_color_mt("gax_eventlog");
    } catch (const spdlog::spdlog_ex&) {
      return spdlog::get("gax_eventlog");  // registered concurrently by someone else
    }
  }();
  return log;
}

}  // namespace

void log_warning(std::string_view message, const std::filesystem::path& path, std::string_view error) {
  if (auto l = logger()) l->warn("{} path=\"{}\" error=\"{}\"", message, path.string(), error);
}

void log_warning_error_only(std::string_view message, std::string_view error) {
  if (auto l = logger()) l->warn("{} error=\"{}\"", message, error);
}

}  // namespace gax_eventlog
