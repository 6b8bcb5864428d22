// The parameter lists of the module's Python entries, written once per entry
// as text ("proposal_json: str, tool_names: list[str], tool_fn: object") and
// parsed at import. No Python here, so the parsing is testable on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace gax_runtime::binding {

// How a Python argument is converted before the handler sees it.
enum class Kind : std::uint8_t {
  text,       // str                       -> std::string (UTF-8 copy)
  json,       // json: a str holding JSON  -> std::string (parsed by the handler)
  u32,        // int / __index__ in [0, 2^32)
  u64,        // int / __index__ in [0, 2^64)
  f64,        // float, int or anything with __float__ / __index__
  boolean,    // bool only (and numpy's bool scalar)
  text_list,  // a sequence of str that is not itself a str
  object,     // any Python object, borrowed for the call
  instance,   // an instance of a class of this module (the annotation names it)
};

enum class Default : std::uint8_t { required, none, true_, false_, integer };

struct Param {
  std::string name;
  Kind kind = Kind::text;
  Default def = Default::required;
  std::string class_name;             // Kind::instance only
  std::uint64_t integer_default = 0;  // Default::integer only

  bool optional() const { return def != Default::required; }
};

struct Signature {
  std::vector<Param> params;
  std::size_t required = 0;  // the leading parameters without a default
  // Parameters from this index on are keyword-only (a "*" in the list).
  std::size_t keyword_only = static_cast<std::size_t>(-1);

  std::size_t max_positional() const { return keyword_only < params.size() ? keyword_only : params.size(); }

  // "(a, b=None)" for functions; with `self_marker` "($self, a, b=None)".
  std::string text_signature(bool self_marker) const;
};

// Parses "name: type[ | None][ = default], ...". Types: str, json, u32, u64,
// f64, bool, list[str], object, and a class name of this module. "| None"
// makes the parameter optional with the default None; bool parameters may
// default to True or False, integer ones to a decimal number (None then refused). A bare
// "*" makes the optional parameters after it keyword-only. Required parameters come first.
std::expected<Signature, std::string> parse_signature(std::string_view text);

// CPython's way of listing missing names: 'a', 'a' and 'b', 'a', 'b', and 'c'.
std::string quoted_name_list(const std::vector<std::string>& names);

}  // namespace gax_runtime::binding
