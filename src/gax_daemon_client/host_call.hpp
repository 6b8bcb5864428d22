// A change-making call from a process that may or may not hold the local host-management
// credential: with it when the credential file is there, else as a plain call whose host-role
// refusal says where the credential was expected.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "gax_daemon_client/client.hpp"

namespace gax_daemon_client {

// "read host-management token: {error}" when the file exists but cannot be read.
Task<std::expected<Json, std::string>> call_with_local_host_authority(std::shared_ptr<DaemonClient> client,
                                                                      std::string method, Json params);

}  // namespace gax_daemon_client
