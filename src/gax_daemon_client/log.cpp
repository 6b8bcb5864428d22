#include "gax_daemon_client/internal/log.hpp"

#include "gax_base/log.hpp"

namespace gax_daemon_client {

std::shared_ptr<spdlog::logger> proxy_log() {
  static const std::shared_ptr<spdlog::logger>& log = gax_base::logger(gax_base::log_target::daemon_client_proxy);
  return log;
}

}  // namespace gax_daemon_client
