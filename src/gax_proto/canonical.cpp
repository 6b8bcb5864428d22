#include "gax_proto/canonical.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "gax_base/hash.hpp"

namespace gax_proto::canonical {
namespace {

namespace json = boost::json;

bool safe_int(std::int64_t i) { return i >= -kMaxSafeInteger && i <= kMaxSafeInteger; }

std::expected<void, std::string> validate(const json::value& v) {
  switch (v.kind()) {
    case json::kind::uint64:
      if (v.get_uint64() > static_cast<std::uint64_t>(kMaxSafeInteger)) {
        return std::unexpected(std::string(kUnsafeInteger));
      }
      return {};
    case json::kind::int64:
      if (!safe_int(v.get_int64())) return std::unexpected(std::string(kUnsafeInteger));
      return {};
    case json::kind::double_:
      if (!std::isfinite(v.get_double())) return std::unexpected(std::string(kInvalidFloat));
      return {};
    case json::kind::array:
      for (const auto& e : v.get_array()) {
        if (auto r = validate(e); !r) return r;
      }
      return {};
    case json::kind::object:
      for (const auto& kv : v.get_object()) {
        if (auto r = validate(kv.value()); !r) return r;
      }
      return {};
    default:
      return {};
  }
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is malformed (overlong forms,
// surrogates and values above U+10FFFF included).
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return len;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Yields the UTF-16 code units of valid UTF-8 text one at a time.
class Utf16Units {
 public:
  explicit Utf16Units(std::string_view s) : s_(s) {}

  bool next(char16_t& unit) {
    if (pending_ != 0) {
      unit = pending_;
      pending_ = 0;
      return true;
    }
    if (i_ >= s_.size()) return false;
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s_[k])); };
    const char32_t c = b(i_);
    char32_t cp;
    if (c < 0x80) {
      cp = c;
      i_ += 1;
    } else if (c < 0xE0) {
      cp = ((c & 0x1F) << 6) | (b(i_ + 1) & 0x3F);
      i_ += 2;
    } else if (c < 0xF0) {
      cp = ((c & 0x0F) << 12) | ((b(i_ + 1) & 0x3F) << 6) | (b(i_ + 2) & 0x3F);
      i_ += 3;
    } else {
      cp = ((c & 0x07) << 18) | ((b(i_ + 1) & 0x3F) << 12) | ((b(i_ + 2) & 0x3F) << 6) | (b(i_ + 3) & 0x3F);
      i_ += 4;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit = static_cast<char16_t>(0xD800 + (cp >> 10));
      pending_ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      unit = static_cast<char16_t>(cp);
    }
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  char16_t pending_ = 0;
};

// Member-name order of RFC 8785: UTF-16 code units compared as unsigned numbers.
bool utf16_less(std::string_view a, std::string_view b) {
  // UTF-8 byte order equals code point order, which agrees with UTF-16 order up to the first
  // byte that differs unless a supplementary character meets one of U+E000..U+FFFF there.
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return a.size() < b.size();
  const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
  if (ca < 0xEE && cb < 0xEE) return ca < cb;  // neither side can be U+E000 and above here
  Utf16Units ua(a), ub(b);
  char16_t x, y;
  while (true) {
    const bool ha = ua.next(x), hb = ub.next(y);
    if (!ha || !hb) return !ha && hb;
    if (x != y) return x < y;
  }
}

void write_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

template <class Int>
void write_int(std::string& out, Int i) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

class Serializer {
 public:
  explicit Serializer(std::string& out) : out_(out) {}

  // Numbers have been validated; strings and names are checked here, as RFC 8785 requires
  // well-formed Unicode text.
  std::expected<void, std::string> write(const json::value& v) {
    switch (v.kind()) {
      case json::kind::null:
        out_.append("null");
        return {};
      case json::kind::bool_:
        out_.append(v.get_bool() ? "true" : "false");
        return {};
      case json::kind::uint64:
        write_int(out_, v.get_uint64());
        return {};
      case json::kind::int64:
        write_int(out_, v.get_int64());
        return {};
      case json::kind::double_: {
        const double d = v.get_double();
        if (!std::isfinite(d)) return std::unexpected(std::string(kInvalidFloat));
        out_.append(ecmascript_number(d));
        return {};
      }
      case json::kind::string: {
        const std::string_view s = v.get_string();
        if (!valid_utf8(s)) return std::unexpected(std::string("string is not valid UTF-8"));
        write_string(out_, s);
        return {};
      }
      case json::kind::array: {
        out_.push_back('[');
        bool first = true;
        for (const auto& e : v.get_array()) {
          if (!first) out_.push_back(',');
          first = false;
          if (auto r = write(e); !r) return r;
        }
        out_.push_back(']');
        return {};
      }
      case json::kind::object:
        return write_object(v.get_object());
    }
    return {};
  }

  std::expected<void, std::string> write_object(const json::object& o) {
    std::vector<const json::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& kv : o) {
      if (!valid_utf8(kv.key())) return std::unexpected(std::string("member name is not valid UTF-8"));
      members.push_back(&kv);
    }
    std::sort(members.begin(), members.end(), [](const json::key_value_pair* a, const json::key_value_pair* b) {
      return utf16_less(a->key(), b->key());
    });
    out_.push_back('{');
    bool first = true;
    for (const auto* kv : members) {
      if (!first) out_.push_back(',');
      first = false;
      write_string(out_, kv->key());
      out_.push_back(':');
      if (auto r = write(kv->value()); !r) return r;
    }
    out_.push_back('}');
    return {};
  }

 private:
  std::string& out_;
};

Error failure(std::string reason) { return Error{std::string(kFailurePrefix) + reason}; }

// Validates and serialises; no byte is produced for a refused value.
std::expected<void, Error> canonicalize_into(std::string& out, const json::value& v) {
  if (auto r = validate(v); !r) return std::unexpected(failure(r.error()));
  const std::size_t mark = out.size();
  if (auto r = Serializer(out).write(v); !r) {
    out.resize(mark);
    return std::unexpected(failure(r.error()));
  }
  return {};
}

std::expected<std::string, Error> canonicalize(const json::value& v) {
  std::string out;
  out.reserve(128);
  if (auto r = canonicalize_into(out, v); !r) return std::unexpected(r.error());
  return out;
}

json::value to_object(const std::map<std::string, json::value>& m) {
  json::object o;
  o.reserve(m.size());
  for (const auto& [k, v] : m) o.emplace(k, v);
  return o;
}

}  // namespace

std::string ecmascript_number(double d) {
  if (d == 0) return "0";  // -0 included
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // Shortest round-trip digits as "[-]D[.DDD]e(+|-)XX".
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  const int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exp10 + 1;  // value = 0.digits * 10^n
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

std::expected<void, std::string> validate_interoperable(const json::value& v) { return validate(v); }

std::expected<std::string, Error> canonical_json(const json::value& v) { return canonicalize(v); }

std::expected<std::string, Error> canonical_json(const json::object& o) {
  // Validation and serialisation both work on the object in place; wrap without copying.
  std::string out;
  out.reserve(128);
  for (const auto& kv : o) {
    if (auto r = validate(kv.value()); !r) return std::unexpected(failure(r.error()));
  }
  if (auto r = Serializer(out).write_object(o); !r) return std::unexpected(failure(r.error()));
  return out;
}

std::expected<std::string, Error> canonical_json(const std::map<std::string, json::value>& m) {
  return canonicalize(to_object(m));
}

std::expected<std::string, Error> canonical_sha256(const json::value& v) {
  auto bytes = canonicalize(v);
  if (!bytes) return std::unexpected(bytes.error());
  return gax_base::sha256_hex(*bytes);
}

std::expected<std::string, Error> canonical_sha256(const std::map<std::string, json::value>& m) {
  return canonical_sha256(to_object(m));
}

std::expected<std::string, Error> canonical_sha256(const std::vector<json::value>& rows) {
  for (const auto& row : rows) {
    if (auto r = validate(row); !r) return std::unexpected(failure(r.error()));
  }
  std::string out;
  out.reserve(128);
  out.push_back('[');
  bool first = true;
  for (const auto& row : rows) {
    if (!first) out.push_back(',');
    first = false;
    if (auto r = Serializer(out).write(row); !r) return std::unexpected(failure(r.error()));
  }
  out.push_back(']');
  return gax_base::sha256_hex(out);
}

}  // namespace gax_proto::canonical
