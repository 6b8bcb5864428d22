// A secret planted inside a JSON string field around the fuzzer's own bytes, in one of the forms a
// service or a proxy could echo it, for the harnesses that check that no secret of the call
// reaches a failed reply's text in any of them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "gax_base/base64.hpp"
#include "gax_base/redact.hpp"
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

// Each byte as `prefix` and two hex digits: "%73" (percent-encoding) or "\u0073" (JSON's escape).
inline std::string hex_escaped(std::string_view bytes, std::string_view prefix) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out.append(prefix).push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 0xF]);
  }
  return out;
}

// A form of a secret as a field's decoded text shows it; a base64 form is matched in its case.
struct Form {
  std::string text;
  bool base64 = false;
};

// Whether a secret is looked for in every form (else only in its exact characters, as the text
// stands or read through its escapes).
inline bool every_form(std::string_view secret) { return secret.size() >= gax_base::kCaseAndPieces; }

// The forms a service or a proxy could echo `secret` in: as it is, in other letter cases,
// percent-encoded, with JSON's escapes, in base64 at each alignment inside a longer base64 text
// (as "Basic base64(user:secret)"), and a piece of 12 characters of a longer one; for a short
// secret, those that hold its exact characters.
inline std::vector<Form> echoed_forms(std::string_view secret) {
  const std::string s(secret);
  std::string upper = s, slashes;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (char c : s) slashes += c == '/' ? std::string("\\/") : std::string(1, c);
  if (!every_form(s))
    return {
        {s}, {hex_escaped(s, "%")}, {gax_base::ascii_lower(hex_escaped(s, "%"))}, {hex_escaped(s, "\\u00")}, {slashes}};
  std::vector<Form> forms = {
      {s},
      {upper},
      {gax_base::ascii_lower(s)},
      {hex_escaped(s, "%")},
      {gax_base::ascii_lower(hex_escaped(s, "%"))},
      {hex_escaped(s, "\\u00")},
      {slashes},
      {gax_base::base64_encode(s), true},
      {gax_base::base64url_encode(s), true},
      {gax_base::base64_encode("u:" + s), true},
      {gax_base::base64_encode("us:" + s), true},
      {gax_base::base64_encode("usr:" + s + "!"), true},
  };
  if (s.size() >= 12) forms.push_back({s.substr(std::min(s.size() / 3, s.size() - 12), 12)});
  return forms;
}

// Whether a text shows the secret in one of its echoed forms, or a piece of 12 of its characters
// in any case (a short secret: in one of its exact forms).
inline bool shows_secret(std::string_view text, std::string_view secret) {
  if (!every_form(secret)) {
    for (const Form& form : echoed_forms(secret))
      if (text.find(form.text) != std::string_view::npos) return true;
    return false;
  }
  const std::string folded = gax_base::ascii_lower(text);
  for (const Form& form : echoed_forms(secret)) {
    if (form.base64 ? text.find(form.text) != std::string_view::npos
                    : folded.find(gax_base::ascii_lower(form.text)) != std::string::npos)
      return true;
  }
  const std::string lower = gax_base::ascii_lower(secret);
  for (std::size_t p = 0; p + 12 <= lower.size(); ++p)
    if (folded.find(std::string_view(lower).substr(p, 12)) != std::string::npos) return true;
  return false;
}

// `secret`, in the form its first bytes choose, spliced into the input's first 256 bytes at a
// place its first byte chooses: of a piece only, as the sanitizers make long fields slow.
struct Planted {
  std::string_view before;  // the input's bytes before the secret, as they are
  std::string form;         // the secret's form as the field's decoded text holds it
  std::string field;        // the inside of a JSON string: before, the form, after
};

inline Planted plant(std::string_view input, std::string_view secret) {
  const std::string_view piece = input.substr(0, 256);
  const std::size_t at = piece.empty() ? 0 : static_cast<unsigned char>(piece[0]) % (piece.size() + 1);
  const std::vector<Form> forms = echoed_forms(secret);
  const std::size_t which = piece.size() < 2 ? 0 : static_cast<unsigned char>(piece[1]) % forms.size();
  std::string form = forms[which].text;
  std::string field = escaped(piece.substr(0, at)) + escaped(form) + escaped(piece.substr(at));
  return {piece.substr(0, at), std::move(form), std::move(field)};
}

// The characters of a valid UTF-8 text.
inline std::size_t chars(std::string_view text) { return gax_base::decode_utf8(text).size(); }

}  // namespace fuzz
