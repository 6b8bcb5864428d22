// Text analyses without a model: Unicode word segmentation, a small language identifier (scripts
// and common words) and a capitalised-word entity heuristic. Pure functions of their input.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gax_nlp {

struct NlpError {
  enum class Kind { unsupported, invalid_input, no_result };
  Kind kind = Kind::invalid_input;
  std::string detail;
  std::string message() const;
};

struct NamedEntity {
  std::string text;
  std::string kind = "entity";
  std::pair<std::size_t, std::size_t> byte_range;  // [start, end) in the UTF-8 input
};

// The word segments (UAX #29) holding a letter or digit, as written.
std::vector<std::string> tokenize_words(std::string_view text);
// A language code (two letters where the table has one, else three), or none; "empty text" for
// a blank text.
std::expected<std::optional<std::string>, NlpError> identify_language(std::string_view text);
std::vector<NamedEntity> extract_named_entities(std::string_view text);

}  // namespace gax_nlp
