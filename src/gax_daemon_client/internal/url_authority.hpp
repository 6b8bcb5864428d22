// The authority of a WebSocket URL read from the text itself. Boost.URL
// 1.81 ends the authority after a leading dotted quad ("127.0.0.1.evil.example"
// reads as host 127.0.0.1 with the rest as the path), so decisions about the
// host (is it loopback? where to connect?) are made on this reading.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gax_daemon_client {

struct UrlAuthority {
  std::string host;                 // as written; an IPv6 literal keeps its brackets
  std::optional<std::string> port;  // the digits after the host's ':' when present
  std::string target;               // path and query after the authority ("" when none); no fragment
};

// scheme "://" [userinfo "@"] host [":" port] [target]: nullopt when there
// is no authority, the host is empty, or the port is not decimal digits.
std::optional<UrlAuthority> split_url_authority(std::string_view url);

// The URL as it may be shown (errors, warnings, logs): a user-info part
// ("user:password@") before the host is replaced by "***@". Text that has
// no authority is returned as is.
std::string url_for_display(std::string_view url);

// An IPv4 address written as exactly four decimal parts of 0..255 without
// leading zeros.
std::optional<std::array<std::uint8_t, 4>> dotted_quad(std::string_view host);

}  // namespace gax_daemon_client
