// Lenient reads of a value at a path in outside replies (a web service's JSON, a browser's
// protocol messages): every step answers "not there" for anything other than what it expects (a
// missing member, a value of another type, a number out of range), never an error. The strict
// reading of this system's own records is record.hpp's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "gax_json/json.hpp"
#include "gax_json/value.hpp"

namespace gax_json {

// The member `key` of an object; null when `v` is not an object or has no such member.
const Value* member(const Value& v, std::string_view key);
// The value reached through the members `keys` in turn; null when a step is not there.
const Value* at_path(const Value& v, std::initializer_list<std::string_view> keys);
// The same from a value that may itself be missing (null): a chain of reads stays "not there".
const Value* member(const Value* v, std::string_view key);
const Value* at_path(const Value* v, std::initializer_list<std::string_view> keys);
// The first element of an array; null when `v` is missing, not an array or an empty one.
const Value* first_element(const Value* v);

// A string; none for null or any other type.
std::optional<std::string> string_at(const Value* v);
// The string at the path; none when it is not there or not a string.
std::optional<std::string> string_at(const Value& v, std::initializer_list<std::string_view> keys);
// A string as a view into the value (valid while the value is); none for null or any other type.
std::optional<std::string_view> string_view_at(const Value* v);
// An integer that is not negative; none for a negative one, a fraction or any other type.
std::optional<std::uint64_t> whole_at(const Value* v);
// As whole_at, held in 32 bits: a larger count is UINT32_MAX.
std::optional<std::uint32_t> count_at(const Value* v);
// Any number, as a double.
std::optional<double> number_at(const Value* v);

// The text of one JSON document from a peer that does not always keep to the standard, mended so
// that the strict reader takes it: text that is not UTF-8 has U+FFFD in place of each malformed
// part, and a \u escape of a lone surrogate (one half of a pair without the other) is written as
// \ufffd. None when the text needs no mending (whether or not it is JSON), found without a copy.
// A text the strict reader takes never needs it, so reading the mended text where there is one
// is the same as reading the text and mending only what it refuses.
std::optional<std::string> mend_peer_text(std::string_view text);

// gax_json::parse's reading of a document from such a peer (members sorted by key, a repeated key
// keeping its last value), from its mended text (mend_peer_text) when the text as written does not
// read; the error is the one of the text read last.
std::expected<Value, Error> parse_peer(std::string_view text);

// The record of type T in a document from such a peer: from_str's reading, of its mended text when
// the text as written does not read; the error is the one of the text read last.
template <class T>
std::expected<T, Error> from_peer_str(std::string_view text) {
  auto r = from_str<T>(text);
  if (r) return r;
  if (auto mended = mend_peer_text(text)) return from_str<T>(*mended);
  return r;
}

// One JSON document from such a peer, read from its mended text (mend_peer_text). Anything else
// malformed is an error (the parser's text). Well-formed text reads exactly as the strict parser
// reads it.
std::expected<Value, std::string> parse_lenient(std::string_view text);

// What text that need not parse says for certain of a few members of the object it opens with
// (a message that cannot be read, or one too large to keep, still naming whom it answers). The scan
// keeps track of strings, their escapes, nesting and the JSON grammar up to the first place where
// the text stops being JSON (the break); past it, strings and nesting only.
//
// What may have gone wrong. The writer meant one JSON object and names its members itself, but it
// may have put text from elsewhere into a string without escaping that text's quotes (raw quotes),
// and the text may be cut short. So quotes are paired in turn (the text as read), and other
// readings pair them otherwise: a string that may hold raw quotes runs on past the quote that
// closes it as read, to a later one or, in a text cut short, past the end. Any string may hold
// them but two kinds, which the writer writes itself: a top-level key that the grammar read, and
// the value of the constant member (`constant`: a top-level key whose value the writer always
// writes as the one string given, as JSON-RPC's "jsonrpc":"2.0") that the grammar read as that
// string exactly, its key standing before every string that may hold raw quotes.
//
// When the readings count. A text in which nothing is in question is taken as read. It is in
// question once
// - a quote is in doubt: at a break at a quote or right after a string; past the break, at a string
//   that does not open after '{', '[', ',' or ':', or does not close before ':', ',', '}' or ']'
//   (white space allowed either way); and at a string the text leaves open;
// - or the text stops being JSON (a break: a token out of place, a number or literal JSON does
//   not write) after a string that may hold raw quotes opened: what broke may be text inside it;
// - or the text ends before its top-level object closes (cut short, between tokens or inside one);
// - or a key of a name looked for comes again after a string that may hold raw quotes opened: the
//   writer names each member once, so one of them is text inside that string. When the first
//   stands before every such string, it is the member, and counts.
//
// What counts. A member counts once only when exactly one key of its name stands at the top level
// as read and no reading can put it inside a string or add another. A key stands early when it
// stands before every string that may hold raw quotes (the text's first key, for one, or one after
// nothing but top-level keys, scalars and the constant); every reading holds an early key as read.
// - Two early keys of the name make the member unsure (the writer wrote both); so does an early
//   top-level key written with escapes, for every member (it may be any name).
// - Beside an early first key of the name, any later one is text inside a string (see above): the
//   first counts.
// - Otherwise, from the first quote in doubt on, a key of the name at the top level or above makes
//   the member unsure; so, once there is one, does every key of the name read past the break before
//   it; and so does a later key written with escapes, for every member.
// - Once the text is in question, a member whose key is not early may be text inside a string: it
//   is held (one key of the name as read, never certain, and never an integer()). Then may_hide()
//   says whether a member seen none may still be there, inside what reads as a string.
// Fed in pieces or whole, the answer is the same; memory stays bounded whatever the text.
class TopLevelScan {
 public:
  static constexpr std::size_t kMaxKeys = 4;
  static constexpr std::size_t kMaxKey = 15;  // bytes of a key looked for
  // The constant member: a key and its one string value, each at most kMaxKey bytes and written
  // without escapes; none when the key is empty.
  struct Constant {
    std::string_view key, value;
  };
  // `keys`: at most kMaxKeys, each at most kMaxKey bytes and written without escapes. The views
  // (keys and constant) must outlive the scan. With a constant, construct with parentheses:
  // TopLevelScan({"id"}, {"jsonrpc", "2.0"}), as braces around both would take it for a key.
  explicit TopLevelScan(std::initializer_list<std::string_view> keys, Constant constant = {});

  void feed(std::string_view piece);

  struct Member {
    // held: once as read, but a string opened before its key may hold it (see above).
    enum class Seen : std::uint8_t { none, once, held, unsure };
    enum class Kind : std::uint8_t { string, object, array, scalar };  // scalar: a number or literal
    Seen seen = Seen::none;
    // Of the one value when seen once or held:
    Kind kind = Kind::scalar;
    bool ended = false;  // followed by ',' or '}' (white space allowed)
    bool cut = false;    // a scalar longer than `scalar` holds
    std::string scalar;  // a scalar's text, at most 24 bytes
  };
  // The member `keys[i]` as seen in what was fed so far.
  Member member(std::size_t i) const;
  // Its value when it certainly is a whole integer: seen once, written as JSON writes an integer
  // (no fraction or exponent), in range, and followed by ',' or '}'.
  std::optional<std::int64_t> integer(std::size_t i) const;
  // Whether a reading may hold a top-level member that the text as read does not (a key inside
  // what reads as a string): the text is in question and a string that may hold raw quotes opened.
  // When false, a member seen none is absent in every reading.
  bool may_hide() const;

 private:
  struct Found {
    std::uint8_t count = 0;  // keys of the name seen (2 stands for more)
    bool unsure = false;
    bool loose = false;  // a key of the name was counted past the break
    bool late = false;   // a key of the name was counted after a string that may hold a raw quote opened
    Member::Kind kind = Member::Kind::scalar;
    bool ended = false;
    bool cut = false;
    std::string scalar;
    void add(char c);  // to `scalar`, or `cut` once it is as long as is kept
  };
  // Whether a scalar is one JSON writes (a number or true, false, null), character by character.
  struct Scalar {
    enum class State : std::uint8_t {
      start,
      sign,
      zero,
      whole,
      point,
      fraction,
      exp,
      exp_sign,
      exp_digits,
      literal,
      bad
    };
    State state = State::start;
    std::uint8_t literal = 0;  // true, false, null
    std::uint8_t length = 0;   // of the literal so far
    void step(char c);
    bool whole() const;
  };
  void step(char c);
  void open_string(bool key, bool constant = false);
  void grammar(char c);
  void loose(char c);
  void broke(bool quote_in_doubt);
  bool shadowed(const Found& f);
  bool count_key(Found& f);  // false when the key is shadowed
  bool unsure(const Found& f) const;
  bool held(const Found& f) const;
  bool in_question() const;
  void key_done();
  void value_begins(Member::Kind kind);

  Constant constant_;
  std::array<std::string_view, kMaxKeys> keys_{};
  std::size_t n_keys_ = 0;
  std::array<Found, kMaxKeys> found_{};
  // The grammar part.
  enum class Want : std::uint8_t { start, key_or_end, key, colon, value, value_or_end, after_value, done };
  Want want_ = Want::start;
  std::string nest_;  // '{' or '[' per open container, while the grammar holds (bounded)
  bool loose_ = false;
  bool doubt_ = false;         // a quote may have been misread, from the first one in doubt on
  bool after_string_ = false;  // the token just before was a string
  // A string that may hold a raw quote (any but a top-level key the grammar read, or the constant)
  // has been opened.
  bool may_hold_ = false;
  bool broke_late_ = false;     // the break came after such a string opened
  bool repeated_ = false;       // a key of a name looked for came again after such a string opened
  bool constant_next_ = false;  // the value next is the constant member's
  bool in_constant_ = false;    // the string being read is the constant member's value
  // A string (key or value) being read.
  bool in_string_ = false;
  bool escape_ = false;
  bool string_escaped_ = false;
  bool string_is_key_ = false;
  std::string key_;  // the key's bytes while at most kMaxKey
  bool key_long_ = false;
  // A scalar being read.
  bool in_scalar_ = false;
  Scalar scalar_;
  // The member whose value comes next (index into keys_), or npos.
  std::size_t current_ = static_cast<std::size_t>(-1);
  // The member whose value was the last one read, until the next token says whether it ended.
  std::size_t last_value_ = static_cast<std::size_t>(-1);
  // The loose part: depth as counted past the break, and what follows a key of interest there.
  std::size_t depth_ = 0;
  char prev_ = '\0';  // the last character outside strings past the break, not white space; '"' after a string
  enum class Loose : std::uint8_t { plain, after_key, before_value, scalar, after_scalar };
  Loose loose_want_ = Loose::plain;
};

// A top-level member's value when the text certainly holds it as a whole integer (TopLevelScan).
std::optional<std::int64_t> top_level_integer(std::string_view text, std::string_view key);

}  // namespace gax_json
