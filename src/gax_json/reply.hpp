// Lenient reads of a value at a path in outside replies (a web service's JSON, a browser's
// protocol messages): every step answers "not there" for anything other than what it expects (a
// missing member, a value of another type, a number out of range), never an error. The strict
// reading of this system's own records is record.hpp's.
#pragma once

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

// The text from the value of the member `key` of the object the text opens with to the end of the
// text, found by scanning it, so that text that does not parse can still say whom it answers and
// what it is: the last such member at the top level (its key as written, without escapes), or none.
std::optional<std::string_view> top_level_member(std::string_view text, std::string_view key);
// The same member's value when it is an integer.
std::optional<std::int64_t> top_level_integer(std::string_view text, std::string_view key);

}  // namespace gax_json
