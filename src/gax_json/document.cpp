// The text parser: builds the node tree of one document with byte positions.
#include <emmintrin.h>

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "gax_json/internal/node.hpp"

namespace gax_json::detail {

std::string_view code_text(Code c) {
  switch (c) {
    case Code::eof_value: return "EOF while parsing a value";
    case Code::eof_list: return "EOF while parsing a list";
    case Code::eof_object: return "EOF while parsing an object";
    case Code::eof_string: return "EOF while parsing a string";
    case Code::expected_value: return "expected value";
    case Code::expected_ident: return "expected ident";
    case Code::expected_list_comma: return "expected `,` or `]`";
    case Code::expected_object_comma: return "expected `,` or `}`";
    case Code::expected_colon: return "expected `:`";
    case Code::key_must_be_string: return "key must be a string";
    case Code::trailing_characters: return "trailing characters";
    case Code::trailing_comma: return "trailing comma";
    case Code::invalid_number: return "invalid number";
    case Code::number_out_of_range: return "number out of range";
    case Code::invalid_escape: return "invalid escape";
    case Code::invalid_unicode: return "invalid unicode code point";
    case Code::lone_surrogate: return "lone leading surrogate in hex escape";
    case Code::unexpected_end_of_hex_escape: return "unexpected end of hex escape";
    case Code::control_character: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::recursion_limit: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

Error Fault::error() const {
  Error e;
  e.text = std::string(code_text(code));
  e.anchor = anchor;
  e.offset = offset;
  return e;
}

// ---------------------------------------------------------------------------------------------
namespace {

// One block kept per thread between documents, big enough for all of the last one: reading or
// building the same kind of document again then takes no memory from the allocator, and large
// blocks are not mapped and unmapped each time. The bound covers the inputs of tens of thousands
// of actions that the analyses read call after call from Python: a smaller one leaves each such
// call faulting its nodes' pages in afresh, after the allocator hands them back between calls.
constexpr std::size_t kMaxSpareBlock = std::size_t(32) << 20;

struct SpareBlock {
  void* data = nullptr;
  std::size_t size = 0;
  std::size_t wanted = 0;  // what the last arena of this thread took in all
  SpareBlock() = default;
  SpareBlock(const SpareBlock&) = delete;
  SpareBlock& operator=(const SpareBlock&) = delete;
  ~SpareBlock() { ::operator delete(data); }
};
thread_local SpareBlock t_spare_block;

}  // namespace

Arena::~Arena() {
  SpareBlock& spare = t_spare_block;
  if (total_ > 0 && total_ <= kMaxSpareBlock) spare.wanted = std::max(total_, spare.wanted / 2);
  for (const Block& b : blocks_) {
    if (b.size <= kMaxSpareBlock && b.size > spare.size) {
      ::operator delete(spare.data);
      spare.data = b.data;
      spare.size = b.size;
    } else {
      ::operator delete(b.data);
    }
  }
}

void* Arena::allocate_block(std::size_t bytes, std::size_t align) {
  SpareBlock& spare = t_spare_block;
  std::size_t planned = blocks_.empty() && first_ ? first_ : next_;
  // Blocks grow with the document, so that a large one takes few of them.
  next_ = std::min<std::size_t>(std::max(next_, planned) * 2, std::size_t(1) << 22);
  void* b = nullptr;
  std::size_t size = std::max<std::size_t>(bytes + align, planned);
  if (blocks_.empty() && spare.data != nullptr) {
    // The first block of an arena that is not inside another: the thread's spare block, made as
    // big as the last such arena took in all, so that one block serves again.
    size = std::max(size, spare.wanted);
    if (spare.size >= size) {
      b = spare.data;
      size = spare.size;
    } else {
      ::operator delete(spare.data);
    }
    spare.data = nullptr;
    spare.size = 0;
  }
  if (b == nullptr) b = ::operator new(size);
  blocks_.push_back({b, size});
  total_ += size;
  cur_ = static_cast<char*>(b);
  left_ = size;
  return allocate(bytes, align);
}

std::size_t utf8_sequence(const unsigned char* p, const unsigned char* e, std::size_t& bad) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  std::size_t i = 1;
  for (; i < len; ++i) {
    if (p + i >= e) break;
    const unsigned char b = p[i];
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
  }
  if (i == len) return len;
  bad = i;
  return 0;
}

std::uint32_t skip_ws_from(std::string_view text, std::uint32_t offset) {
  while (offset < text.size()) {
    char c = text[offset];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++offset;
  }
  return offset;
}

// ---------------------------------------------------------------------------------------------
namespace {

// The node stack is kept per thread between documents so that reading does not grow it afresh.
thread_local NodeStack t_spare_stack;

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  std::size_t bad = 0;
  while (p < e) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_sequence(p, e, bad);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

TextDocument::TextDocument(std::string_view text, Nesting nesting) : text_(text), nesting_(nesting) {
  stack_.swap(t_spare_stack);  // empty when a document is read inside another read
  // Nodes take about as many bytes as the text; strings without escapes stay in the text.
  arena_.expect(std::min<std::size_t>(text.size() + 1024, std::size_t(1) << 22));
}

TextDocument::~TextDocument() {
  if (stack_.capacity() > t_spare_stack.capacity() && stack_.capacity() <= (std::size_t(1) << 16)) {
    stack_.truncate(0);
    stack_.swap(t_spare_stack);
  }
}

void NodeStack::grow() {
  const std::size_t cap = cap_ ? cap_ * 2 : 256;
  void* d = std::realloc(data_, cap * sizeof(Node));
  if (d == nullptr) throw std::bad_alloc();
  data_ = static_cast<Node*>(d);
  cap_ = cap;
}

bool TextDocument::parse_ident(const char* rest, Node n) {
  const std::uint32_t begin = pos();
  ++p_;
  for (; *rest; ++rest) {
    if (p_ == end_) return fail(Code::eof_value, len());
    char c = *p_++;
    if (c != *rest) return fail(Code::expected_ident, pos());
  }
  if (n.kind() == Kind::boolean)
    stack_.push(Node::make_bool(n.as_bool(), begin, pos()));
  else
    stack_.push(Node::make_null(begin, pos()));
  return true;
}

inline bool TextDocument::short_string() {
  // p_ is at the opening quote; the sixteen bytes after it lie inside the text.
  if (end_ - p_ <= 16) return false;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + 1));
  const __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)));
  // A byte above ASCII stops the fast path as well (its UTF-8 is checked by parse_string).
  const auto stop = static_cast<unsigned>(_mm_movemask_epi8(special) | _mm_movemask_epi8(v));
  if (stop == 0) return false;
  const int at = __builtin_ctz(stop);
  if (p_[1 + at] != '"') return false;
  const std::uint32_t begin = pos();
  const char* s = p_ + 1;
  p_ = s + at + 1;
  stack_.push(Node::make_string(std::string_view(s, static_cast<std::size_t>(at)), begin, pos()));
  return true;
}

bool TextDocument::parse_string() {
  const std::uint32_t begin = pos();
  ++p_;
  const char* s = p_;
  // Up to the first quote, backslash or control character: sixteen bytes at a time while they lie
  // inside the text, then eight, the tail padded with plain bytes.
  std::uint64_t high_seen = 0;
  {
    bool stopped = false;
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                       _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F)));
      const auto stop = static_cast<unsigned>(_mm_movemask_epi8(special));
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (stop == 0) {
        high_seen |= high;
        p_ += 16;
        continue;
      }
      const int at = __builtin_ctz(stop);
      high_seen |= high & ((1u << at) - 1);
      p_ += at;
      stopped = true;
      break;
    }
    if (high_seen) high_seen = 0x80;  // one high bit stands for every byte above ASCII seen so far
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    while (!stopped && p_ != end_) {
      const std::size_t left = static_cast<std::size_t>(end_ - p_);
      std::uint64_t w = load_upto8(p_, left);
      if (left < 8) w |= (ones * 'a') & (~std::uint64_t(0) << (8 * left));
      const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
      const std::uint64_t stop = (((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w)) & highs;
      if (stop == 0) {
        high_seen |= w;
        p_ += left < 8 ? left : 8;
        continue;
      }
      // The lowest flagged byte is a real stop (borrows run only upwards); bytes above ASCII
      // before it count.
      const int at = __builtin_ctzll(stop) / 8;
      high_seen |= at ? w & (~std::uint64_t(0) >> (64 - 8 * at)) : 0;
      p_ += at;
      break;
    }
    high_seen &= highs;
  }
  const bool ascii = high_seen == 0;
  if (p_ == end_) return fail(Code::eof_string, len());
  if (*p_ == '"') {
    std::string_view v(s, static_cast<std::size_t>(p_ - s));
    ++p_;
    if (!ascii && !valid_utf8(v)) return fail(Code::invalid_unicode, pos());
    stack_.push(Node::make_string(v, begin, pos()));
    return true;
  }
  if (static_cast<unsigned char>(*p_) < 0x20) {
    ++p_;
    return fail(Code::control_character, pos());
  }
  // Escapes: decode into scratch.
  scratch_.assign(s, static_cast<std::size_t>(p_ - s));
  while (true) {
    if (p_ == end_) return fail(Code::eof_string, len());
    char c = *p_;
    if (c == '"') {
      ++p_;
      break;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      ++p_;
      return fail(Code::control_character, pos());
    }
    if (c != '\\') {
      scratch_.push_back(c);
      ++p_;
      continue;
    }
    ++p_;
    if (p_ == end_) return fail(Code::eof_string, len());
    char e = *p_++;
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&](std::uint32_t& out) -> bool {
          if (end_ - p_ < 4) {
            p_ = end_;
            return fail(Code::eof_string, len());
          }
          int v = 0;
          bool ok = true;
          for (int i = 0; i < 4; ++i) {
            int h = hex_value(p_[i]);
            if (h < 0) ok = false;
            v = v * 16 + (h < 0 ? 0 : h);
          }
          p_ += 4;
          if (!ok) return fail(Code::invalid_escape, pos());
          out = static_cast<std::uint32_t>(v);
          return true;
        };
        std::uint32_t n = 0;
        if (!hex4(n)) return false;
        if (n >= 0xdc00 && n <= 0xdfff) return fail(Code::lone_surrogate, pos());
        if (n >= 0xd800 && n <= 0xdbff) {
          if (p_ == end_) return fail(Code::eof_string, len());
          if (*p_ != '\\') {
            ++p_;
            return fail(Code::unexpected_end_of_hex_escape, pos());
          }
          ++p_;
          if (p_ == end_) return fail(Code::eof_string, len());
          if (*p_ != 'u') {
            ++p_;
            return fail(Code::unexpected_end_of_hex_escape, pos());
          }
          ++p_;
          std::uint32_t n2 = 0;
          if (!hex4(n2)) return false;
          if (n2 < 0xdc00 || n2 > 0xdfff) return fail(Code::lone_surrogate, pos());
          n = (((n - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000;
        }
        append_utf8(scratch_, n);
        break;
      }
      default: return fail(Code::invalid_escape, pos());
    }
  }
  if (!valid_utf8(scratch_)) return fail(Code::invalid_unicode, pos());
  // Skipped content is dropped at once: its text need not outlive the scratch buffer.
  stack_.push(Node::make_string(skipping() ? std::string_view(scratch_) : arena_.copy(scratch_), begin, pos()));
  return true;
}

bool TextDocument::parse_number() {
  const char* start = p_;
  const std::uint32_t begin = pos();
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return fail(Code::eof_value, len());
  std::uint64_t mant = 0;
  bool big = false;
  bool nonzero = false;
  char c = *p_;
  if (c == '0') {
    ++p_;
    if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return fail_peek(Code::invalid_number);
  } else if (c >= '1' && c <= '9') {
    nonzero = true;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (!big) {
        if (mant > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
          big = true;
        else
          mant = mant * 10 + d;
      }
      ++p_;
    }
  } else {
    ++p_;
    return fail(Code::invalid_number, pos());
  }
  bool is_float = big;
  if (p_ != end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    const char* digits = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (*p_ != '0') nonzero = true;
      ++p_;
    }
    if (p_ == digits) {
      if (p_ == end_) return fail(Code::eof_value, len());
      return fail_peek(Code::invalid_number);
    }
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    bool positive_exp = true;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
      positive_exp = *p_ == '+';
      ++p_;
    }
    if (p_ == end_) return fail(Code::eof_value, len());
    if (*p_ < '0' || *p_ > '9') {
      ++p_;
      return fail(Code::invalid_number, pos());
    }
    std::int32_t exp = 0;
    bool overflow = false;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      int d = *p_ - '0';
      if (!overflow && (exp > (std::numeric_limits<std::int32_t>::max() - d) / 10)) {
        // An exponent past 32 bits: out of range for a non-zero number growing, else zero. The
        // digit that overflows counts as read.
        if (nonzero && positive_exp) return fail(Code::number_out_of_range, pos() + 1);
        overflow = true;
      }
      if (!overflow) exp = exp * 10 + d;
      ++p_;
    }
  }
  const std::uint32_t e = pos();
  if (!is_float) {
    if (!negative) {
      stack_.push(Node::make_u64(mant, begin, e));
    } else if (mant == 0 || mant > (std::uint64_t(1) << 63)) {
      stack_.push(Node::make_f64(-static_cast<double>(mant), begin, e));
    } else {
      stack_.push(Node::make_i64(static_cast<std::int64_t>(0 - mant), begin, e));
    }
    return true;
  }
  double v = 0;
  auto r = std::from_chars(start, p_, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: decided by the power of ten of the leading non-zero digit.
    long long int_digits = 0, index = 0, first_nz = -1;
    const char* q = start + (negative ? 1 : 0);
    bool frac = false;
    for (; q < p_ && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        frac = true;
        continue;
      }
      if (!frac) ++int_digits;
      if (first_nz < 0 && *q != '0') first_nz = index;
      ++index;
    }
    // The written exponent, saturated (the text is not NUL-terminated).
    long long exp10 = 0;
    if (q < p_) {
      const char* t = q + 1;
      bool neg_exp = false;
      if (t < p_ && (*t == '+' || *t == '-')) neg_exp = *t++ == '-';
      for (; t < p_; ++t) exp10 = std::min<long long>(exp10 * 10 + (*t - '0'), 1LL << 40);
      if (neg_exp) exp10 = -exp10;
    }
    if (first_nz >= 0 && int_digits - first_nz - 1 + exp10 > 0) return fail(Code::number_out_of_range, e);
    v = negative ? -0.0 : 0.0;
  } else if (v == std::numeric_limits<double>::infinity() || v == -std::numeric_limits<double>::infinity()) {
    return fail(Code::number_out_of_range, e);
  }
  stack_.push(Node::make_f64(v, begin, e));
  return true;
}

void TextDocument::close() {
  const Frame f = frames_.back();
  frames_.pop_back();
  const std::size_t count = stack_.size() - f.first;
  Node* kids = nullptr;
  if (count) {
    kids = arena_.nodes(count);
    std::memcpy(static_cast<void*>(kids), &stack_[f.first], count * sizeof(Node));
  }
  const unsigned depth = static_cast<unsigned>(frames_.size() + 1);
  const bool deep = depth >= kMaxDepth || f.deep_child;
  stack_.truncate(f.first);
  const auto size = static_cast<std::uint32_t>(f.kind == Kind::object ? count / 2 : count);
  Node n = Node::make_container(f.kind, kids, size, depth, f.begin, pos());
  if (deep) {
    n.set_flags(Node::kDeep);
    if (!frames_.empty()) frames_.back().deep_child = true;
  }
  stack_.push(n);
}

// What a reader that wants the container closed right after offset `from` meets there.
Fault TextDocument::closing_fault(const Frame& f, std::uint32_t from) const {
  std::uint32_t at = skip_ws_from(text_, from);
  if (f.kind == Kind::array) {
    if (at >= len()) return Fault{Code::eof_list, Error::Anchor::offset, len()};
    if (text_[at] == ',') {
      std::uint32_t next = skip_ws_from(text_, at + 1);
      if (next < len() && text_[next] == ']') return Fault{Code::trailing_comma, Error::Anchor::offset, next + 1};
      return Fault{Code::trailing_characters, Error::Anchor::offset, std::min(len(), next + 1)};
    }
    return Fault{Code::trailing_characters, Error::Anchor::offset, at + 1};
  }
  if (at >= len()) return Fault{Code::eof_object, Error::Anchor::offset, len()};
  return Fault{Code::expected_value, Error::Anchor::offset, at};
}

void TextDocument::close_incomplete() {
  const Frame f = frames_.back();
  frames_.pop_back();
  const std::size_t count = stack_.size() - f.first;
  const bool dangling = f.kind == Kind::object && count % 2 == 1;
  const std::size_t complete = dangling ? count - 1 : count;
  std::uint32_t from = complete ? stack_[f.first + complete - 1].end() : f.begin + 1;
  Fault alt = closing_fault(f, from);
  Node* kids = arena_.nodes(count + 1);
  if (count) std::memcpy(static_cast<void*>(kids), &stack_[f.first], count * sizeof(Node));
  kids[count] = Node::make_fault(&*fault_, alt.offset, static_cast<std::uint8_t>(alt.code));
  stack_.truncate(f.first);
  const auto size = static_cast<std::uint32_t>(f.kind == Kind::object ? complete / 2 : complete);
  const unsigned depth = static_cast<unsigned>(frames_.size() + 1);
  bool deep = depth >= kMaxDepth;
  for (std::size_t i = 0; i < count && !deep; ++i) deep = (kids[i].flags() & Node::kDeep) != 0;
  Node n = Node::make_container(f.kind, kids, size, depth, f.begin, Node::kNoPos - 1);
  n.set_flags(
      static_cast<std::uint8_t>(Node::kIncomplete | (dangling ? Node::kDanglingKey : 0) | (deep ? Node::kDeep : 0)));
  stack_.push(n);
}

bool TextDocument::open_container(Kind k) {
  if (!skipping() && (frames_.size() + 1 < kMaxDepth || nesting_ == Nesting::unlimited)) {
    frames_.push_back({k, pos(), static_cast<std::uint32_t>(stack_.size())});
    return true;
  }
  if (nesting_ == Nesting::stop) {
    // No reader can enter this container: stop here rather than scan (and hold) the rest.
    frames_.push_back({k, pos(), static_cast<std::uint32_t>(stack_.size())});
    fault_ = Fault{Code::recursion_limit, Error::Anchor::offset, pos() + 1, true};
    return false;
  }
  if (skip_depth_ == 0) {
    skip_root_kind_ = k;
    skip_begin_ = pos();
    skip_mark_ = stack_.size();
  }
  if (skip_depth_ % 64 == 0 && skip_depth_ / 64 == skip_kinds_.size()) skip_kinds_.push_back(0);
  std::uint64_t& word = skip_kinds_[skip_depth_ / 64];
  const std::uint64_t bit = std::uint64_t(1) << (skip_depth_ % 64);
  word = k == Kind::object ? word | bit : word & ~bit;
  ++skip_depth_;
  return true;
}

void TextDocument::close_skipped() {
  if (--skip_depth_ > 0) return;
  // The whole skipped container becomes one empty node flagged deep.
  Node n =
      Node::make_container(skip_root_kind_, nullptr, 0, static_cast<unsigned>(frames_.size() + 1), skip_begin_, pos());
  n.set_flags(Node::kDeep);
  if (!frames_.empty()) frames_.back().deep_child = true;
  stack_.push(n);
}

void TextDocument::end_skipped_incomplete() {
  const Fault alt = closing_fault(Frame{skip_root_kind_, skip_begin_, 0}, skip_begin_ + 1);
  Node* kids = arena_.nodes(1);
  kids[0] = Node::make_fault(&*fault_, alt.offset, static_cast<std::uint8_t>(alt.code));
  Node n = Node::make_container(skip_root_kind_, kids, 0, static_cast<unsigned>(frames_.size() + 1), skip_begin_,
                                Node::kNoPos - 1);
  n.set_flags(static_cast<std::uint8_t>(Node::kIncomplete | Node::kDeep));
  skip_depth_ = 0;
  stack_.push(n);
}

const Node* TextDocument::parse() {
  p_ = text_.data();
  end_ = p_ + text_.size();
  if (text_.size() >= Node::kNoPos - 1) {
    fault_ = Fault{Code::eof_value, Error::Anchor::none, 0};
    return nullptr;
  }
  bool ok = true;
  skip_ws();
  // Iterative descent: `value` parses one value, `after` handles what follows it in its container.
value:
  if (p_ == end_) {
    ok = fail(Code::eof_value, len());
    goto done;
  }
  switch (*p_) {
    case '{':
      if (!open_container(Kind::object)) {
        ok = false;
        goto done;
      }
      ++p_;
      skip_ws();
      if (p_ == end_) {
        ok = fail(Code::eof_object, len());
        goto done;
      }
      if (*p_ == '}') {
        ++p_;
        close_any();
        goto after;
      }
      if (*p_ != '"') {
        ok = fail_peek(Code::key_must_be_string);
        goto done;
      }
      goto key;
    case '[':
      if (!open_container(Kind::array)) {
        ok = false;
        goto done;
      }
      ++p_;
      skip_ws();
      if (p_ == end_) {
        ok = fail(Code::eof_list, len());
        goto done;
      }
      if (*p_ == ']') {
        ++p_;
        close_any();
        goto after;
      }
      goto value;
    case '"':
      if (short_string()) goto after;
      if (!(ok = parse_string())) goto done;
      goto after;
    // The words whole where they are (a word cut short or misspelt is read a byte at a time, for
    // the place of its fault).
    case 'n':
      if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
        stack_.push(Node::make_null(pos(), pos() + 4));
        p_ += 4;
        goto after;
      }
      if (!(ok = parse_ident("ull", Node::make_null()))) goto done;
      goto after;
    case 't':
      if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
        stack_.push(Node::make_bool(true, pos(), pos() + 4));
        p_ += 4;
        goto after;
      }
      if (!(ok = parse_ident("rue", Node::make_bool(true)))) goto done;
      goto after;
    case 'f':
      if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
        stack_.push(Node::make_bool(false, pos(), pos() + 5));
        p_ += 5;
        goto after;
      }
      if (!(ok = parse_ident("alse", Node::make_bool(false)))) goto done;
      goto after;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if (!(ok = parse_number())) goto done;
      goto after;
    default: ok = fail_peek(Code::expected_value); goto done;
  }
after:
  if (skipping()) {
    stack_.truncate(skip_mark_);  // skipped scalars and keys are checked, not kept
  } else if (frames_.empty()) {
    goto done;
  }
  skip_ws();
  if (current_kind() == Kind::array) {
    if (p_ == end_) {
      ok = fail(Code::eof_list, len());
      goto done;
    }
    if (*p_ == ',') {
      ++p_;
      skip_ws();
      if (p_ == end_) {
        ok = fail(Code::eof_value, len());
        goto done;
      }
      if (*p_ == ']') {
        ok = fail_peek(Code::trailing_comma);
        goto done;
      }
      goto value;
    }
    if (*p_ == ']') {
      ++p_;
      close_any();
      goto after;
    }
    ok = fail_peek(Code::expected_list_comma);
    goto done;
  }
  if (p_ == end_) {
    ok = fail(Code::eof_object, len());
    goto done;
  }
  if (*p_ == ',') {
    ++p_;
    skip_ws();
    if (p_ == end_) {
      ok = fail(Code::eof_value, len());
      goto done;
    }
    if (*p_ == '"') goto key;
    ok = fail_peek(*p_ == '}' ? Code::trailing_comma : Code::key_must_be_string);
    goto done;
  }
  if (*p_ == '}') {
    ++p_;
    close_any();
    goto after;
  }
  ok = fail_peek(Code::expected_object_comma);
  goto done;
key:
  if (!short_string() && !(ok = parse_string())) goto done;
  skip_ws();
  if (p_ == end_) {
    ok = fail(Code::eof_object, len());
    goto done;
  }
  if (*p_ != ':') {
    ok = fail_peek(Code::expected_colon);
    goto done;
  }
  ++p_;
  skip_ws();
  // Most members hold text: taken here, the dispatch below predicts better for the rest.
  if (p_ != end_ && *p_ == '"') {
    if (short_string()) goto after;
    if (!(ok = parse_string())) goto done;
    goto after;
  }
  goto value;
done:
  if (!ok) {
    if (skipping()) {
      stack_.truncate(skip_mark_);
      end_skipped_incomplete();
    }
    while (!frames_.empty()) close_incomplete();
    if (stack_.empty()) return nullptr;
    return &stack_.back();
  }
  skip_ws();
  if (p_ != end_) trailing_ = Fault{Code::trailing_characters, Error::Anchor::offset, pos() + 1};
  return &stack_.back();
}

Error TextDocument::finish(Error e) const {
  std::uint32_t off = e.offset;
  switch (e.anchor) {
    case Error::Anchor::none:
    case Error::Anchor::deferred:
      e.line = 0;
      e.column = 0;
      e.anchor = Error::Anchor::none;
      return e;
    case Error::Anchor::offset_ws: off = skip_ws_from(text_, off); break;
    case Error::Anchor::offset: break;
  }
  if (off > text_.size()) off = static_cast<std::uint32_t>(text_.size());
  std::string_view head = text_.substr(0, off);
  std::size_t line_start = head.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  std::size_t lines = 1;
  for (std::size_t i = 0; i < line_start; ++i)
    if (head[i] == '\n') ++lines;
  e.line = static_cast<int>(lines);
  e.column = static_cast<int>(off - line_start);
  e.anchor = Error::Anchor::none;
  return e;
}

// ---------------------------------------------------------------------------------------------
Node ValueDocument::convert(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Node::make_null();
    case boost::json::kind::bool_: return Node::make_bool(v.get_bool());
    case boost::json::kind::uint64: return Node::make_u64(v.get_uint64());
    case boost::json::kind::int64:
      // Non-negative signed values are the unsigned representation, as the reader produces them.
      if (v.get_int64() >= 0) return Node::make_u64(static_cast<std::uint64_t>(v.get_int64()));
      return Node::make_i64(v.get_int64());
    case boost::json::kind::double_: return Node::make_f64(v.get_double());
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return Node::make_string(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      Node* kids = a.empty() ? nullptr : arena_.nodes(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) kids[i] = convert(a[i]);
      return Node::make_container(Kind::array, kids, static_cast<std::uint32_t>(a.size()), 0);
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      Node* kids = o.empty() ? nullptr : arena_.nodes(2 * o.size());
      std::size_t i = 0;
      for (const auto& kv : o) {
        kids[i++] = Node::make_string(std::string_view(kv.key().data(), kv.key().size()));
        kids[i++] = convert(kv.value());
      }
      return Node::make_container(Kind::object, kids, static_cast<std::uint32_t>(o.size()), 0);
    }
  }
  return Node::make_null();
}

const Node& ValueDocument::build(const Value& v) {
  Node* root = arena_.nodes(1);
  *root = convert(v);
  return *root;
}

const Node& ValueDocument::build(const boost::json::object& o) {
  Node* kids = o.empty() ? nullptr : arena_.nodes(2 * o.size());
  std::size_t i = 0;
  for (const auto& kv : o) {
    kids[i++] = Node::make_string(std::string_view(kv.key().data(), kv.key().size()));
    kids[i++] = convert(kv.value());
  }
  Node* root = arena_.nodes(1);
  *root = Node::make_container(Kind::object, kids, static_cast<std::uint32_t>(o.size()), 0);
  return *root;
}

const Node& ValueDocument::build(const std::map<std::string, Value>& m) {
  Node* kids = m.empty() ? nullptr : arena_.nodes(2 * m.size());
  std::size_t i = 0;
  for (const auto& [k, v] : m) {
    kids[i++] = Node::make_string(k);
    kids[i++] = convert(v);
  }
  Node* root = arena_.nodes(1);
  *root = Node::make_container(Kind::object, kids, static_cast<std::uint32_t>(m.size()), 0);
  return *root;
}

const Node& ValueDocument::build(std::span<const Value> rows) {
  Node* kids = rows.empty() ? nullptr : arena_.nodes(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) kids[i] = convert(rows[i]);
  Node* root = arena_.nodes(1);
  *root = Node::make_container(Kind::array, kids, static_cast<std::uint32_t>(rows.size()), 0);
  return *root;
}

}  // namespace gax_json::detail
