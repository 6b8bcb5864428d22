// Error placement, the writer's scalars and the entry points of text and value reading.
#include "gax_json/json.hpp"

#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "gax_base/unicode.hpp"
#include "gax_json/internal/node.hpp"
#include "gax_json/value.hpp"

namespace gax_json {

namespace {

thread_local int t_buffered = 0;

// Restores the reading mode around a nested document read.
class ModeReset {
 public:
  ModeReset() : saved_(t_buffered) { t_buffered = 0; }
  ~ModeReset() { t_buffered = saved_; }
  ModeReset(const ModeReset&) = delete;
  ModeReset& operator=(const ModeReset&) = delete;

 private:
  int saved_;
};

void layout_float(std::string& out, const char* digits, int n, int kk, int max_fixed, int min_frac);

// Doubles that are exactly a decimal of at most 8 places below 2^53 units of the last place (12.5,
// 0.25, 1024.0, most figures a program writes), without the general shortest-digits search. Such
// a decimal is the shortest form that reads back: another of as many or fewer places lies at
// least one unit of the last place away, more than half the gap to the next double.
bool append_short_decimal(std::string& out, double v, int max_fixed, int min_frac) {
  static constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  const double a = std::fabs(v);
  if (!(a < kLimit) || a == 0) return false;
  for (int k = 0; k <= 8; ++k) {
    const double m = a * kPow10[k];
    if (!(m < kLimit)) return false;
    if (m != std::trunc(m) || std::fma(a, kPow10[k], -m) != 0) continue;  // not exact at k places
    auto u = static_cast<std::uint64_t>(m);
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, u);
    int len = static_cast<int>(r.ptr - digits);
    const int kk = len - k;
    while (len > 1 && digits[len - 1] == '0') --len;  // trailing zeros of a whole number
    if (std::signbit(v)) out.push_back('-');
    layout_float(out, digits, len, kk, max_fixed, min_frac);
    return true;
  }
  return false;
}

// Digits and decimal exponent of the shortest round-trip form, laid out with a fraction or exponent.
template <class F>
void append_float(std::string& out, F v, int max_fixed, int min_frac) {
  if (!std::isfinite(v)) {
    out.append("null");
    return;
  }
  if (v == 0) {
    out.append(std::signbit(v) ? "-0.0" : "0.0");
    return;
  }
  if constexpr (std::is_same_v<F, double>) {
    if (append_short_decimal(out, v, max_fixed, min_frac)) return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  if (s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const std::size_t epos = s.find('e');
  char digits[32];
  int n = 0;
  digits[n++] = s[0];
  for (std::size_t i = 2; i < epos; ++i) digits[n++] = s[i];
  std::string_view es = s.substr(epos + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  int exp = 0;
  std::from_chars(es.data(), es.data() + es.size(), exp);
  layout_float(out, digits, n, exp + 1, max_fixed, min_frac);
}

// Significant digits d1...dn (no trailing zero) with the decimal point after kk of them, laid out
// in fixed form where it fits, else with an exponent.
void layout_float(std::string& out, const char* digits, int n, int kk, int max_fixed, int min_frac) {
  if (0 <= kk - n && kk <= max_fixed) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(kk - n), '0');
    out.append(".0");
  } else if (0 < kk && kk <= max_fixed) {
    out.append(digits, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits + kk, static_cast<std::size_t>(n - kk));
  } else if (min_frac < kk && kk <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    char eb[16];
    auto er = std::to_chars(eb, eb + sizeof eb, kk - 1);
    out.append(eb, er.ptr);
  }
}

// A text as the diagnostic form quotes it: in double quotes; the quote, the backslash, \n, \r, \t
// and NUL escaped ("a\"b\n", "\0"); other control characters and U+0080 to U+009F as \u{hex} with
// no leading zeros ("\u{1b}", "\u{85}"); everything else as it is.
void append_debug_quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case 0: out.append("\\0"); continue;
      default: break;
    }
    std::uint32_t cp = c;
    if (c < 0x20 || c == 0x7f) {
      // falls through to the \u{..} form
    } else if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      cp = (static_cast<unsigned char>(s[i + 1]) & 0x3f) | 0x80;  // U+0080..U+009F
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.append("\\u{");
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
      unsigned d = (cp >> shift) & 0xf;
      if (d || started || shift == 0) {
        out.push_back(hex[d]);
        started = true;
      }
    }
    out.push_back('}');
  }
  out.push_back('"');
}

}  // namespace

namespace detail {
void append_f64(std::string& out, double v) { append_float(out, v, 16, -5); }
void append_f32(std::string& out, float v) { append_float(out, v, 13, -6); }
void append_debug(std::string& out, std::string_view s) { append_debug_quoted(out, s); }
}  // namespace detail

namespace detail {
bool text_mode(const Node& n) { return n.has_position() && t_buffered == 0; }
}  // namespace detail

Error error_at(const Node& n, std::string text, Error::Anchor anchor, std::uint32_t offset) {
  Error e;
  e.text = std::move(text);
  if (detail::text_mode(n)) {
    e.anchor = anchor;
    e.offset = offset;
  }
  return e;
}

std::string Error::message() const {
  if (line <= 0) return text;
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Error::peer_message() const {
  std::string out;
  if (opaque)
    out = "invalid value";
  else if (quote_size > 0 && std::size_t{quote_at} + quote_size <= text.size())
    out = text.substr(0, quote_at) + text.substr(quote_at + quote_size);
  else
    out = text;
  if (line > 0) out += " at line " + std::to_string(line) + " column " + std::to_string(column);
  return out;
}

namespace {
// `text` with its quoted part marked: the part of `quoted` after its kind word (a leading space
// and the value), placed at `at` in `text`.
Error quoting(Error e, std::size_t at, std::size_t size) {
  e.quote_at = static_cast<std::uint32_t>(at);
  e.quote_size = static_cast<std::uint32_t>(size);
  return e;
}
// The kind word of a description ("string", "integer", ...): what stays in a peer's message.
std::size_t kind_word(std::string_view described) {
  const auto sp = described.find(' ');
  return sp == std::string_view::npos ? described.size() : sp;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
namespace detail {
namespace {
thread_local bool t_nesting_stop_taken = false;
}  // namespace
bool nesting_stop_taken() { return t_nesting_stop_taken; }
NestingStopWatch::NestingStopWatch() : saved_(t_nesting_stop_taken) { t_nesting_stop_taken = false; }
NestingStopWatch::~NestingStopWatch() { t_nesting_stop_taken = saved_; }
}  // namespace detail

Error Node::syntax_error() const {
  const std::size_t idx = kind_ == Kind::object ? 2 * size_ + (dangling_key() ? 1 : 0) : size_;
  const auto* fault = static_cast<const detail::Fault*>(u_.kids[idx].fault_data());
  if (fault->nesting_stop) detail::t_nesting_stop_taken = true;
  return fault->error();
}

Error Node::end_of_sequence_error() const {
  const Node& s = u_.kids[size_];
  if (static_cast<const detail::Fault*>(s.fault_data())->nesting_stop) detail::t_nesting_stop_taken = true;
  Error e;
  e.text = std::string(detail::code_text(static_cast<detail::Code>(s.flags())));
  e.anchor = Error::Anchor::offset;
  e.offset = s.begin();
  return e;
}

std::string describe(const Node& n) {
  std::string out;
  switch (n.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return n.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::uint64: return "integer `" + std::to_string(n.as_u64()) + "`";
    case Kind::int64: return "integer `" + std::to_string(n.as_i64()) + "`";
    case Kind::float64:
      out = "floating point `";
      if (std::isfinite(n.as_f64()))
        detail::append_f64(out, n.as_f64());
      else
        out += std::isnan(n.as_f64()) ? "NaN" : (n.as_f64() < 0 ? "-inf" : "inf");
      out += "`";
      return out;
    case Kind::string:
      // An error quotes the start of a caller's text, never the whole of it.
      out = "string ";
      append_debug_quoted(out, gax_base::excerpt(n.as_string()));
      return out;
    case Kind::array: return "sequence";
    case Kind::object: return "map";
    case Kind::fault: break;
  }
  return "value";
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "`";
    out += names[i];
    out += "`";
  }
  return out;
}

Error invalid_type(const Node& found, std::string_view expecting) {
  const bool container = found.is_array() || found.is_object();
  const std::string d = describe(found);
  constexpr std::string_view head = "invalid type: ";
  return quoting(error_at(found, std::string(head) + d + ", expected " + std::string(expecting), Error::Anchor::offset,
                          container ? found.begin() : found.end()),
                 head.size() + kind_word(d), d.size() - kind_word(d));
}

Error invalid_value(const Node& found, std::string_view expecting) {
  const std::string d = describe(found);
  constexpr std::string_view head = "invalid value: ";
  return quoting(error_at(found, std::string(head) + d + ", expected " + std::string(expecting), Error::Anchor::offset,
                          found.end()),
                 head.size() + kind_word(d), d.size() - kind_word(d));
}

Error invalid_length(const Node& at, std::size_t n, std::string_view expecting) {
  return error_at(at, "invalid length " + std::to_string(n) + ", expected " + std::string(expecting),
                  Error::Anchor::offset, at.end());
}

Error custom_error(const Node& at, std::string text) {
  Error e = error_at(at, std::move(text), Error::Anchor::offset, at.end());
  e.opaque = true;
  return e;
}

Error error_after(const Node& at, std::string text) {
  return error_at(at, std::move(text), Error::Anchor::offset, at.end());
}

Error error_after_key(const Node& key, std::string text) {
  return error_at(key, std::move(text), Error::Anchor::offset_ws, key.end());
}

Error unknown_variant(const Node& at, std::string_view variant, std::span<const std::string_view> names) {
  const std::string quoted = " `" + gax_base::excerpt(variant) + "`";
  std::string text = "unknown variant" + quoted + ", ";
  text += names.empty() ? "there are no variants" : "expected " + one_of(names);
  return quoting(error_at(at, std::move(text), Error::Anchor::offset, at.end()), 15, quoted.size());
}

static_assert(kEnterCheckedDepth == detail::kMaxDepth);
std::optional<Error> enter_deep(const Node& container) {
  // The depth first: it settles nearly every call without the thread's reading mode.
  if (container.depth() < detail::kMaxDepth || !detail::text_mode(container)) return std::nullopt;
  return error_at(container, "recursion limit exceeded", Error::Anchor::offset, container.begin() + 1);
}

Error placed_in(Error e, const Node& child) {
  if (e.anchor == Error::Anchor::deferred) {
    if (detail::text_mode(child)) {
      e.anchor = Error::Anchor::offset_ws;
      e.offset = child.end();
    } else if (t_buffered == 0) {
      e.anchor = Error::Anchor::none;
    }
  }
  return e;
}

bool reading_buffered() { return t_buffered > 0; }
BufferedScope::BufferedScope() { ++t_buffered; }
BufferedScope::~BufferedScope() { --t_buffered; }

// ---------------------------------------------------------------------------------------------
void Writer::f64(double v) {
  if (tree_) return tree_->push(Node::make_f64(v));
  sep();
  detail::append_f64(out_, v);
  comma_ = true;
}

void Writer::value(const Value& v) {
  if (tree_) return detail::write_generic(*tree_, v);
  detail::write_generic(*this, v);
}

std::string pretty(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&] {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < compact.size()) {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline();
        break;
      case ':': out += ": "; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {
// True when one of the eight bytes of `w` is a control character, '"', '\\' or past ASCII.
bool word_needs_look(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  // Exact as a whole: a byte past ASCII sets its own high bit; otherwise no subtraction borrows
  // across bytes unless one of them already matched.
  return ((w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs) !=
         0;
}

bool plain_byte(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }
}  // namespace

void Writer::write_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  // The usual text needs nothing: found out first, it is copied between its quotes in one step.
  const auto* plain_end = p;
  for (std::uint64_t w; e - plain_end >= 8; plain_end += 8) {
    std::memcpy(&w, plain_end, 8);
    if (word_needs_look(w)) break;
  }
  while (plain_end != e && plain_byte(*plain_end)) ++plain_end;
  // Not when the text lies in `out` itself, which making room may move.
  const auto addr = [](const char* c) { return reinterpret_cast<std::uintptr_t>(c); };
  const bool inside =
      !s.empty() && addr(s.data()) >= addr(out.data()) && addr(s.data()) < addr(out.data()) + out.capacity();
  if (plain_end == e && !inside) {
    const std::size_t at = out.size();
    const std::size_t total = at + s.size() + 2;
    // The size is ours, not the one handed to the callback: growing, this library version
    // hands over the new capacity instead.
    out.resize_and_overwrite(total, [&](char* buf, std::size_t) {
      buf[at] = '"';
      if (!s.empty()) std::memcpy(buf + at + 1, s.data(), s.size());
      buf[total - 1] = '"';
      return total;
    });
    return;
  }
  out.push_back('"');
  const auto* run = p;
  p = plain_end;
  const auto flush = [&](const unsigned char* upto) { out.append(reinterpret_cast<const char*>(run), upto - run); };
  // Where eight bytes at a time may be tried again: past the word that last needed a closer look.
  const unsigned char* words_from = p + 1;
  while (p != e) {
    // Eight bytes at a time while none needs a second look: no control character, no '"' or '\\',
    // nothing past ASCII. The word is flagged exactly when one of its bytes is any of those.
    while (p >= words_from && e - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (word_needs_look(w)) {
        words_from = p + 8;
        break;
      }
      p += 8;
    }
    if (p == e) break;
    const unsigned char c = *p;
    if (plain_byte(c)) {
      ++p;
      continue;
    }
    if (c >= 0x80) {
      // Text that is not UTF-8 would make the whole document unreadable: each malformed part is
      // written as U+FFFD, as a UTF-8 decoder that replaces errors reads it.
      std::size_t bad = 0;
      if (const std::size_t n = detail::utf8_sequence(p, e, bad)) {
        p += n;
        continue;
      }
      flush(p);
      out.append("\xEF\xBF\xBD");
      p += bad;
      run = p;
      continue;
    }
    flush(p);
    ++p;
    run = p;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xf]};
        out.append(u, 6);
      }
    }
  }
  flush(p);
  out.push_back('"');
}

std::size_t Writer::escaped_size(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* e = p + s.size();
  std::size_t size = 2;
  while (p != e) {
    // Eight plain bytes at a time, as write_escaped copies them.
    for (std::uint64_t w; e - p >= 8; p += 8, size += 8) {
      std::memcpy(&w, p, 8);
      if (word_needs_look(w)) break;
    }
    if (p == e) break;
    const unsigned char c = *p;
    if (plain_byte(c)) {
      ++p;
      ++size;
      continue;
    }
    if (c >= 0x80) {
      std::size_t bad = 0;
      if (const std::size_t n = detail::utf8_sequence(p, e, bad)) {
        p += n;
        size += n;
      } else {
        p += bad;
        size += 3;  // U+FFFD
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"':
      case '\\':
      case '\n':
      case '\r':
      case '\t':
      case '\b':
      case '\f': size += 2; break;
      default: size += 6;
    }
  }
  return size;
}

// ---------------------------------------------------------------------------------------------
namespace detail {

namespace {
// The first read, of the text up to the nesting limit only: most readers enter what they meet, so a
// container nested too deeply fails the read where it begins, whatever follows it. Its outcome is
// final unless the reader skipped the deep container; then the text must be read again past it.
// With `exact`, a text read in its exact form is handed to `on_exact` as well.
struct FirstRead {
  bool final;
  std::optional<Error> error;
};
FirstRead read_to_nesting_limit(std::string_view text, RootReader reader, void* ctx, const ExactFormScope* exact,
                                TreeUser on_exact, void* exact_ctx) {
  TextDocument doc(text, TextDocument::Nesting::stop);
  NestingStopWatch watch;
  const Node* root = doc.parse();
  if (root == nullptr) return {true, doc.finish(doc.fault()->error())};
  auto err = reader(*root, ctx);
  if (!doc.stopped_at_nesting_limit()) {
    if (err) return {true, doc.finish(std::move(*err))};
    if (doc.fault()) return {true, doc.finish(doc.fault()->error())};  // a reader that ignored a broken container
    if (doc.trailing()) return {true, doc.finish(doc.trailing()->error())};
    if (exact && !exact->form_changed()) on_exact(*root, exact_ctx);
    return {true, std::nullopt};
  }
  if (err && !nesting_stop_taken()) return {true, doc.finish(std::move(*err))};
  return {false, std::nullopt};
}
}  // namespace

std::optional<Error> read_text(std::string_view text, RootReader reader, void* ctx) {
  ModeReset mode;
  if (auto first = read_to_nesting_limit(text, reader, ctx, nullptr, nullptr, nullptr); first.final)
    return std::move(first.error);
  // The reader skipped the deep container (an ignored member): read again past it, its content
  // checked but not kept.
  TextDocument doc(text, TextDocument::Nesting::skip);
  const Node* root = doc.parse();
  if (root == nullptr) return doc.finish(doc.fault()->error());
  if (auto err = reader(*root, ctx)) return doc.finish(std::move(*err));
  if (doc.fault()) return doc.finish(doc.fault()->error());
  if (doc.trailing()) return doc.finish(doc.trailing()->error());
  return std::nullopt;
}

namespace {
thread_local bool t_form_changed = false;
}  // namespace

void note_form_changed() { t_form_changed = true; }
ExactFormScope::ExactFormScope() : saved_(t_form_changed) { t_form_changed = false; }
ExactFormScope::~ExactFormScope() { t_form_changed = saved_ || t_form_changed; }
bool ExactFormScope::form_changed() const { return t_form_changed; }

std::optional<Error> read_text_exact(std::string_view text, RootReader reader, void* ctx, TreeUser on_exact,
                                     void* exact_ctx) {
  {
    ModeReset mode;
    ExactFormScope exact;
    if (auto first = read_to_nesting_limit(text, reader, ctx, &exact, on_exact, exact_ctx); first.final)
      return std::move(first.error);
  }
  // A deep container was skipped (an ignored member, which changes the form anyway): the plain read.
  return read_text(text, reader, ctx);
}

std::optional<Error> read_value(const Value& value, RootReader reader, void* ctx) {
  ModeReset mode;
  ValueDocument doc;
  const Node& root = doc.build(value);
  if (auto err = reader(root, ctx)) {
    err->anchor = Error::Anchor::none;
    err->line = err->column = 0;
    return err;
  }
  return std::nullopt;
}

}  // namespace detail
}  // namespace gax_json
