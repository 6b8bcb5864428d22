#include "gax_secrets/keychain_wire.hpp"

namespace gax_secrets::keychain_wire {

void put_field(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out += ':';
  out.append(field);
  out += ',';
}

Parse read_message(std::string_view text, std::size_t count) {
  Parse p;
  std::size_t at = 0;
  while (p.fields.size() < count) {
    std::size_t len = 0, digits = 0;
    while (at + digits < text.size() && text[at + digits] >= '0' && text[at + digits] <= '9') {
      len = len * 10 + static_cast<std::size_t>(text[at + digits] - '0');
      ++digits;
      if (len > kMaxField) return {Parse::State::malformed, {}, 0};
    }
    if (digits > 1 && text[at] == '0') return {Parse::State::malformed, {}, 0};
    if (at + digits == text.size()) return {Parse::State::need_more, {}, 0};
    if (digits == 0 || text[at + digits] != ':') return {Parse::State::malformed, {}, 0};
    const std::size_t begin = at + digits + 1;
    if (text.size() - begin <= len) return {Parse::State::need_more, {}, 0};
    if (text[begin + len] != ',') return {Parse::State::malformed, {}, 0};
    p.fields.emplace_back(text.substr(begin, len));
    at = begin + len + 1;
  }
  p.state = Parse::State::complete;
  p.used = at;
  return p;
}

std::optional<std::vector<std::string>> read_list(std::string_view text) {
  std::vector<std::string> fields;
  while (!text.empty()) {
    Parse p = read_message(text, 1);
    if (p.state != Parse::State::complete) return std::nullopt;
    fields.push_back(std::move(p.fields[0]));
    text.remove_prefix(p.used);
  }
  return fields;
}

}  // namespace gax_secrets::keychain_wire
