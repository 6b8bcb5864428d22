/*
 * Classifies a socket address by its numeric range and words the reason it is not public. IPv4
 * goes straight to one range table; IPv6 is first checked for an IPv4 address inside it, which
 * goes through the same table, and then against its own ranges. In client.cpp, on_open_socket
 * refuses the connection when its guard returns a reason, so nullopt is what lets it through.
 */
#include "gax_http/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

namespace gax_http {
namespace {

std::optional<const char*> ipv4_kind(std::uint32_t a) {
  auto in = [a](std::uint32_t net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x00000000, 8)) return "an unspecified or this-network";
  if (in(0x7F000000, 8)) return "a loopback";
  if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16)) return "a private";
  if (in(0x64400000, 10)) return "a shared (carrier-grade NAT)";
  if (in(0xA9FE0000, 16)) return "a link-local";
  if (in(0xC0000000, 24)) return "a reserved (IETF protocol)";
  if (in(0xC6120000, 15)) return "a reserved (benchmarking)";
  if (in(0xE0000000, 4)) return "a multicast";
  if (in(0xF0000000, 4)) return "a reserved or broadcast";
  return std::nullopt;
}

std::string v4_text(std::uint32_t a) {
  char buf[INET_ADDRSTRLEN];
  const std::uint32_t n = htonl(a);
  inet_ntop(AF_INET, &n, buf, sizeof buf);
  return buf;
}

}  // namespace

// The family selects the cast, so `address` must point to a whole structure of that family.
std::optional<std::string> non_public_reason(const sockaddr* address) {
  if (address == nullptr) return std::string("no address");
  if (address->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(address);
    const std::uint32_t a = ntohl(sin->sin_addr.s_addr);
    if (auto kind = ipv4_kind(a)) return v4_text(a) + " is " + *kind + " address";
    return std::nullopt;
  }
  if (address->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(address);
    const unsigned char* b = sin6->sin6_addr.s6_addr;
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
    const std::string text = buf;
    auto embedded_v4 = [&](int at) {
      std::uint32_t a;
      // Copied bytewise, since offset 2 need not be aligned for a 32-bit read.
      std::memcpy(&a, b + at, 4);
      return ntohl(a);
    };
    static constexpr unsigned char kZero[16] = {};
    // Must precede the ::a.b.c.d test below, which would report ::1 as holding 0.0.0.1.
    if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1))
      return text + " is " + (b[15] == 0 ? "an unspecified" : "a loopback") + " address";
    // IPv4-mapped (::ffff:a.b.c.d), IPv4-compatible (::a.b.c.d) and NAT64 (64:ff9b::a.b.c.d)
    // addresses reach the IPv4 address inside them.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static constexpr unsigned char kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    if (std::memcmp(b, kMapped, 12) == 0 || std::memcmp(b, kZero, 12) == 0 || std::memcmp(b, kNat64, 12) == 0) {
      const std::uint32_t a = embedded_v4(12);
      if (auto kind = ipv4_kind(a)) return text + " holds " + v4_text(a) + ", " + *kind + " address";
      return std::nullopt;
    }
    if (b[0] == 0xff) return text + " is a multicast address";
    // The mask keeps the top two bits of the second byte, so fe80 to febf match.
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return text + " is a link-local address";
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return text + " is a site-local address";
    if ((b[0] & 0xfe) == 0xfc) return text + " is a private (unique local) address";
    // 2002::/16 (6to4) carries an IPv4 address in bits 16-47.
    if (b[0] == 0x20 && b[1] == 0x02) {
      // 2002:a00:1:: has 0a 00 00 01 in bytes 2 to 5, which is 10.0.0.1.
      const std::uint32_t a = embedded_v4(2);
      if (auto kind = ipv4_kind(a)) return text + " holds " + v4_text(a) + ", " + *kind + " address";
    }
    return std::nullopt;
  }
  // An unknown family gets a reason too, so a guard refuses it.
  return std::string("an address of an unsupported family");
}

}  // namespace gax_http
