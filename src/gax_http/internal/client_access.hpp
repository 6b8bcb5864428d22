// The tests' reach into a client: the lock of its pool of idle transfers, which no public call
// holds while the caller's code runs.
#pragma once

namespace gax_base {
class ForkAwareMutex;
}

namespace gax_http {

class Client;

struct ClientTestAccess {
  static gax_base::ForkAwareMutex& pool_lock(const Client& client);
};

}  // namespace gax_http
