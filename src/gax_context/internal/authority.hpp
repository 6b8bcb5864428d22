// The parts of an absolute URL that decide whether it may serve as a credential authority,
// parsed by the rules of the WHATWG URL Standard.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gax_context {

enum class HostKind { none, domain, ipv4, ipv6, opaque };

struct ParsedAuthority {
  std::string scheme;  // lower case
  HostKind host_kind = HostKind::none;
  std::string host;            // domains lower-cased; IPv6 without brackets, as written
  unsigned ipv4 = 0;           // the address when host_kind is ipv4
  bool ipv6_loopback = false;  // the address is ::1
  bool has_username = false;
  bool has_password = false;
  bool has_query = false;     // a bare "?" counts
  bool has_fragment = false;  // a bare "#" counts

  // "localhost", 127.0.0.0/8 or ::1.
  bool is_loopback() const;
};

// Parses `text` as an absolute URL; nothing when the standard's parser returns failure.
// Non-ASCII domain names are lower-cased in their ASCII letters only (no IDNA mapping).
std::optional<ParsedAuthority> parse_authority(std::string_view text);

}  // namespace gax_context
