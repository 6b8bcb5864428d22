// The logger of the daemon client (target "gax_daemon_client::proxy").
#pragma once

#include <spdlog/fwd.h>

#include <memory>

namespace gax_daemon_client {

std::shared_ptr<spdlog::logger> proxy_log();

}  // namespace gax_daemon_client
