// Which addresses a request on behalf of outside input may connect to.
#pragma once

#include <optional>
#include <string>

struct sockaddr;

namespace gax_http {

// Why `address` is not a public unicast address (loopback, private, link-local, multicast,
// unspecified, shared, reserved or broadcast; IPv4 inside IPv6 judged as IPv4), e.g.
// "127.0.0.1 is a loopback address"; nullopt for a public address. Usable as an AddressGuard.
std::optional<std::string> non_public_reason(const sockaddr* address);

}  // namespace gax_http
