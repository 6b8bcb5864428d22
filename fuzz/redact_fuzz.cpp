// The credential redactor over arbitrary text, the call's secret planted in it in one of the forms a
// service or a proxy could echo it: no form of the secret shows in what it gives; what it gives is
// the text with spans replaced by the mark, every other byte kept in order; valid UTF-8 stays valid;
// and a head of any length of a valid UTF-8 text, read in pieces through a preparation (control
// characters as blanks), is the first characters of what the whole prepared text gives.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "gax_base/redact.hpp"
#include "gax_base/unicode.hpp"

#include "planted_secret.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The call's secret (long enough to be looked for in every form) and a short key beside it.
constexpr std::string_view kSecret = "Fz9qR2vX7kLm4PaB-w8";
constexpr std::string_view kShortKey = "k3Y#9";
constexpr std::string_view kSecrets[] = {kSecret, kShortKey};

const gax_base::SecretForms& forms() {
  static const gax_base::SecretForms f{std::span<const std::string_view>(kSecrets)};
  return f;
}

// Control characters as blanks: a preparation a head may be read through (it maps a text cut
// between two printable characters to its pieces' results joined).
std::string blanks(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

// Whether `out` is `in` with spans replaced by the mark: its other pieces stand in `in` in order.
bool kept_in_order(std::string_view in, std::string_view out) {
  std::size_t at = 0;
  while (!out.empty()) {
    const std::size_t mark = out.find(gax_base::kRedacted);
    const std::string_view piece = out.substr(0, mark);
    const std::size_t found = in.find(piece, at);
    if (found == std::string_view::npos) return false;
    at = found + piece.size();
    if (mark == std::string_view::npos) break;
    out.remove_prefix(mark + gax_base::kRedacted.size());
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chars = 1 + data[0] * 2u;  // the head's length, in characters
  const bool planted = (data[1] & 1) != 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string text(input);
  if (planted) {
    const fuzz::Planted p = fuzz::plant(input, kSecret);
    text = std::string(p.before) + p.form + std::string(input.substr(p.before.size()));
  }

  const std::string whole = gax_base::redact_credentials(text, forms());
  check(!fuzz::shows_secret(whole, kSecret));
  check(kept_in_order(text, whole));
  if (gax_base::is_valid_utf8(text)) check(gax_base::is_valid_utf8(whole));
  // The same text as the head of a longer one: its last word may only go further.
  const std::string as_head = gax_base::redact_credentials(text, forms(), gax_base::TextEnd::head);
  check(!fuzz::shows_secret(as_head, kSecret));
  check(kept_in_order(text, as_head));

  // A head counts characters as a text of valid UTF-8 holds them (its callers' fields are decoded).
  if (!gax_base::is_valid_utf8(text)) return 0;
  const gax_base::RedactedHead head = gax_base::redact_credentials_head(text, chars, forms(), blanks);
  const std::string prepared = gax_base::redact_credentials(blanks(text), forms());
  const std::size_t keep = gax_base::chars_prefix_size(prepared, chars);
  check(head.text == prepared.substr(0, keep));
  check(head.cut == (keep < prepared.size()));
  return 0;
}
