// What the redactor's three files share (redact_secrets.cpp, redact_words.cpp, redact_marks.cpp):
// the kinds of characters they ask about, spans of a text and how they are taken out, and what
// each file gives the others. Only gax_base's own files include it; callers include redact.hpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_base/redact.hpp"
#include "gax_base/unicode.hpp"

namespace gax_base::redact_internal {

// Called for every character of a text: inline, so that each file's loops pay no call for them.
// The kinds of characters the rules below ask about, looked up once per character.
enum CharKind : std::uint8_t {
  kAlnum = 1,
  kB64url = 2,
  kNameChar = 4,
  kStop = 8,
  kPrefixStart = 16,
  kLetter = 32,
  kDigit = 64,
  kClosing = 128  // a sentence's closing signs after a word: ".,:;!?"
};
constexpr auto kCharKinds = [] {
  std::array<std::uint8_t, 256> kinds{};
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const bool b64url = alnum || c == '-' || c == '_';
    const bool name = b64url || c == '.';
    // Where a credential's text ends: white space, quotes, separators of a list or a query.
    const bool stop = std::string_view(" \t\n\r\f\v\"',;)]}<>&#`").find(static_cast<char>(c)) != std::string_view::npos;
    // The first letters of the key prefixes (redact_prefixed).
    const bool prefix = std::string_view("srpAgxhytncfSG").find(static_cast<char>(c)) != std::string_view::npos;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'), digit = c >= '0' && c <= '9';
    const bool closing = std::string_view(".,:;!?").find(static_cast<char>(c)) != std::string_view::npos;
    kinds[c] = static_cast<std::uint8_t>((alnum ? kAlnum : 0) | (b64url ? kB64url : 0) | (name ? kNameChar : 0) |
                                         (stop ? kStop : 0) | (prefix ? kPrefixStart : 0) | (letter ? kLetter : 0) |
                                         (digit ? kDigit : 0) | (closing ? kClosing : 0));
  }
  return kinds;
}();
inline bool char_is(char c, CharKind kind) { return (kCharKinds[static_cast<unsigned char>(c)] & kind) != 0; }
inline bool redact_alnum(char c) { return char_is(c, kAlnum); }
inline bool redact_b64url(char c) { return char_is(c, kB64url); }
inline bool redact_stop(char c) { return char_is(c, kStop); }
// A word without the closing signs of its sentence after it ("hunter2." is "hunter2").
inline std::string_view without_closing_signs(std::string_view w) {
  while (!w.empty() && char_is(w.back(), kClosing)) w.remove_suffix(1);
  return w;
}

inline bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool ascii_small(char c) { return c >= 'a' && c <= 'z'; }
inline bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
// Whether a text is `word` in any ASCII letter case: its length and first letter looked at inline,
// for most of the texts the rules hold against a word differ in them.
inline bool same_word(std::string_view a, std::string_view word) {
  return a.size() == word.size() && (a.empty() || (a[0] | 0x20) == (word[0] | 0x20)) && ascii_iequals(a, word);
}

// Spans of a text (begin, end), in order unless said.
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Whether t[from, to) holds `what` (of no base64url character) outside the runs `pure` (in order,
// of base64url characters only), which cannot hold it: a long token is not searched.
template <class What>
inline bool holds_outside(std::string_view t, std::size_t from, std::size_t to, const Spans* pure, What what) {
  t = t.substr(0, to);
  if (!pure || pure->empty()) return t.find(what, from) != std::string_view::npos;
  std::size_t at = from;
  if (pure)
    for (auto [b, e] : *pure) {
      if (e <= at) continue;
      if (b >= t.size()) break;
      if (b > at && t.substr(at, b - at).find(what) != std::string_view::npos) return true;
      at = std::max(at, e);
    }
  return at < t.size() && t.substr(at).find(what) != std::string_view::npos;
}

// t[from, to) with the spans (sorted, inside it) replaced by kRedacted, appended to `out`; with
// `joined`, a span beginning at `from` goes on from one that `out` ends in. Where the last span
// taken out ends (or 0).
inline std::size_t append_replaced(std::string& out, std::string_view t, std::size_t from, std::size_t to,
                                   const Spans& spans, bool joined = false) {
  std::size_t at = from, last_end = 0;
  for (std::size_t k = 0; k < spans.size();) {
    auto [begin, end] = spans[k];
    for (++k; k < spans.size() && spans[k].first <= end; ++k) end = std::max(end, spans[k].second);
    if (joined && begin <= from) {
      at = last_end = std::min(end, to);
      continue;
    }
    // Whole characters only, so that what is left stays as valid as it was.
    while (begin > at && begin < t.size() && utf8_continuation(t[begin])) --begin;
    while (end < t.size() && utf8_continuation(t[end])) ++end;
    begin = std::max(begin, at);
    end = std::min(end, to);
    if (begin > at) out.append(t, at, begin - at);
    out.append(kRedacted);
    at = last_end = std::max(at, end);
  }
  if (to > at) out.append(t, at, to - at);
  return last_end;
}

// ---- What could be a credential (redact_words.cpp) ---------------------------------------------

// Whether a name or identifier is made of words: cut at every character that is no letter or
// digit, between letters and digits, and where camelCase or PascalCase starts a word
// ("createdDateTime", "HTTPServer"), each run of letters is word_like and each run of digits has
// at most 8 ("llama3", "8b", "v2", "20241022"), and no part between signs turns between letters
// and digits in more than `most_runs` runs; with `abbreviations`, a part may hold one capitalised
// abbreviation of up to four letters with no vowel ("Jwt", "Http"), as a type's name does.
bool made_of_words(std::string_view v, std::size_t most_runs = 3, bool abbreviations = false);
// Whether a word after a mark could be a credential (the rule in redact.hpp).
bool could_be_credential_word(std::string_view w);
// What a name says of its value: no credential; a key made by a machine (a key, a token, a
// signature: random, so a name after it is no key); or one a person may choose (a password, a
// passphrase, a secret, credentials: a short word with a digit, or with a sign inside, is one).
enum class NameKind : std::uint8_t { none, made, chosen };
// The same for a value after a name (a quoted one may hold blanks): whether any of its words could
// be, but a short identifier or a type's name after the name of a key a machine makes, and any
// word holding a sign inside it ("P@ssword", "pass;word") after the name of one a person chooses.
bool could_be_credential(std::string_view v, bool quoted, NameKind kind);
// Whether a value after a name of a key made by a machine is a short identifier, a name rather
// than a key ("HS256", "gpt-4o", "qwen3-235b-a22b"; the rule in redact.hpp).
inline constexpr std::size_t kShortIdentifier = 64;
bool short_identifier(std::string_view w);
// Whether a value is a type's or a package's name ("System.IdentityModel.Tokens.Jwt.JwtSecurityToken").
bool type_name(std::string_view w);
// Spans of text[from, from + part.size()) holding a short secret of the call: as it is anywhere,
// and in any letter case where it is a word of its own (the rule in redact.hpp), appended to `spans`.
void short_secret_spans(std::string_view part, std::size_t from, std::string_view secret, Spans& spans);
// Whether a key is one of kPlaceholderKeys (any letter case): the keys local servers document.
bool placeholder_key(std::string_view s);

// ---- The call's own secrets (redact_secrets.cpp) -----------------------------------------------

// Spans of text[from, to) holding one of the secrets, as the text stands and as read through its
// escapes, appended to `spans`; a base64 text holding a secret goes whole, with its padding, as far
// as `text` goes. `pure`: runs of the text known to be of base64url characters only, in order.
void secret_spans(std::string_view text, std::size_t from, std::size_t to, const SecretForms::Prepared& forms,
                  Spans& spans, const Spans* pure = nullptr);

}  // namespace gax_base::redact_internal
