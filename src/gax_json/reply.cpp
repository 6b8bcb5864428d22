#include "gax_json/reply.hpp"

#include <algorithm>
#include <charconv>

#include "gax_base/unicode.hpp"

namespace gax_json {

const Value* member(const Value& v, std::string_view key) {
  const auto* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

const Value* at_path(const Value& v, std::initializer_list<std::string_view> keys) {
  const Value* cur = &v;
  for (const std::string_view key : keys) {
    cur = member(*cur, key);
    if (!cur) return nullptr;
  }
  return cur;
}

const Value* member(const Value* v, std::string_view key) { return v ? member(*v, key) : nullptr; }

const Value* at_path(const Value* v, std::initializer_list<std::string_view> keys) {
  return v ? at_path(*v, keys) : nullptr;
}

const Value* first_element(const Value* v) {
  const auto* a = v ? v->if_array() : nullptr;
  return a && !a->empty() ? &a->front() : nullptr;
}

std::optional<std::string> string_at(const Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::string> string_at(const Value& v, std::initializer_list<std::string_view> keys) {
  return string_at(at_path(v, keys));
}

std::optional<std::string_view> string_view_at(const Value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  const auto& s = v->get_string();
  return std::string_view(s.data(), s.size());
}

std::optional<std::uint64_t> whole_at(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<std::uint32_t> count_at(const Value* v) {
  const auto n = whole_at(v);
  if (!n) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, UINT32_MAX));
}

std::optional<double> number_at(const Value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

namespace {

// The value of four hex digits at `pos`, or -1.
int reply_hex4(std::string_view t, std::size_t pos) {
  if (pos + 4 > t.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + 4; ++i) {
    const char c = t[i];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text with each \u escape of a lone surrogate, inside a string, written as \ufffd; a pair
// (a leading half escaped right before a trailing one) and everything else stay as they are.
std::string mend_lone_surrogates(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= t.size()) {
      out += c;
      ++i;
      continue;
    }
    const int unit = t[i + 1] == 'u' ? reply_hex4(t, i + 2) : -1;
    if (unit < 0xD800 || unit > 0xDFFF) {
      // Any other escape, whole or not: the parser judges it.
      out.append(t.substr(i, 2));
      i += 2;
      continue;
    }
    if (unit <= 0xDBFF && i + 12 <= t.size() && t[i + 6] == '\\' && t[i + 7] == 'u') {
      const int next = reply_hex4(t, i + 8);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(t.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

std::optional<Value> parse_strict(std::string_view text, std::string* why) {
  boost::system::error_code ec;
  Value v = gax_json::parse_in_order(text, ec);
  if (!ec) return v;
  if (why) *why = ec.message();
  return std::nullopt;
}

// Whether a \u escape of a surrogate (paired or not) may be in the text: a cheap look, so that text
// with none is not copied.
bool may_hold_surrogate_escape(std::string_view t) {
  for (std::size_t i = t.find('\\'); i != std::string_view::npos && i + 3 < t.size(); i = t.find('\\', i + 1)) {
    const char d = t[i + 3];
    if (t[i + 1] == 'u' && (t[i + 2] == 'd' || t[i + 2] == 'D') &&
        ((d >= '8' && d <= '9') || (d >= 'a' && d <= 'f') || (d >= 'A' && d <= 'F')))
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> mend_peer_text(std::string_view text) {
  if (!gax_base::is_valid_utf8(text)) return mend_lone_surrogates(gax_base::utf8_lossy(text));
  if (!may_hold_surrogate_escape(text)) return std::nullopt;
  std::string mended = mend_lone_surrogates(text);
  if (mended == text) return std::nullopt;
  return mended;
}

std::expected<Value, Error> parse_peer(std::string_view text) {
  auto v = parse(text);
  if (v) return v;
  if (auto mended = mend_peer_text(text)) return parse(*mended);
  return v;
}

std::expected<Value, std::string> parse_lenient(std::string_view text) {
  std::string why;
  if (auto v = parse_strict(text, &why)) return std::move(*v);
  const auto mended = mend_peer_text(text);
  if (!mended) return std::unexpected(std::move(why));
  if (auto v = parse_strict(*mended, &why)) return std::move(*v);
  return std::unexpected(std::move(why));
}

std::optional<std::string_view> top_level_member(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  int depth = 0;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t start = ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      if (i >= text.size()) break;
      const std::string_view name = text.substr(start, i - start);
      ++i;
      if (depth != 1 || name != key) continue;
      skip_space();
      if (i >= text.size() || text[i] != ':') continue;
      ++i;
      skip_space();
      found = text.substr(i);
      continue;
    }
    if (c == '{' || c == '[') {
      if (depth == 0 && c != '{') break;  // not an object
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth <= 0) break;
    }
    ++i;
  }
  return found;
}

std::optional<std::int64_t> top_level_integer(std::string_view text, std::string_view key) {
  const auto value = top_level_member(text, key);
  if (!value) return std::nullopt;
  std::int64_t n = 0;
  const char* first = value->data();
  const char* last = first + value->size();
  const auto [end, ec] = std::from_chars(first, last, n);
  const bool whole = end == last || (*end != '.' && *end != 'e' && *end != 'E');
  if (ec == std::errc() && end != first && whole) return n;
  return std::nullopt;
}

}  // namespace gax_json
