#include "gax_secrets/keychain_wire.hpp"

#include <string.h>

#include <algorithm>

namespace gax_secrets::keychain_wire {

namespace {

std::size_t digits(std::size_t n) {
  std::size_t d = 1;
  for (; n >= 10; n /= 10) ++d;
  return d;
}

}  // namespace

void put_field(std::string& out, std::string_view field) {
  char len[24];
  std::size_t at = sizeof len;
  std::size_t n = field.size();
  do {
    len[--at] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(len + at, sizeof len - at);
  out += ':';
  out.append(field);
  out += ',';
}

std::size_t field_size(std::string_view field) { return digits(field.size()) + field.size() + 2; }

Parse read_message(std::string_view text, std::size_t count) {
  Parse p;
  p.fields.reserve(count);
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
    p.fields.push_back(text.substr(begin, len));
    at = begin + len + 1;
  }
  p.state = Parse::State::complete;
  p.used = at;
  return p;
}

std::optional<std::vector<std::string_view>> read_list(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    Parse p = read_message(text, 1);
    if (p.state != Parse::State::complete) return std::nullopt;
    fields.push_back(p.fields[0]);
    text.remove_prefix(p.used);
  }
  return fields;
}

void wipe(std::string& s) noexcept {
  // The whole capacity: bytes past the size are what an earlier, longer content left there.
  s.resize_and_overwrite(s.capacity(), [](char* p, std::size_t n) {
    ::explicit_bzero(p, n);
    return std::size_t{0};
  });
}

void reserve_wiped(std::string& s, std::size_t n) {
  if (n <= s.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max(n, 2 * s.capacity()));
  bigger.append(s);
  wipe(s);
  s.swap(bigger);
}

void erase_front_wiped(std::string& s, std::size_t n) {
  n = std::min(n, s.size());
  if (n == s.size()) {
    wipe(s);
    return;
  }
  // Moved down in place, the rest would leave a copy of its last bytes past the new end.
  std::string rest(s, n);
  wipe(s);
  s.append(rest);
  wipe(rest);
}

Wiped message(std::span<const std::string_view> fields) {
  std::size_t size = 0;
  for (std::string_view field : fields) size += field_size(field);
  std::string text;
  text.reserve(size);
  for (std::string_view field : fields) put_field(text, field);
  return Wiped(std::move(text));
}

}  // namespace gax_secrets::keychain_wire
