// The texts of failed replies, kept apart from the back-end so readers of them (the fuzz harness)
// link without the HTTP client and the engine.
#include <string>
#include <string_view>

#include "gax_base/unicode.hpp"
#include "gax_http/client.hpp"
#include "gax_inference/engine/http_remote.hpp"
#include "gax_inference/engine/remote_failure.hpp"
#include "gax_inference/protocol/internal/address.hpp"

namespace gax_inference {

std::string redact_key(std::string text, std::string_view key) {
  if (key.size() < 4) return text;
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at))
    text.replace(at, key.size(), "[redacted]");
  return text;
}

std::string api_returned_text(int status, std::size_t body_bytes) {
  return "API returned " + gax_http::status_text(status) + " (" + gax_http::reply_size_text(body_bytes) + ")";
}

}  // namespace gax_inference

namespace gax_inference {
namespace {

char chain_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool chain_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Whether `lower` (an ASCII-lower-cased copy) holds `name` followed by "=" at `at`.
bool chain_name_at(std::string_view lower, std::size_t at, std::string_view name) {
  return lower.size() >= at + name.size() + 1 && lower.compare(at, name.size(), name) == 0 &&
         lower[at + name.size()] == '=';
}

// One pass: user information of URLs and the values of query-style credential names.
std::string chain_redact(std::string_view text) {
  static constexpr std::string_view kNames[] = {"key",      "api_key", "apikey",    "access_token", "token",
                                                "password", "secret",  "signature", "sig"};
  std::string lower(text);
  for (auto& c : lower) c = chain_lower(c);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (i >= 3 && text.substr(i - 3, 3) == "://") {
      std::size_t end = i;
      while (end < text.size() && !chain_space(text[end]) && text[end] != '#' && text[end] != ')' && text[end] != '/' &&
             text[end] != '?')
        ++end;
      const auto at = text.substr(i, end - i).rfind('@');
      if (at != std::string_view::npos) {
        out += "REDACTED@";
        i += at + 1;
        continue;
      }
    }
    const bool query_start = (i == 0 && text.size() > 3) || (i > 0 && (text[i - 1] == '&' || text[i - 1] == '?'));
    if (query_start) {
      bool matched = false;
      for (auto name : kNames) {
        if (!chain_name_at(lower, i, name)) continue;
        out.append(text.substr(i, name.size() + 1));
        out += "REDACTED";
        i += name.size() + 1;
        while (i < text.size() && !chain_space(text[i]) && text[i] != '&' && text[i] != ')') ++i;
        matched = true;
        break;
      }
      if (matched) continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace

std::string error_chain(std::string_view display, std::span<const std::string_view> sources) {
  std::string text(display);
  std::size_t walked = 0;
  for (auto source : sources) {
    if (walked == 8) {
      text += ": ...";
      break;
    }
    ++walked;
    if (text.ends_with(source)) continue;
    text += ": ";
    text.append(source);
  }
  text = chain_redact(text);
  constexpr std::size_t kCap = 512;
  if (text.size() > kCap) {
    text.resize(gax_base::floor_char_boundary(text, kCap));
    text += "... (truncated)";
  }
  return text;
}

}  // namespace gax_inference
