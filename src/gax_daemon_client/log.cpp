#include "gax_daemon_client/log.hpp"

#include <spdlog/spdlog.h>

namespace gax_daemon_client {

std::shared_ptr<spdlog::logger> proxy_log() {
  static const std::shared_ptr<spdlog::logger> log = [] {
    constexpr const char* kName = "gax_daemon_client::proxy";
    if (auto existing = spdlog::get(kName)) return existing;
    auto l = spdlog::default_logger()->clone(kName);
    try {
      spdlog::register_logger(l);
    } catch (const spdlog::spdlog_ex&) {
      if (auto again = spdlog::get(kName)) return again;
    }
    return l;
  }();
  return log;
}

}  // namespace gax_daemon_client
