// Lexical analysis of memory text: content types, tokenisers, stemming, synonyms and term weights.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/unicode.hpp"

namespace gax_memory {

// Content-type codes stored in MemNode::content_type.
namespace content_type {
inline constexpr std::uint8_t kRust = 0;
inline constexpr std::uint8_t kPython = 1;
inline constexpr std::uint8_t kJavaScript = 2;
inline constexpr std::uint8_t kTypeScript = 3;
inline constexpr std::uint8_t kGo = 4;
inline constexpr std::uint8_t kJava = 5;
inline constexpr std::uint8_t kCpp = 6;
inline constexpr std::uint8_t kShell = 7;
inline constexpr std::uint8_t kSql = 8;
inline constexpr std::uint8_t kGenericCode = 9;
inline constexpr std::uint8_t kProse = 10;
inline constexpr std::uint8_t kStructured = 12;
}  // namespace content_type

using TermSet = std::set<std::string>;

std::uint8_t detect_content_type(std::string_view text);

// Prose tokens: split at white space and , - . / : _, lower-cased.
TermSet tokenize(std::string_view text);
// Code pieces in order: split at white space and the code punctuation.
std::vector<std::string> tokenize_code(std::string_view text);
// Code types (0..9) get camel-case words without stop words and keywords; others tokenize().
TermSet tokenize_for_content(std::string_view text, std::uint8_t code);

std::string stem(std::string_view word);
TermSet synonym_expand(std::string_view word);

// max(ln(n / (df + 1)), 0.1) in single precision; n is raised to 1.
float term_weight(std::size_t df, std::size_t n);

// The memory engine reads characters the way the rest of the system does.
using gax_base::append_utf8;
using gax_base::decode_utf8;
using gax_base::is_alphabetic;
using gax_base::is_alphanumeric;
using gax_base::is_lowercase;
using gax_base::is_uppercase;
using gax_base::is_white_space;
using gax_base::split_white_space;
using gax_base::to_lower;
using gax_base::to_upper;
using gax_base::trim_white_space;

// Removes leading and trailing characters that are neither alphabetic nor numeric.
std::string_view trim_non_alphanumeric(std::string_view text);

}  // namespace gax_memory
