#include "gax_inference/protocol/internal/address.hpp"

namespace gax_inference::protocol {

std::string strip_url_queries(std::string_view text) {
  auto is_break = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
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
