// What could be a credential, word by word: the rules redact.hpp gives for what follows a mark,
// and what is made of words. Promise: a word (its sentence's closing signs aside) could be a
// credential when it holds both letters and digits, '+' or '=' with four letters or digits or more,
// 16 digits or more, or 12 letters or more that are not made of words, and after the name of a key
// a person chooses also when it holds a sign between two letters or digits; nothing else could. A
// name, a date-time field or a deployment's name made of words is none, nor, after the name of a
// key a machine makes, is a short identifier (a model's name of any shape) or a type's name. Beside
// them, the words' own edges where a short secret stands as a word of its own, and the placeholder
// keys local servers document. The answers depend on the word alone: no state, nothing kept.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "gax_base/internal/redact_common.hpp"
#include "gax_base/unicode.hpp"

namespace gax_base::redact_internal {
namespace {

// The vowels (and 'y'), in either case, as bits of the letters from 'a'.
bool vowel(char c) {
  constexpr std::uint32_t kVowels =
      1u << 0 | 1u << ('e' - 'a') | 1u << ('i' - 'a') | 1u << ('o' - 'a') | 1u << ('u' - 'a') | 1u << ('y' - 'a');
  const unsigned k = static_cast<unsigned char>(c | 0x20) - 'a';
  return k < 26 && (kVowels >> k & 1) != 0;
}

// A run of letters in one case (or capitalised) read as a word: one letter, an acronym of at most
// five capitals ("API", "HTTP"), or at most 24 letters holding a vowel with no more than five
// consonants in a row ("authentication", "Date", "strength"; not "Nlcjpw" nor "xkcdqr").
bool word_like(const char* w, std::size_t n) {
  if (n <= 1) return true;
  if (n <= 5) {  // an acronym
    std::size_t k = 0;
    while (k < n && ascii_upper(w[k])) ++k;
    if (k == n) return true;
  }
  if (n > 24) return false;
  std::size_t vowels = 0, run = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (vowel(w[k])) {
      ++vowels;
      run = 0;
    } else if (++run > 5) {
      return false;
    }
  }
  return vowels > 0;
}

}  // namespace

namespace {

// Whether a run of letters (v[begin, end), more than three) is words where camelCase or PascalCase
// cuts it; with `abbreviations`, one capitalised abbreviation of up to four letters with no vowel
// may stand among them ("Jwt" of "JwtSecurityToken"), once per part (`abbreviated`).
bool letters_made_of_words(std::string_view v, std::size_t begin, std::size_t end, bool abbreviations,
                           bool& abbreviated) {
  for (std::size_t k = begin + 1;; ++k) {
    if (k < end) {
      const bool starts = ascii_upper(v[k]) &&
                          (ascii_small(v[k - 1]) || (k + 1 < end && ascii_small(v[k + 1]) && ascii_upper(v[k - 1])));
      if (!starts) continue;
    }
    if (!word_like(v.data() + begin, k - begin)) {
      // A capitalised abbreviation of up to four letters with no vowel, once.
      if (!abbreviations || abbreviated || k - begin > 4 || !ascii_upper(v[begin])) return false;
      for (std::size_t a = begin + 1; a < k; ++a)
        if (!ascii_small(v[a])) return false;
      abbreviated = true;
    }
    if (k >= end) return true;
    begin = k;
  }
}

// Whether a part of an identifier turning between letters and digits more than once (`runs` runs)
// has the shape of a model's size or variant: short, in small letters, each run of letters after
// the first a single letter, each of digits at most three long, and ending in a size's 'b' or a
// variant's 'o' ("a22b", "8x7b", "8x22b", "r7b", "gpt4o"); a random key's group has another
// ("AIzaYKJ81PEe", "O4I", "3b4c", "ab1c").
bool model_part(std::string_view part, std::size_t runs) {
  if (runs > 4 || part.size() > (runs == 4 ? 5u : 6u) || (part.back() != 'b' && part.back() != 'o')) return false;
  std::size_t k = 0;
  if (ascii_letter(part[0]))
    while (k < part.size() && ascii_letter(part[k])) ++k;  // a word first ("gpt")
  while (k < part.size()) {
    const std::size_t run = k;
    if (ascii_digit(part[k])) {
      while (k < part.size() && ascii_digit(part[k])) ++k;
      if (k - run > 3) return false;
    } else {
      while (k < part.size() && ascii_letter(part[k])) ++k;
      if (k - run > 1) return false;
    }
  }
  return std::none_of(part.begin(), part.end(), ascii_upper);
}

// Whether a text holds a run of three letters or more with a vowel: a word of its own ("qwen",
// "mini"), as no group of a product key's does ("7VRQ2", "HXJ8K").
bool holds_real_word(std::string_view w) {
  for (std::size_t i = 0; i < w.size();) {
    if (!ascii_letter(w[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    bool voweled = false;
    for (; end < w.size() && ascii_letter(w[end]); ++end) voweled = voweled || vowel(w[end]);
    if (voweled && end - i >= 3) return true;
    i = end;
  }
  return false;
}

}  // namespace

bool made_of_words(std::string_view v, std::size_t most_runs, bool abbreviations) {
  // In one pass: each run of digits at most 8 long; each part between signs turning from letters
  // to digits and back at most `most_runs` runs ("4f9a8b7c" is no name, "llama3", "gpt4o" are);
  // each run of letters a word, or words where camelCase or PascalCase cuts it. A run of letters
  // standing alone (between signs or digits) may be an abbreviation of up to three ("lm", "sk",
  // "db"); one that camelCase cuts out of a longer run may not ("Qw" of "QwErTy").
  std::size_t runs = 0;
  bool abbreviated = false;  // the part holds an abbreviation with no vowel already
  for (std::size_t i = 0; i < v.size();) {
    if (ascii_digit(v[i])) {
      std::size_t end = i + 1;
      while (end < v.size() && ascii_digit(v[end])) ++end;
      if (end - i > 8 || ++runs > most_runs) return false;
      i = end;
      continue;
    }
    if (!ascii_letter(v[i])) {
      runs = 0;
      abbreviated = false;
      ++i;
      continue;
    }
    if (++runs > most_runs) return false;
    std::size_t end = i + 1;
    while (end < v.size() && ascii_letter(v[end])) ++end;
    if (end - i > 3 && !letters_made_of_words(v, i, end, abbreviations, abbreviated)) return false;
    i = end;
  }
  return true;
}

// Whether a word after a mark could be a credential (the rule in redact.hpp).
bool could_be_credential_word(std::string_view w) {
  w = without_closing_signs(w);
  std::size_t letters = 0, digits = 0, alnum = 0;
  bool symbol = false;
  for (char c : w) {
    const std::uint8_t kind = kCharKinds[static_cast<unsigned char>(c)];
    letters += (kind & kLetter) != 0;
    digits += (kind & kDigit) != 0;
    symbol = symbol || c == '+' || c == '=';
    if (letters > 0 && digits > 0) return true;  // known at once for most (a long one too)
  }
  alnum = letters + digits;
  if (symbol && alnum >= 4) return true;
  if (letters == 0) return digits >= 16;
  return alnum >= 12 && !made_of_words(w);
}

namespace {

// A word a person made with signs inside it ("P@ssword", "pass;word"): a sign no ordinary word
// holds, between two letters or digits.
bool holds_inner_sign(std::string_view w) {
  for (std::size_t k = 1; k + 1 < w.size(); ++k)
    if (std::string_view("!#$%&*;?@^|~").find(w[k]) != std::string_view::npos && redact_alnum(w[k - 1]) &&
        redact_alnum(w[k + 1]))
      return true;
  return false;
}

}  // namespace

// The same for a value after a name (a quoted one may hold blanks): whether any of its words could
// be, but a name after the name of a key a machine makes, and any word with a sign inside it after
// the name of one a person chooses.
bool could_be_credential(std::string_view v, bool quoted, NameKind kind) {
  const auto word = [&](std::string_view w) {
    // A name after a key's name is known by its own reading, most often sooner.
    if (kind == NameKind::made && (short_identifier(w) || type_name(w))) return false;
    return could_be_credential_word(w) || (kind == NameKind::chosen && holds_inner_sign(w));
  };
  if (!quoted) return word(v);
  std::size_t from = 0;
  while (from < v.size()) {
    std::size_t end = from;
    while (end < v.size() && v[end] != ' ' && v[end] != '\t') ++end;
    if (end > from && word(v.substr(from, end - from))) return true;
    from = end + 1;
  }
  return false;
}

// Whether a value is a short identifier (the rule in redact.hpp): a name made of words whose parts
// between signs ('-', '_', '.', ':', '/') each turn at most once between letters and digits, or,
// in a part shaped as a model's size or variant (model_part) beside a word of three letters or more
// with a vowel, more often, one of them a word of two letters or more
// ("HS256", "gpt-4o", "gpt4o-mini", "qwen3-235b-a22b", "llama3.1:8b",
// "meta-llama/Llama-3.1-8B-Instruct"); a part alone only in capitals turning at most once
// ("HS256", "SHA512"), so not a key's stand-in of a letter and digits ("x1", "k2"), a password's
// word and digits ("hunter2", "abc123") nor a run that turns more often ("abc123def").
bool short_identifier(std::string_view w) {
  w = without_closing_signs(w);
  if (w.empty() || w.size() > kShortIdentifier || !redact_alnum(w.front())) return false;
  bool word = false, sign = false, small = false;
  std::size_t most = 0;                      // the most runs in a part
  std::size_t run_begins[16], run_ends[16];  // the runs of more than three letters
  std::size_t long_runs = 0;
  for (std::size_t i = 0; i < w.size();) {
    const char c = w[i];
    if (c == '-' || c == '_' || c == '.' || c == ':' || c == '/') {
      sign = true;
      ++i;
      continue;
    }
    // A part: its runs of digits (at most 8 long) and of letters (each words, as made_of_words
    // reads them, once all else is known).
    std::size_t end = i, runs = 0;
    for (;;) {
      const std::size_t run = end;
      std::uint8_t kind = end < w.size() ? kCharKinds[static_cast<unsigned char>(w[end])] : 0;
      if (kind & kDigit) {
        do kind = ++end < w.size() ? kCharKinds[static_cast<unsigned char>(w[end])] : 0;
        while (kind & kDigit);
        if (end - run > 8) return false;
      } else if (kind & kLetter) {
        do {
          small = small || ascii_small(w[end]);
          kind = ++end < w.size() ? kCharKinds[static_cast<unsigned char>(w[end])] : 0;
        } while (kind & kLetter);
        if (end - run > 3) {
          if (long_runs == std::size(run_begins)) return false;  // no identifier has more
          run_begins[long_runs] = run;
          run_ends[long_runs++] = end;
        }
        word = word || end - run >= 2;
      } else {
        break;
      }
      ++runs;
    }
    if (runs == 0) return false;  // another sign
    if (runs > 2 && !model_part(w.substr(i, end - i), runs)) return false;
    most = std::max(most, runs);
    i = end;
  }
  // One part with no sign is an algorithm's name only in capitals ("HS256", "SHA512"): in small
  // letters it is what a person picks for a password ("hunter2", "abc123").
  if (!sign && (most > 2 || small)) return false;
  // A part turning more than once is a model's ("a22b", "8x7b") only beside a word of its own
  // ("qwen3-235b-a22b", "mixtral-8x7b"); groups turning so with none are a product key's
  // ("7VRQ2-HXJ8K", "ab1c-de2f").
  if (!word || (most > 2 && !holds_real_word(w))) return false;
  for (std::size_t k = 0; k < long_runs; ++k) {
    bool abbreviated = false;
    if (!letters_made_of_words(w, run_begins[k], run_ends[k], false, abbreviated)) return false;
  }
  return true;
}

// Whether a value is a type's or a package's name: parts joined by '.' (two or more), each an
// identifier (a letter or '_' first, then letters, digits and '_') made of words, where PascalCase
// may hold one abbreviation with no vowel ("System.IdentityModel.Tokens.Jwt.JwtSecurityToken",
// "org.springframework.security.oauth2.jwt.JwtDecoder").
bool type_name(std::string_view w) {
  w = without_closing_signs(w);
  if (w.size() > 256 || w.find('.') == std::string_view::npos) return false;
  for (std::size_t i = 0;;) {
    const std::size_t dot = std::min(w.find('.', i), w.size());
    const std::string_view part = w.substr(i, dot - i);
    if (part.empty() || !(ascii_letter(part[0]) || part[0] == '_')) return false;
    if (!std::all_of(part.begin(), part.end(), [](char c) { return redact_alnum(c) || c == '_'; })) return false;
    if (!made_of_words(part, 3, true)) return false;
    if (dot == w.size()) return true;
    i = dot + 1;
  }
}

// Where `secret` (a short one) stands in text[from, from + part.size()): as it is anywhere, and in
// any letter case where it is a word of its own, neither letters, digits nor '_' beside it, nor a
// '-' or '.' joining it to more of a name ("OPENSESAME" in "Invalid API key: OPENSESAME"; not
// "model1" in "model1-preview" for "Model1").
void short_secret_spans(std::string_view part, std::size_t from, std::string_view secret, Spans& spans) {
  for (auto hit = part.find(secret); hit != std::string_view::npos; hit = part.find(secret, hit + 1))
    spans.emplace_back(from + hit, from + hit + secret.size());
  if (std::none_of(secret.begin(), secret.end(), ascii_letter)) return;
  const auto joined = [&](std::size_t sign, std::size_t beyond) {
    return (part[sign] == '-' || part[sign] == '.') && beyond < part.size() &&
           (redact_alnum(part[beyond]) || part[beyond] == '_');
  };
  const auto name_char = [](char c) { return redact_alnum(c) || c == '_'; };
  // Only where the first character stands, in either case: most of a text is passed over by find.
  const char lower = ascii_lower(secret.front());
  const char upper = ascii_small(lower) ? static_cast<char>(lower - 'a' + 'A') : lower;
  // The next place of each case, each looked for again only once passed: a text is read once.
  std::size_t next_lower = part.find(lower), next_upper = upper == lower ? part.npos : part.find(upper);
  for (;;) {
    const std::size_t at = std::min(next_lower, next_upper);
    if (at == part.npos || at + secret.size() > part.size()) return;
    if (at == next_lower) {
      next_lower = part.find(lower, at + 1);
    } else {
      next_upper = part.find(upper, at + 1);
    }
    if (!ascii_iequals(part.substr(at, secret.size()), secret) || part.compare(at, secret.size(), secret) == 0)
      continue;
    const std::size_t end = at + secret.size();
    if (at > 0 && (name_char(part[at - 1]) || (at > 1 && joined(at - 1, at - 2)))) continue;
    if (end < part.size() && (name_char(part[end]) || joined(end, end + 1))) continue;
    spans.emplace_back(from + at, from + end);
  }
}

// Whether a key is one of kPlaceholderKeys, in any letter case.
bool placeholder_key(std::string_view s) {
  for (std::string_view p : kPlaceholderKeys)
    if (ascii_iequals(s, p)) return true;
  return false;
}
}  // namespace gax_base::redact_internal
