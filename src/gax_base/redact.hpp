// Taking credentials out of a text a peer wrote before an error or a log line shows it. A
// service's error message may quote the request's own token or key ("Access token is invalid:
// <token>"), a proxy may echo it encoded, and a gateway may quote another's; what this system
// shows of such a text goes through here first. What only looks random stays: request ids, object
// ids, content hashes and the paths that hold them are random by design, and they tell the user
// which request, item or file an error is about.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace gax_base {

// What stands in for a credential taken out.
inline constexpr std::string_view kRedacted = "[redacted]";

// The shortest of the call's secrets taken out (a shorter one would take out ordinary words), and
// the shortest piece of a secret taken out where it stands alone.
inline constexpr std::size_t kLeastSecret = 4;
inline constexpr std::size_t kSecretPiece = 12;

// Whether a text ends where its source ends, or is the head of a longer one: a credential that
// runs into the end of a head may go on past it, so a head's last word is judged as one.
enum class TextEnd : bool { whole, head };

// The call's own secrets in the forms they are looked for, prepared once for all the texts of one
// call (a failed reply's fields), so that a long secret (a 2 KB access token) costs each text
// only that text's length.
class SecretForms {
 public:
  explicit SecretForms(std::span<const std::string_view> secrets);
  struct Prepared;

 private:
  friend std::string redact_secrets(std::string_view text, const SecretForms& secrets);
  std::shared_ptr<const Prepared> prepared_;  // none when no secret is long enough to look for
};

// The text with every credential replaced by kRedacted:
// - each of `secrets` (the call's own: its bearer, key, refresh token, client secret, signing
//   key) of at least kLeastSecret bytes, in every form a service or a proxy could echo it: as it
//   is, in any letter case, percent-encoded, with JSON's escapes ("\/", "\u0041"), in base64 (the
//   standard or the URL-safe alphabet, at any alignment inside a longer base64 text, the whole run
//   going); and any piece of kSecretPiece characters or more of a longer secret, in those forms;
// - the word after "Bearer " or "Basic " (any case);
// - a credential-named value: "name=value", "name: value" or a JSON member "name": "value", where
//   the name is "key", "secret", "token", "password", "passwd", "signature", or ends in one of them
//   after '_', '-' or '.' ("api_key", "x-api-key", "aws_secret_access_key", "access_token"), or is
//   "apikey", "sig", "code_verifier" or "assertion" ("monkey" is none);
// - a URL's user information ("https://user:pw@host");
// - a JWT ("eyJ…" in three dotted parts) and a token with a known key prefix ("sk-", "AIza",
//   "AKIA", "ghp_", "hf_", "xoxb-", …).
// A mark already there ("[redacted]", "[REDACTED]") stays whole. Ill-formed UTF-8 is kept as it
// is: the caller decides how the text is then shown.
std::string redact_credentials(std::string_view text, std::span<const std::string_view> secrets = {},
                               TextEnd end = TextEnd::whole);
std::string redact_credentials(std::string_view text, const SecretForms& secrets, TextEnd end = TextEnd::whole);

// The text with each of `secrets` taken out in all its forms, as redact_credentials' first step
// alone: for a text of our own making (a transport error naming our request) that holds no
// credential but the call's.
std::string redact_secrets(std::string_view text, std::span<const std::string_view> secrets);
std::string redact_secrets(std::string_view text, const SecretForms& secrets);

// The first characters of what redact_credentials gives of `prepare(text)`, worked out from a
// bounded head of the text, so that a long text costs what is shown of it and not its length.
struct RedactedHead {
  std::string text;  // at most `chars` characters
  bool cut = false;  // more followed them
};
// `prepare` (say, control characters as blanks) must map a head of a text to a head of what it
// maps the whole text to; nullptr keeps the text as it is. A piece of a secret shorter than
// kSecretPiece characters may end the text, where the head stopped in the middle of it.
RedactedHead redact_credentials_head(std::string_view text, std::size_t chars,
                                     std::span<const std::string_view> secrets,
                                     std::string (*prepare)(std::string_view) = nullptr);
RedactedHead redact_credentials_head(std::string_view text, std::size_t chars, const SecretForms& secrets,
                                     std::string (*prepare)(std::string_view) = nullptr);

}  // namespace gax_base
