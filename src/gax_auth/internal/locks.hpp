// The process-wide asynchronous mutexes of the maker credential layer: the renewal mutex (taken
// before the refresh lock file, held across a token request) and the auth-state mutex (taken
// before the auth-state lock file, held for one read or commit).
#pragma once

#include "gax_async/sync.hpp"
#include "gax_auth/maker_credential.hpp"

namespace gax_auth {

struct MakerCredentialResolver::Locks {
  gax_async::Mutex refresh;
  gax_async::Mutex auth_state;
};

}  // namespace gax_auth
