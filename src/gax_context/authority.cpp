#include "gax_context/internal/authority.hpp"

#include <boost/url/ipv6_address.hpp>

#include <cstdint>
#include <vector>

#include "gax_base/unicode.hpp"

namespace gax_context {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return gax_base::ascii_lower(c) - 'a' + 10;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Forbidden host code points of the standard (opaque hosts), as bytes.
bool forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Domains additionally forbid C0 controls, "%" and DEL.
bool forbidden_domain_byte(unsigned char c) { return forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F; }

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_digit(c);
    if (all_digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  return false;
}

// One part of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int digit = -1;
    if (radix == 16 && is_hex(c)) digit = hex_value(c);
    if (radix == 10 && is_digit(c)) digit = c - '0';
    if (radix == 8 && c >= '0' && c <= '7') digit = c - '0';
    if (digit < 0) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // saturate: far beyond any valid part
  }
  return value;
}

std::optional<unsigned> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<unsigned>(address);
}

// Host parsing of a special URL; false on failure.
bool parse_special_host(std::string_view input, ParsedAuthority& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return false;
    const std::string_view inner = input.substr(1, input.size() - 2);
    auto address = boost::urls::parse_ipv6_address(inner);
    if (!address) return false;
    out.host_kind = HostKind::ipv6;
    out.host = std::string(inner);
    out.ipv6_loopback = address->is_loopback();
    return true;
  }
  std::string domain = percent_decode(input);
  gax_base::ascii_lower_in_place(domain);
  if (domain.empty()) return false;
  for (char c : domain) {
    if (forbidden_domain_byte(static_cast<unsigned char>(c))) return false;
  }
  if (ends_in_a_number(domain)) {
    auto address = parse_ipv4(domain);
    if (!address) return false;
    out.host_kind = HostKind::ipv4;
    out.ipv4 = *address;
    out.host = std::move(domain);
    return true;
  }
  out.host_kind = HostKind::domain;
  out.host = std::move(domain);
  return true;
}

bool parse_opaque_host(std::string_view input, ParsedAuthority& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return false;
    if (!boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2))) return false;
    out.host_kind = HostKind::ipv6;
    out.host = std::string(input.substr(1, input.size() - 2));
    return true;
  }
  for (char c : input) {
    if (forbidden_host_byte(static_cast<unsigned char>(c))) return false;
  }
  out.host_kind = input.empty() ? HostKind::none : HostKind::opaque;
  out.host = std::string(input);
  return true;
}

// Reads the query and fragment markers of what follows the authority.
void read_query_and_fragment(std::string_view rest, ParsedAuthority& out) {
  const std::size_t mark = rest.find_first_of("?#");
  if (mark == std::string_view::npos) return;
  if (rest[mark] == '#') {
    out.has_fragment = true;
    return;
  }
  out.has_query = true;
  out.has_fragment = rest.find('#', mark) != std::string_view::npos;
}

}  // namespace

bool ParsedAuthority::is_loopback() const {
  switch (host_kind) {
    case HostKind::domain: return host == "localhost";
    case HostKind::ipv4: return (ipv4 >> 24) == 127;
    case HostKind::ipv6: return ipv6_loopback;
    default: return false;
  }
}

std::optional<ParsedAuthority> parse_authority(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are stripped, tabs and newlines removed anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  text.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  ParsedAuthority out;
  std::size_t i = 0;
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;  // no scheme and no base URL
  while (i < text.size() &&
         (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    out.scheme.push_back(gax_base::ascii_lower(text[i]));
    ++i;
  }
  if (i == text.size() || text[i] != ':') return std::nullopt;
  ++i;
  const bool special = is_special(out.scheme);
  std::string_view rest = std::string_view(text).substr(i);

  if (special) {
    if (out.scheme == "file") {
      // A file URL may have an empty host; only a malformed one makes it fail.
      if (rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\')) {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/\\?#");
        const std::string_view host = rest.substr(0, end);
        if (!host.empty() && !parse_special_host(host, out)) return std::nullopt;
        rest.remove_prefix(host.size());
      }
      read_query_and_fragment(rest, out);
      return out;
    }
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  } else {
    if (!rest.starts_with("//")) {  // an opaque path: always parses
      read_query_and_fragment(rest, out);
      return out;
    }
    rest.remove_prefix(2);
  }

  const std::size_t authority_end = special ? rest.find_first_of("/\\?#") : rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority.size());

  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const std::size_t colon = credentials.find(':');
    out.has_username = !credentials.substr(0, colon).empty();
    out.has_password = colon != std::string_view::npos && colon + 1 < credentials.size();
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;  // credentials without a host
  }

  // The port starts at the first ":" outside brackets.
  std::size_t port_at = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t k = 0; k < authority.size(); ++k) {
    if (authority[k] == '[') in_brackets = true;
    if (authority[k] == ']') in_brackets = false;
    if (authority[k] == ':' && !in_brackets) {
      port_at = k;
      break;
    }
  }
  const std::string_view host = authority.substr(0, port_at);
  if (port_at != std::string_view::npos) {
    if (host.empty()) return std::nullopt;
    const std::string_view port = authority.substr(port_at + 1);
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
  }
  if (special) {
    if (host.empty() || !parse_special_host(host, out)) return std::nullopt;
  } else if (!parse_opaque_host(host, out)) {
    return std::nullopt;
  }
  read_query_and_fragment(rest, out);
  return out;
}

}  // namespace gax_context
