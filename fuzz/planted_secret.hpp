// A secret planted inside a JSON string field around the fuzzer's own bytes, for the harnesses that
// check that no secret of the call reaches a failed reply's text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "gax_base/unicode.hpp"
#include "gax_json/json.hpp"

namespace fuzz {

// The bytes as the inside of a JSON string (the writer's escaping without its quotes), so that a
// secret spliced between two escaped pieces stands in the decoded text whole.
inline std::string escaped(std::string_view bytes) {
  std::string quoted;
  gax_json::Writer::write_escaped(quoted, bytes);
  return quoted.substr(1, quoted.size() - 2);
}

// `secret` spliced into the input's first 256 bytes at a place its first byte chooses: of a piece
// only, as the fields are cleared whole before they are cut, and the sanitizers make that slow on
// long ones.
struct Planted {
  std::string_view before;  // the input's bytes before the secret, as they are
  std::string field;        // the inside of a JSON string: before, the secret, after
};

inline Planted plant(std::string_view input, std::string_view secret) {
  const std::string_view piece = input.substr(0, 256);
  const std::size_t at = piece.empty() ? 0 : static_cast<unsigned char>(piece[0]) % (piece.size() + 1);
  return {piece.substr(0, at), escaped(piece.substr(0, at)) + std::string(secret) + escaped(piece.substr(at))};
}

// The characters of a valid UTF-8 text.
inline std::size_t chars(std::string_view text) { return gax_base::decode_utf8(text).size(); }

}  // namespace fuzz
