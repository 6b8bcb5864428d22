// The keychain helper's calls to the keychain through libsecret: one request in, its reply out.
//
// One bus connection, the Secret Service over it and its session are opened at the first request
// and kept for the next ones. A failure that means the service or its session went away (the daemon
// died or was replaced: no reply, an unknown name or object, a session that no longer exists), or a
// kept connection that the bus closed, drops the connection; the operation is then retried once
// over a new connection and session. Any other failure is not retried, and the connection stays. A
// locked item is unlocked through the platform's prompt where one can be shown; one that stays
// locked is a store that cannot be reached, never a missing entry.
#pragma once

#include <string>
#include <string_view>

#include "gax_secrets/keychain_wire.hpp"

namespace gax_secrets::keychain_helper {

// A request as read from the wire: its names and value are wiped when it ends.
struct Request {
  std::string op;
  keychain_wire::Wiped service, key, value;
};

struct Reply {
  std::string_view outcome;
  keychain_wire::Wiped text;  // a get's value
};

// The request answered: one operation (get, status, store, publish, remove, probe).
Reply run(const Request& r);
// The status of each name of a `statuses` request, as many `status` requests would answer them.
Reply run_statuses(const Request& r);

// Once the reply is written: a connection whose worker's buffer could not be wiped goes, and the
// sources GLib queued on the default context (which nothing else runs) are run. The caller wipes
// its own thread's stack after it. What GDBus's worker read was wiped as it was read.
void let_go_of_the_request();
// One round trip to the service over the kept connection (none before the first request): what the
// service sent before it (a signal of another client's change) has been read once it returns. For
// the `memory` request, whose answer must count what such messages left.
void hear_the_service_out();

}  // namespace gax_secrets::keychain_helper
