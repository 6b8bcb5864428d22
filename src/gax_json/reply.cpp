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

namespace {
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool scalar_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' || c == '.';
}
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr std::size_t kMaxScalar = 24;
// Nesting followed by the grammar; deeper text is read as past a break.
constexpr std::size_t kMaxNest = 512;
}  // namespace

TopLevelScan::TopLevelScan(std::initializer_list<std::string_view> keys, Constant constant)
    : constant_{constant.key.substr(0, kMaxKey), constant.value.substr(0, kMaxKey)} {
  for (const std::string_view k : keys) {
    if (n_keys_ == kMaxKeys) break;
    keys_[n_keys_++] = k.substr(0, kMaxKey);
  }
}

void TopLevelScan::Scalar::step(char c) {
  using S = State;
  const bool digit = c >= '0' && c <= '9';
  if (digit && (state == S::whole || state == S::fraction || state == S::exp_digits)) return;  // the most of it
  if (state == S::literal) {
    // The literal the first letter chose, as far as it goes.
    static constexpr std::string_view kLiterals[] = {"true", "false", "null"};
    if (length < 5 && literal < 3 && length < kLiterals[literal].size() && kLiterals[literal][length] == c) {
      ++length;
      return;
    }
    state = S::bad;
    return;
  }
  switch (state) {
    case S::start:
      if (c == 't' || c == 'f' || c == 'n') {
        state = S::literal;
        literal = c == 't' ? 0 : c == 'f' ? 1 : 2;
        length = 1;
        return;
      }
      state = c == '-' ? S::sign : c == '0' ? S::zero : digit ? S::whole : S::bad;
      return;
    case S::sign: state = c == '0' ? S::zero : digit ? S::whole : S::bad; return;
    case S::zero:
    case S::whole:
      if (digit && state == S::whole) return;
      state = c == '.' ? S::point : (c == 'e' || c == 'E') ? S::exp : S::bad;
      return;
    case S::point: state = digit ? S::fraction : S::bad; return;
    case S::fraction:
      if (digit) return;
      state = (c == 'e' || c == 'E') ? S::exp : S::bad;
      return;
    case S::exp: state = (c == '+' || c == '-') ? S::exp_sign : digit ? S::exp_digits : S::bad; return;
    case S::exp_sign: state = digit ? S::exp_digits : S::bad; return;
    case S::exp_digits: state = digit ? S::exp_digits : S::bad; return;
    case S::literal:
    case S::bad: state = S::bad; return;
  }
}

bool TopLevelScan::Scalar::whole() const {
  using S = State;
  if (state == S::literal) return length == (literal == 1 ? 5 : 4);
  return state == S::zero || state == S::whole || state == S::fraction || state == S::exp_digits;
}

void TopLevelScan::Found::add(char c) {
  if (scalar.size() < kMaxScalar)
    scalar += c;
  else
    cut = true;
}

void TopLevelScan::open_string(bool key, bool constant) {
  // A top-level key that the grammar reads holds no raw quote: keys are the writer's names, while
  // text from elsewhere (which may hold one) comes as values and in what they nest. Nor does the
  // writer's constant, once it closes as that constant (judged at its end).
  if ((!key || loose_ || nest_.size() != 1) && !constant) may_hold_ = true;
  in_constant_ = constant;
  in_string_ = true;
  escape_ = false;
  string_escaped_ = false;
  string_is_key_ = key;
  key_.clear();
  key_long_ = false;
}

void TopLevelScan::feed(std::string_view piece) {
  for (const char c : piece) step(c);
}

void TopLevelScan::step(char c) {
  if (in_string_) {
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
      string_escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
      if (loose_) {
        prev_ = '"';
        loose_want_ = Loose::after_key;
        if (depth_ > 1 || (!string_escaped_ && (key_long_ || std::find(keys_.begin(), keys_.begin() + n_keys_, key_) ==
                                                                 keys_.begin() + n_keys_)))
          loose_want_ = Loose::plain;
      } else if (string_is_key_) {
        key_done();
      } else {
        // Anything but the constant itself may be a string that held a raw quote.
        if (in_constant_ && (string_escaped_ || key_long_ || key_ != constant_.value)) may_hold_ = true;
        in_constant_ = false;
        after_string_ = true;
        want_ = Want::after_value;
      }
      return;
    }
    if (key_.size() < kMaxKey)
      key_ += c;
    else
      key_long_ = true;
    return;
  }
  if (loose_)
    loose(c);
  else
    grammar(c);
}

void TopLevelScan::key_done() {
  after_string_ = true;
  want_ = Want::colon;
  if (nest_.size() != 1) return;
  // The constant's key, read before any string that may hold a raw quote: it is the writer's member.
  constant_next_ = !may_hold_ && !string_escaped_ && !key_long_ && !constant_.key.empty() && key_ == constant_.key;
  if (string_escaped_) {
    // Any of the names could be written so.
    for (std::size_t i = 0; i < n_keys_; ++i)
      if (!shadowed(found_[i])) found_[i].unsure = true;
    return;
  }
  if (key_long_) return;
  for (std::size_t i = 0; i < n_keys_; ++i)
    if (keys_[i] == key_) {
      if (count_key(found_[i])) current_ = i;
      return;
    }
}

bool TopLevelScan::shadowed(const Found& f) {
  // The writer names each member once: a later key of the name that may be text inside a string,
  // beside a first that no string can hold, is that text, and shows that quotes went astray.
  if (f.count != 1 || f.late || !may_hold_) return false;
  repeated_ = true;
  return true;
}

bool TopLevelScan::count_key(Found& f) {
  if (shadowed(f)) return false;
  // A second key of the name after such a string: one of the two is text inside it.
  if (f.count != 0 && may_hold_) repeated_ = true;
  if (f.count < 2) ++f.count;
  if (loose_) f.loose = true;
  if (may_hold_) f.late = true;
  return true;
}

void TopLevelScan::value_begins(Member::Kind kind) {
  if (nest_.size() != 1 || current_ == kNone) return;
  Found& f = found_[current_];
  f.kind = kind;
  f.scalar.clear();
  f.ended = false;
  last_value_ = current_;
  current_ = kNone;
}

void TopLevelScan::broke(bool quote_in_doubt) {
  loose_ = true;
  if (quote_in_doubt) doubt_ = true;
  // Past a string that may hold raw quotes, what stops being JSON may be text inside it.
  if (may_hold_) broke_late_ = true;
  prev_ = '\0';
  depth_ = nest_.size();
  nest_.clear();
  nest_.shrink_to_fit();
  in_scalar_ = false;
  loose_want_ = Loose::plain;
}

void TopLevelScan::grammar(char c) {
  if (in_scalar_) {
    if (scalar_char(c)) {
      scalar_.step(c);
      if (last_value_ != kNone && nest_.size() == 1) found_[last_value_].add(c);
      return;
    }
    in_scalar_ = false;
    want_ = Want::after_value;
    if (!scalar_.whole()) {
      // Not a number or literal JSON writes: the text stops being JSON where it ends.
      current_ = kNone;
      last_value_ = kNone;
      broke(c == '"');
      return loose(c);
    }
  }
  if (json_space(c)) return;
  const bool was_string = after_string_;
  after_string_ = false;
  // False where the text stops being JSON.
  auto open = [&](char kind) {
    if (nest_.size() >= kMaxNest) return false;
    nest_ += kind;
    want_ = kind == '{' ? Want::key_or_end : Want::value_or_end;
    return true;
  };
  auto close = [&](char kind) {
    if (nest_.empty() || nest_.back() != (kind == '}' ? '{' : '[')) return false;
    if (nest_.size() == 1 && last_value_ != kNone) {
      found_[last_value_].ended = true;
      last_value_ = kNone;
    }
    nest_.pop_back();
    want_ = nest_.empty() ? Want::done : Want::after_value;
    return true;
  };
  switch (want_) {
    case Want::start:
      if (c == '{' && open('{')) return;
      // Not an object: nothing in it is a top-level member, and nothing it holds is sure.
      broke(true);
      return loose(c);
    case Want::key_or_end:
      if (c == '}' && close('}')) return;
      [[fallthrough]];
    case Want::key:
      if (c == '"') return open_string(true);
      break;
    case Want::colon:
      if (c == ':') {
        want_ = Want::value;
        return;
      }
      break;
    case Want::value_or_end:
      if (c == ']' && close(']')) return;
      [[fallthrough]];
    case Want::value: {
      const bool constant = constant_next_ && nest_.size() == 1;
      constant_next_ = false;
      if (c == '"') {
        value_begins(Member::Kind::string);
        return open_string(false, constant);
      }
      if (c == '{' || c == '[') {
        value_begins(c == '{' ? Member::Kind::object : Member::Kind::array);
        if (open(c)) return;
        break;
      }
      if (scalar_char(c)) {
        value_begins(Member::Kind::scalar);
        in_scalar_ = true;
        scalar_ = Scalar{};
        return grammar(c);
      }
    } break;
    case Want::after_value:
      if (c == ',') {
        if (nest_.size() == 1 && last_value_ != kNone) {
          found_[last_value_].ended = true;
          last_value_ = kNone;
        }
        want_ = nest_.back() == '{' ? Want::key : Want::value;
        return;
      }
      if ((c == '}' || c == ']') && close(c)) return;
      break;
    case Want::done: break;
  }
  // The text stops being JSON here. A quote here, or a string just before, may be one that was
  // meant to be inside a string: what follows may be read inside out, and what came before may
  // have been inside a string that held it.
  current_ = kNone;
  last_value_ = kNone;
  broke(c == '"' || was_string);
  loose(c);
}

void TopLevelScan::loose(char c) {
  if (!doubt_ && !json_space(c)) {
    // A string that does not stand where JSON puts strings: the quotes are not paired as read.
    if (prev_ == '"') {
      if (c != ':' && c != ',' && c != '}' && c != ']') doubt_ = true;
    } else if (c == '"' && prev_ != '{' && prev_ != '[' && prev_ != ',' && prev_ != ':') {
      doubt_ = true;
    }
    prev_ = c;
  }
  switch (loose_want_) {
    case Loose::after_key:
      if (json_space(c)) return;
      loose_want_ = Loose::plain;
      if (c != ':') break;
      for (std::size_t i = 0; i < n_keys_; ++i) {
        if (!string_escaped_ && keys_[i] != key_) continue;
        Found& f = found_[i];
        if (doubt_ || string_escaped_) {
          if (!shadowed(f)) f.unsure = true;
          continue;
        }
        if (count_key(f) && f.count == 1) {
          current_ = i;
          loose_want_ = Loose::before_value;
        }
      }
      return;
    case Loose::before_value:
      if (json_space(c)) return;
      loose_want_ = Loose::plain;
      {
        Found& f = found_[current_];
        f.scalar.clear();
        f.ended = false;
        f.kind = c == '"'   ? Member::Kind::string
                 : c == '{' ? Member::Kind::object
                 : c == '[' ? Member::Kind::array
                            : Member::Kind::scalar;
        if (scalar_char(c)) {
          f.scalar += c;
          loose_want_ = Loose::scalar;
          return;
        }
      }
      break;
    case Loose::scalar:
      if (scalar_char(c)) {
        found_[current_].add(c);
        return;
      }
      loose_want_ = Loose::after_scalar;
      [[fallthrough]];
    case Loose::after_scalar:
      if (json_space(c)) return;
      loose_want_ = Loose::plain;
      if (c == ',' || c == '}') found_[current_].ended = true;
      break;
    case Loose::plain: break;
  }
  if (c == '"') {
    open_string(false);
  } else if (c == '{' || c == '[') {
    ++depth_;
  } else if ((c == '}' || c == ']') && depth_ > 0) {
    --depth_;
  }
}

// A string the text leaves open may have been opened by the quote that ends one begun earlier: it
// puts quotes in doubt as the first quote in doubt does.
bool TopLevelScan::unsure(const Found& f) const {
  return f.unsure || f.count > 1 || (f.loose && (doubt_ || in_string_));
}

bool TopLevelScan::in_question() const {
  return doubt_ || broke_late_ || repeated_ || in_string_ || (!loose_ && want_ != Want::done);
}

bool TopLevelScan::held(const Found& f) const { return f.late && in_question(); }

bool TopLevelScan::may_hide() const { return may_hold_ && in_question(); }

TopLevelScan::Member TopLevelScan::member(std::size_t i) const {
  Member m;
  if (i >= n_keys_) return m;
  const Found& f = found_[i];
  m.seen = unsure(f)      ? Member::Seen::unsure
           : f.count != 1 ? Member::Seen::none
           : held(f)      ? Member::Seen::held
                          : Member::Seen::once;
  if (m.seen != Member::Seen::once && m.seen != Member::Seen::held) return m;
  m.kind = f.kind;
  m.ended = f.ended;
  m.cut = f.cut;
  m.scalar = f.scalar;
  return m;
}

std::optional<std::int64_t> TopLevelScan::integer(std::size_t i) const {
  if (i >= n_keys_) return std::nullopt;
  const Found& f = found_[i];
  if (unsure(f) || held(f) || f.count != 1 || f.kind != Member::Kind::scalar || !f.ended || f.cut) return std::nullopt;
  const std::string_view t = f.scalar;
  const std::size_t digits = t.starts_with('-') ? 1 : 0;
  if (t.size() == digits || (t[digits] == '0' && t.size() > digits + 1)) return std::nullopt;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

std::optional<std::int64_t> top_level_integer(std::string_view text, std::string_view key) {
  TopLevelScan scan{key};
  scan.feed(text);
  return scan.integer(0);
}

}  // namespace gax_json
