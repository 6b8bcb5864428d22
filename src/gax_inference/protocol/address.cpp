#include "gax_inference/protocol/internal/address.hpp"

namespace gax_inference::protocol {

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // "." and ".." alone are path steps of their own; encode them so they stay a name.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

std::string strip_url_queries(std::string_view text) {
  auto is_break = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '`';
  };
  auto is_closing = [](char c) { return c == ')' || c == ']' || c == '}' || c == ',' || c == ';' || c == '.'; };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_break(text[i])) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !is_break(text[end])) ++end;
    const std::string_view token = text.substr(i, end - i);
    const bool address = token.find("://") != std::string_view::npos || token.find('/') != std::string_view::npos;
    const auto q = token.find_first_of("?#");
    if (address && q != std::string_view::npos) {
      std::size_t tail = token.size();
      while (tail > q + 1 && is_closing(token[tail - 1])) --tail;
      out += token.substr(0, q);
      out += token.substr(tail);
    } else {
      out += token;
    }
    i = end;
  }
  return out;
}

}  // namespace gax_inference::protocol
