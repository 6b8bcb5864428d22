#include "gax_proto/canonical.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gax_base/hash.hpp"
#include "gax_base/unicode.hpp"
#include "gax_proto/internal/buffer.hpp"

namespace gax_proto::canonical {
namespace {

namespace json = boost::json;
using gax_json::Kind;
using gax_json::Node;

// ---------------------------------------------------------------------------------------------
// Interoperability: numbers a double carries exactly.
bool safe_int(std::int64_t i) { return i >= -kMaxSafeInteger && i <= kMaxSafeInteger; }

// The first refused number in stored member order; empty when there is none.
std::string_view refused_number(const Node& n) {
  switch (n.kind()) {
    case Kind::uint64:
      return n.as_u64() > static_cast<std::uint64_t>(kMaxSafeInteger) ? kUnsafeInteger : std::string_view();
    case Kind::int64: return safe_int(n.as_i64()) ? std::string_view() : kUnsafeInteger;
    case Kind::float64: return std::isfinite(n.as_f64()) ? std::string_view() : kInvalidFloat;
    case Kind::array:
      for (const Node& el : n.elements()) {
        if (auto r = refused_number(el); !r.empty()) return r;
      }
      return {};
    case Kind::object:
      for (std::size_t i = 0; i < n.size(); ++i) {
        if (auto r = refused_number(n.value(i)); !r.empty()) return r;
      }
      return {};
    default: return {};
  }
}

// ---------------------------------------------------------------------------------------------
// UTF-8 and UTF-16.

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether a text has any byte above ASCII.
bool has_high_bytes(std::string_view s) {
  std::size_t i = 0;
  std::uint64_t acc = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    acc |= w;
  }
  acc |= gax_json::detail::load_upto8(s.data() + i, s.size() - i);
  return (acc & kHighs) != 0;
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
  while (i + 8 <= n) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
    i += 8;
  }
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

// ---------------------------------------------------------------------------------------------
// Copies n bytes, without a library call for the short runs (names, words, numbers) that most of a
// document is made of: two overlapping loads and stores cover any length up to twice their width.
inline void copy_bytes(char* o, const char* d, std::size_t n) {
  if (n <= 16) {
    if (n >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, d, 8);
      std::memcpy(&b, d + n - 8, 8);
      std::memcpy(o, &a, 8);
      std::memcpy(o + n - 8, &b, 8);
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, d, 4);
      std::memcpy(&b, d + n - 4, 4);
      std::memcpy(o, &a, 4);
      std::memcpy(o + n - 4, &b, 4);
    } else if (n > 0) {
      const char a = d[0], b = d[n / 2], c = d[n - 1];
      o[0] = a;
      o[n / 2] = b;
      o[n - 1] = c;
    }
  } else if (n <= 32) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + n - 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + n - 16), b);
  } else {
    std::memcpy(o, d, n);
  }
}

// ---------------------------------------------------------------------------------------------
// Output: a growable buffer written through a raw pointer.
class Out {
 public:
  explicit Out(std::string& s) : s_(s), base_(s.size()) {
    if (s_.capacity() < base_ + 256) s_.reserve(base_ + 256);
    internal::resize_uninitialized(s_, s_.capacity());
    p_ = s_.data() + base_;
    end_ = s_.data() + s_.size();
  }
  // Room for n more bytes.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]]
      grow(n);
    return p_;
  }
  // (The position is kept in a local across each store: a store of a char may alias p_ itself.)
  void put(char c) {
    char* o = room(1);
    *o = c;
    p_ = o + 1;
  }
  void append(const char* d, std::size_t n) {
    char* o = room(n);
    copy_bytes(o, d, n);
    p_ = o + n;
  }
  void append(std::string_view t) { append(t.data(), t.size()); }
  void advance_to(char* p) { p_ = p; }
  // Ends writing: the string holds what was written.
  void finish() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }
  // Drops everything written.
  void discard() {
    s_.resize(base_);
    p_ = s_.data() + base_;
    end_ = p_;
  }

 private:
  void grow(std::size_t n) {
    const std::size_t used = static_cast<std::size_t>(p_ - s_.data());
    // The new bytes are written before they are read; no need to clear them first.
    internal::resize_uninitialized(s_, std::max(s_.size() * 2, used + n + 256));
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }
  std::string& s_;
  std::size_t base_;
  char* p_;
  char* end_;
};

// The ECMAScript layout of a finite double; at most 32 bytes.
char* write_number(char* p, double d) {
  if (d == 0) {  // -0 included
    *p++ = '0';
    return p;
  }
  // Integers a double carries exactly: their digits are the shortest form, laid out whole.
  if (std::fabs(d) < 9007199254740992.0) {
    const auto i = static_cast<std::int64_t>(d);
    if (static_cast<double>(i) == d) return std::to_chars(p, p + 24, i).ptr;
  }
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // Shortest round-trip digits as "[-]D[.DDD]e(+|-)XX".
  const char* s = buf;
  const char* const e_end = r.ptr;
  if (*s == '-') {
    *p++ = '-';
    ++s;
  }
  char digits[24];
  int k = 0;
  const char* q = s;
  for (; q < e_end && *q != 'e'; ++q) {
    if (*q != '.') digits[k++] = *q;
  }
  int exp10 = 0;
  std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), e_end, exp10);
  const int n = exp10 + 1;  // value = 0.digits * 10^n
  if (k <= n && n <= 21) {
    std::memcpy(p, digits, static_cast<std::size_t>(k));
    p += k;
    std::memset(p, '0', static_cast<std::size_t>(n - k));
    p += n - k;
  } else if (0 < n && n <= 21) {
    std::memcpy(p, digits, static_cast<std::size_t>(n));
    p += n;
    *p++ = '.';
    std::memcpy(p, digits + n, static_cast<std::size_t>(k - n));
    p += k - n;
  } else if (-6 < n && n <= 0) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-n));
    p += -n;
    std::memcpy(p, digits, static_cast<std::size_t>(k));
    p += k;
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(k - 1));
      p += k - 1;
    }
    *p++ = 'e';
    *p++ = n - 1 < 0 ? '-' : '+';
    p = std::to_chars(p, p + 8, std::abs(n - 1)).ptr;
  }
  return p;
}

// Bytes of a word that end the plain copy of a string: quote, backslash, control characters and
// (to be checked as UTF-8) anything above ASCII.
inline std::uint64_t special_bytes(std::uint64_t w) {
  const std::uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
  return (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w) | w) & kHighs;
}

// Writes a string with the minimal escapes of RFC 8785; false when it is not valid UTF-8.
bool write_string(Out& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = s.data();
  const char* const e = p + s.size();
  // Room for the text, its quotes and one whole word stored past the end of what is copied.
  char* o = out.room(s.size() + 10);
  *o++ = '"';
  bool checked = false;
  while (p != e) {
    const std::size_t left = static_cast<std::size_t>(e - p);
    if (left >= 16) {
      // Sixteen bytes at a time while they lie inside the text.
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                       _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)));
      const auto m = static_cast<unsigned>(_mm_movemask_epi8(special) | _mm_movemask_epi8(v));
      if (m == 0) {
        o += 16;
        p += 16;
        continue;
      }
      const int plain = __builtin_ctz(m);
      o += plain;
      p += plain;
    } else {
      std::uint64_t w = gax_json::detail::load_upto8(p, left);
      if (left < 8) w |= (kOnes * 'a') & (~std::uint64_t(0) << (8 * left));  // the tail, padded with plain bytes
      const std::uint64_t m = special_bytes(w);
      std::memcpy(o, &w, 8);
      if (m == 0) {
        const std::size_t step = left < 8 ? left : 8;
        o += step;
        p += step;
        continue;
      }
      // The lowest flagged byte is a real one (borrows run only upwards).
      const int plain = __builtin_ctzll(m) / 8;
      o += plain;
      p += plain;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      if (!checked) {
        if (!gax_base::is_valid_utf8(s)) return false;
        checked = true;
      }
      *o++ = static_cast<char>(c);
      ++p;
      continue;
    }
    // An escape takes up to six bytes where the text had one.
    out.advance_to(o);
    o = out.room(static_cast<std::size_t>(e - p) + 6 + 9);
    *o++ = '\\';
    switch (c) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '\b': *o++ = 'b'; break;
      case '\f': *o++ = 'f'; break;
      case '\n': *o++ = 'n'; break;
      case '\r': *o++ = 'r'; break;
      case '\t': *o++ = 't'; break;
      default:
        *o++ = 'u';
        *o++ = '0';
        *o++ = '0';
        *o++ = kHex[c >> 4];
        *o++ = kHex[c & 0xF];
    }
    ++p;
  }
  *o++ = '"';
  out.advance_to(o);
  return true;
}

// Writes in canonical order and stops at the first fault met there: a refused number, or text that
// is not well-formed Unicode (RFC 8785 requires it).
class Serializer {
 public:
  // `text`: the document the tree was parsed from, if it was.
  explicit Serializer(Out& out, std::string_view text = {}) : out_(out), text_(text) {}
  // Why writing stopped (after write returned false).
  std::string_view error() const { return error_; }

  bool write(const Node& n) {
    switch (n.kind()) {
      case Kind::null:
      case Kind::fault: out_.append("null", 4); return true;
      case Kind::boolean:
        if (n.as_bool())
          out_.append("true", 4);
        else
          out_.append("false", 5);
        return true;
      case Kind::uint64: {
        if (n.as_u64() > static_cast<std::uint64_t>(kMaxSafeInteger)) return fail(kUnsafeInteger);
        char* p = out_.room(24);
        out_.advance_to(std::to_chars(p, p + 24, n.as_u64()).ptr);
        return true;
      }
      case Kind::int64: {
        if (!safe_int(n.as_i64())) return fail(kUnsafeInteger);
        char* p = out_.room(24);
        out_.advance_to(std::to_chars(p, p + 24, n.as_i64()).ptr);
        return true;
      }
      case Kind::float64: {
        if (!std::isfinite(n.as_f64())) return fail(kInvalidFloat);
        out_.advance_to(write_number(out_.room(40), n.as_f64()));
        return true;
      }
      case Kind::string:
        if (verbatim(n)) return true;
        if (!write_string(out_, n.as_string())) return fail("string is not valid UTF-8");
        return true;
      case Kind::array: {
        out_.put('[');
        bool first = true;
        for (const Node& el : n.elements()) {
          if (!first) out_.put(',');
          first = false;
          if (!write(el)) return false;
        }
        out_.put(']');
        return true;
      }
      case Kind::object: return write_object(n);
    }
    return true;
  }

  bool write_object(const Node& n) {
    const std::size_t count = n.size();
    if (count > kMemoMembers) return write_object_sorted(n);
    // Keys by their first eight bytes (big-endian, zero-padded): where those tell all keys apart,
    // they decide the order, and objects of one record type, which come with the same keys each
    // time, reuse the order found for the last such object.
    std::uint64_t prefixes[kMemoMembers];
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view k = n.key(i);
      const std::uint64_t w = gax_json::detail::load_upto8(k.data(), k.size());
      prefixes[i] = __builtin_bswap64(w);
      if (k.size() > 8 || (w & kHighs)) {
        if (has_high_bytes(k) && !gax_base::is_valid_utf8(k)) return fail("member name is not valid UTF-8");
      }
    }
    if (count <= 2) {
      // Too few to remember (they would push the records' orders out of the memo). Two names
      // whose first eight bytes differ and are all ASCII are in byte order, which is UTF-16 order
      // there.
      bool swap = false;
      if (count == 2) {
        if (prefixes[0] != prefixes[1] && ((prefixes[0] | prefixes[1]) & kHighs) == 0)
          swap = prefixes[1] < prefixes[0];
        else
          swap = utf16_less(n.key(1), n.key(0));
      }
      const std::uint8_t order[2] = {std::uint8_t(swap ? 1 : 0), std::uint8_t(swap ? 0 : 1)};
      return write_members(n, order, count);
    }
    auto& memo = memo_slot(count, prefixes[0], prefixes[count - 1]);
    bool remembered = memo.n == count;
    for (std::size_t i = 0; i < count && remembered; ++i) remembered = memo.prefixes[i] == prefixes[i];
    // A copy: the members' own objects may take the same memo.
    std::uint8_t order[kMemoMembers];
    if (remembered) {
      std::memcpy(order, memo.order, count);
    } else {
      // Sorted in full (UTF-16 order), and remembered where the prefixes are distinct.
      for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint8_t>(i);
      for (std::size_t i = 1; i < count; ++i) {  // insertion sort: stable
        const std::uint8_t x = order[i];
        std::size_t j = i;
        for (; j > 0 && utf16_less(n.key(x), n.key(order[j - 1])); --j) order[j] = order[j - 1];
        order[j] = x;
      }
      bool distinct = true;
      for (std::size_t i = 1; i < count && distinct; ++i) distinct = prefixes[order[i - 1]] != prefixes[order[i]];
      if (!distinct) return write_members(n, order, count);
      memo.n = static_cast<std::uint32_t>(count);
      for (std::size_t i = 0; i < count; ++i) {
        memo.prefixes[i] = prefixes[i];
        memo.order[i] = order[i];
      }
    }
    out_.put('{');
    for (std::size_t i = 0; i < count; ++i) {
      if (!member(order[i], n, i)) return false;
    }
    out_.put('}');
    return true;
  }

 private:
  static constexpr std::size_t kMemoMembers = gax_json::detail::KeyOrderMemo::kMembers;
  static gax_json::detail::KeyOrderMemo& memo_slot(std::size_t n, std::uint64_t first, std::uint64_t last) {
    static thread_local gax_json::detail::KeyOrderMemos memos;
    return memos.slot(n, first, last);
  }

  // Members in a sorted order; of a name given twice (a hand-built tree), the last one stays.
  template <class Index>
  bool write_members(const Node& n, const Index* order, std::size_t count) {
    out_.put('{');
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (i + 1 < count && n.key(order[i + 1]) == n.key(order[i])) continue;
      if (!member(order[i], n, written++)) return false;
    }
    out_.put('}');
    return true;
  }

  bool write_object_sorted(const Node& n) {
    const std::size_t count = n.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (has_high_bytes(n.key(i)) && !gax_base::is_valid_utf8(n.key(i))) return fail("member name is not valid UTF-8");
    }
    std::vector<std::uint32_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return utf16_less(n.key(a), n.key(b)); });
    return write_members(n, order.data(), count);
  }

  // A string that stands in the text as it is (no escape in it) is written as the text has it,
  // quotes included: the parse let no quote, backslash or control character through unescaped and
  // checked its UTF-8, so those bytes are its canonical form.
  bool verbatim(const Node& n) {
    const char* from = verbatim_text(n);
    if (from == nullptr) return false;
    out_.append(from, n.size() + 2);
    return true;
  }
  // Where such a string stands in the text (its opening quote), or null.
  const char* verbatim_text(const Node& n) const {
    const std::string_view s = n.as_string();
    if (!n.has_position() || n.end() - n.begin() != s.size() + 2 || n.end() > text_.size()) return nullptr;
    const char* from = text_.data() + n.begin();
    return from + 1 == s.data() ? from : nullptr;  // else decoded elsewhere
  }

  // A value of the text (in an object whose names come from it) whose bytes there are its canonical
  // form: a string without escapes, true, false or null.
  bool verbatim_scalar(const Node& v) const {
    switch (v.kind()) {
      case Kind::string: return verbatim_text(v) != nullptr;
      case Kind::boolean:
      case Kind::null: return v.has_position() && v.end() <= text_.size();
      default: return false;
    }
  }

  bool member(std::size_t i, const Node& n, std::size_t position) {
    const Node& key = n.key_node(i);
    if (const char* from = verbatim_text(key)) {
      const Node& v = n.value(i);
      if (v.begin() == key.end() + 1 && verbatim_scalar(v)) {
        // The comma and the whole member as the text has it (the name, the colon right after it
        // and a value that stands as it is) in one go.
        const std::size_t len = v.end() - key.begin();
        char* o = out_.room(len + 1);
        *o = ',';
        o += position ? 1 : 0;
        copy_bytes(o, from, len);
        out_.advance_to(o + len);
        return true;
      }
      // The comma, the name as the text has it and the colon in one go.
      const std::size_t len = key.size() + 2;
      char* o = out_.room(len + 2);
      *o = ',';
      o += position ? 1 : 0;
      copy_bytes(o, from, len);
      o[len] = ':';
      out_.advance_to(o + len + 1);
    } else {
      if (position) out_.put(',');
      write_string(out_, n.key(i));  // checked by the caller
      out_.put(':');
    }
    return write(n.value(i));
  }

  bool fail(std::string_view why) {
    error_ = why;
    return false;
  }

  Out& out_;
  std::string_view text_;
  std::string_view error_;
};

Error failure(std::string_view reason) { return Error{std::string(kFailurePrefix) + std::string(reason)}; }

// Serialises a tree into `out`; no byte is left there for a refused value. A refused number is
// reported before any text fault, and the first one in stored member order, whichever the
// serialiser met first.
std::expected<void, Error> canonicalize_into(std::string& out, const Node& root, std::string_view text = {}) {
  Out o(out);
  Serializer serializer(o, text);
  if (!serializer.write(root)) {
    o.discard();
    if (auto number = refused_number(root); !number.empty()) return std::unexpected(failure(number));
    return std::unexpected(failure(serializer.error()));
  }
  o.finish();
  return {};
}

// What a tree callback hands back.
struct Job {
  std::expected<std::string, Error> result = std::string();
  bool digest = false;
};

// Canonical bytes go through one buffer per thread when only their digest is wanted.
thread_local std::string t_digest_buffer;

void run_job(const Node& root, void* ctx) {
  auto& job = *static_cast<Job*>(ctx);
  std::string& buf = job.digest ? t_digest_buffer : *job.result;
  buf.clear();
  if (auto r = canonicalize_into(buf, root); !r) {
    job.result = std::unexpected(std::move(r.error()));
  } else if (job.digest) {
    job.result = gax_base::sha256_hex(buf);
  }
  if (job.digest && buf.capacity() > (std::size_t(1) << 22)) std::string().swap(buf);
}

template <class Source>
std::expected<std::string, Error> run(const Source& source, bool digest) {
  Job job;
  job.digest = digest;
  gax_json::detail::with_value_tree(source, &run_job, &job);
  return std::move(job.result);
}

}  // namespace

std::string ecmascript_number(double d) {
  char buf[48];
  return std::string(buf, write_number(buf, d));
}

std::expected<void, std::string> validate_interoperable(const json::value& v) {
  std::string_view refused;
  gax_json::detail::with_value_tree(
      v, [](const Node& root, void* ctx) { *static_cast<std::string_view*>(ctx) = refused_number(root); }, &refused);
  if (!refused.empty()) return std::unexpected(std::string(refused));
  return {};
}

std::expected<std::string, Error> canonical_json(const json::value& v) { return run(v, false); }
std::expected<std::string, Error> canonical_json(const json::object& o) { return run(o, false); }
std::expected<std::string, Error> canonical_json(const std::map<std::string, json::value>& m) { return run(m, false); }

std::expected<std::string, Error> canonical_sha256(const json::value& v) { return run(v, true); }
std::expected<std::string, Error> canonical_sha256(const std::map<std::string, json::value>& m) { return run(m, true); }
std::expected<std::string, Error> canonical_sha256(const std::vector<json::value>& rows) {
  return run(std::span<const json::value>(rows), true);
}

namespace detail {

std::expected<std::string, Error> canonical_json_written(gax_json::detail::WriteFn write, const void* v) {
  Job job;
  gax_json::detail::with_written_tree(write, v, &run_job, &job);
  return std::move(job.result);
}

std::expected<std::string, Error> canonical_sha256_written(gax_json::detail::WriteFn write, const void* v) {
  Job job;
  job.digest = true;
  gax_json::detail::with_written_tree(write, v, &run_job, &job);
  return std::move(job.result);
}

std::expected<std::string, Error> canonical_sha256_of_tree(const gax_json::Node& root) {
  Job job;
  job.digest = true;
  run_job(root, &job);
  return std::move(job.result);
}

namespace {
struct TextJob {
  std::string_view text;
  bool digest = false;
  std::optional<std::expected<std::string, Error>>* out = nullptr;
};
void run_text_job(const Node& root, void* ctx) {
  auto& job = *static_cast<TextJob*>(ctx);
  std::string bytes;
  std::string& buf = job.digest ? t_digest_buffer : bytes;
  buf.clear();
  // About as long as the text it came from.
  if (root.has_position()) buf.reserve(root.end() - root.begin() + 16);
  // A refusal is left to the value's own canonical form, which words it for the value.
  if (canonicalize_into(buf, root, job.text)) {
    if (job.digest)
      job.out->emplace(gax_base::sha256_hex(buf));
    else
      job.out->emplace(std::move(bytes));
  }
  if (job.digest && buf.capacity() > (std::size_t(1) << 22)) std::string().swap(buf);
}
}  // namespace

std::optional<gax_json::Error> read_text_canonical(std::string_view text, gax_json::detail::RootReader reader,
                                                   void* ctx, bool digest,
                                                   std::optional<std::expected<std::string, Error>>& out) {
  TextJob job{text, digest, &out};
  return gax_json::detail::read_text_exact(text, reader, ctx, &run_text_job, &job);
}

}  // namespace detail

namespace {
// A generic value reads every complete tree nested within the limit; any other tree is handed to
// the value's own reader, whose first fault (in document order) is the error.
std::optional<gax_json::Error> read_generic(const Node& root, void*) {
  if (root.clean()) return std::nullopt;
  auto r = gax_json::Codec<gax_json::Value>::read(root);
  if (!r) return std::move(r.error());
  return std::nullopt;
}

struct GenericJob {
  std::string_view text;
  bool digest = false;
  std::expected<std::string, Error> out;
  bool done = false;
};
void run_generic_job(const Node& root, void* ctx) {
  auto& job = *static_cast<GenericJob*>(ctx);
  job.done = true;
  std::string bytes;
  std::string& buf = job.digest ? t_digest_buffer : bytes;
  buf.clear();
  if (root.has_position()) buf.reserve(root.end() - root.begin() + 16);
  // The text tree refuses only numbers past the safe range (the parse took no other fault through),
  // and only with the words the value's own form would use.
  if (auto r = canonicalize_into(buf, root, job.text); !r) {
    job.out = std::unexpected(std::move(r.error()));
  } else if (job.digest) {
    job.out = gax_base::sha256_hex(buf);
  } else {
    job.out = std::move(bytes);
  }
  if (job.digest && buf.capacity() > (std::size_t(1) << 22)) std::string().swap(buf);
}

TextCanonical text_canonical(std::string_view text, bool digest) {
  GenericJob job{text, digest, std::string()};
  if (auto e = gax_json::detail::read_text_exact(text, &read_generic, nullptr, &run_generic_job, &job))
    return std::unexpected(std::move(*e));
  if (job.done) return std::move(job.out);
  // Read without its tree at hand (not met with this reader, which keeps every text's form).
  auto v = gax_json::from_str<gax_json::Value>(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return digest ? canonical_sha256(*v) : canonical_json(*v);
}
}  // namespace

TextCanonical text_canonical_json(std::string_view text) { return text_canonical(text, false); }
TextCanonical text_canonical_sha256(std::string_view text) { return text_canonical(text, true); }

}  // namespace gax_proto::canonical
