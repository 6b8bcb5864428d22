// The logger of the daemon client (target "gax_daemon_client::proxy").
#pragma once

#include <memory>

namespace spdlog {
class logger;
}

namespace gax_daemon_client {

std::shared_ptr<spdlog::logger> proxy_log();

}  // namespace gax_daemon_client
