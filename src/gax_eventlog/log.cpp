#include "gax_eventlog/internal/log.hpp"

#include "gax_base/log_format.hpp"

#include "gax_base/log.hpp"

namespace gax_eventlog {

namespace {

spdlog::logger& logger() {
  static const std::shared_ptr<spdlog::logger>& log = gax_base::logger(gax_base::log_target::eventlog);
  return *log;
}

}  // namespace

void log_warning(std::string_view message, const std::filesystem::path& path, std::string_view error) {
  logger().warn("{} path=\"{}\" error=\"{}\"", message, path.string(), error);
}

void log_warning_error_only(std::string_view message, std::string_view error) {
  logger().warn("{} error=\"{}\"", message, error);
}

}  // namespace gax_eventlog
