#include "gax_daemon_client/internal/url_authority.hpp"

#include <cctype>

namespace gax_daemon_client {

std::optional<UrlAuthority> split_url_authority(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (char c : url.substr(0, sep))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view after = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  UrlAuthority out;
  std::string_view host, port;
  bool has_port = false;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      port = tail.substr(1);
      has_port = true;
    }
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (host.empty() || (host.find(':') != std::string_view::npos && !host.starts_with('['))) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  out.host = std::string(host);
  if (has_port && !port.empty()) out.port = std::string(port);
  out.target = std::string(after.substr(0, after.find('#')));
  return out;
}

std::string url_for_display(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  std::size_t start = sep + 3;
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(start + at);
  return out;
}

std::optional<std::array<std::uint8_t, 4>> dotted_quad(std::string_view host) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0, i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < host.size() && host[i] >= '0' && host[i] <= '9' && i - start < 3) v = v * 10 + (host[i++] - '0');
    std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && host[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= host.size() || host[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != host.size()) return std::nullopt;
  return out;
}

}  // namespace gax_daemon_client
