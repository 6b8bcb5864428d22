// UTF-8 decoding and validation, the White_Space property, and the few ICU-backed character
// operations the system needs (full lower-casing, alphabetic and numeric classes). Every
// component that looks at characters goes through here, so they all agree on what a space,
// a letter or a valid sequence is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace gax_base {

// ---- UTF-8 -------------------------------------------------------------------------------------

// Length of the well-formed UTF-8 sequence at bytes[i] (1 to 4), or, when the bytes there are
// ill-formed, the length of their maximal invalid subpart negated (-1 to -3). Overlong forms,
// surrogates and values above U+10FFFF are ill-formed.
int utf8_sequence_length(std::string_view bytes, std::size_t i);

// Decodes the character at `pos` and moves `pos` past it. An ill-formed sequence yields U+FFFD,
// sets `valid` to false and moves past its maximal invalid subpart.
char32_t next_code_point(std::string_view text, std::size_t& pos, bool& valid);
char32_t next_code_point(std::string_view text, std::size_t& pos);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text with every maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Every character of the text; ill-formed sequences decode as U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);

// Appends one character as UTF-8; a surrogate or a value above U+10FFFF appends U+FFFD.
void append_utf8(std::string& out, char32_t c);

// The largest k <= pos such that text[0, k) ends on a character boundary (text is valid UTF-8).
std::size_t floor_char_boundary(std::string_view text, std::size_t pos);

// The bytes of the first `chars` characters of the text (all of it when it has no more); each
// ill-formed byte counts as one character.
std::size_t chars_prefix_size(std::string_view text, std::size_t chars);

// ---- Quoting -----------------------------------------------------------------------------------

// How much of an outside text an error message quotes.
inline constexpr std::size_t kExcerptBytes = 256;

// The excerpt of an outside text (a caller's argument, a file's or a server's bytes) that an error
// message quotes: at most `max_bytes` bytes of it, cut back to a character boundary, as UTF-8 (an
// ill-formed sequence becomes U+FFFD), with "…" after when something was cut. A 100 MB argument
// then costs its error a few hundred bytes.
std::string excerpt(std::string_view text, std::size_t max_bytes = kExcerptBytes);

// The text in double quotes as a debug form shows it in messages: `"` and `\` escaped, \n \r \t
// and \0 by their short escapes, other ASCII controls and DEL as \u{hex}; every other byte, UTF-8
// or not, as it is.
std::string debug_quoted(std::string_view text);

// ---- White space -------------------------------------------------------------------------------

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// The text without leading and trailing White_Space characters. Ill-formed bytes count as
// non-space, so the result always starts and ends on a character or an ill-formed byte.
std::string_view trim_white_space(std::string_view text);

// The text without trailing White_Space characters (ill-formed bytes are not space).
std::string_view trim_white_space_end(std::string_view text);

// The text without leading and trailing bytes from `set`: for formats whose white space is a
// fixed set of ASCII bytes (the default is the C locale's isspace set) rather than Unicode's.
std::string_view trim_ascii(std::string_view text, std::string_view set = " \t\n\v\f\r");

// The text without its trailing '/' bytes, never shorter than `keep` bytes: an address base
// before a path is joined to it ("https://h/v1//" -> "https://h/v1"), or with `keep` 1 a path
// whose root stays "/".
std::string_view trim_trailing_slashes(std::string_view text, std::size_t keep = 0);

// Whether the text is empty or holds only White_Space characters (ill-formed bytes are not space).
bool is_blank(std::string_view text);

// Whether the first / last character is a White_Space character.
bool starts_with_white_space(std::string_view text);
bool ends_with_white_space(std::string_view text);

// The pieces between runs of White_Space, without empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// ---- Character classes and case (ICU, root locale) --------------------------------------------

bool is_alphabetic(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);
// Alphabetic or numeric.
bool is_alphanumeric(char32_t c);
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);

// Full lower-case / upper-case mapping of the text (one character may map to several; the
// context-dependent final sigma applies). The root locale keeps results equal on every machine.
// Ill-formed bytes become U+FFFD.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Appends the full lower-case mapping of one character taken alone (no context applies).
void append_lowercase(std::string& out, char32_t c);

// ---- ASCII case -------------------------------------------------------------------------------

// Lower-casing of A-Z only, whatever the process locale, with every other byte kept: for names a
// format defines as ASCII and case-insensitive (schemes, hosts, header names, keywords), and for
// matching English markers in text without touching its other characters.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lower(std::string_view text);
void ascii_lower_in_place(std::string& text);

// Equality after ascii_lower.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace gax_base
