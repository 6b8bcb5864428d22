// Taking credentials out of a text a peer wrote before an error or a log line shows it. A
// service's error message may quote the request's own token or key ("Access token is invalid:
// <token>"), and a gateway may quote another's; what this system shows of such a text goes
// through here first.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace gax_base {

// What stands in for a credential taken out.
inline constexpr std::string_view kRedacted = "[redacted]";

// The text with every credential replaced by kRedacted:
// - each of `secrets` (the call's own: its bearer, key, refresh token, client secret, signing
//   key), wherever it stands; the longest first, and never one shorter than 4 bytes (it would
//   take out ordinary words);
// - the word after "Bearer " or "Basic " (any case);
// - the value of a query-style credential ("key=", "api_key=", "access_token=", "token=",
//   "client_secret=", "password=", "signature=" and the like) and a URL's user information;
// - anything shaped like one: a JWT ("eyJ…" in three dotted parts), a token with a known key
//   prefix ("sk-", "AIza", "AKIA", "ghp_", "hf_", "xoxb-", …), and a run of at least 32
//   base64url characters that mixes digits with letters of both cases or holds a piece of 20
//   or more between its separators (a long random token; model names, words and UUIDs are not).
// Ill-formed UTF-8 is kept as it is: the caller decides how the text is then shown.
std::string redact_credentials(std::string_view text, std::span<const std::string_view> secrets = {});

// The text with each of `secrets` replaced by kRedacted wherever it stands, the longest first and
// none shorter than 4 bytes: redact_credentials' first step alone, for a text of our own making (a
// transport error naming our request) that holds no credential but the call's.
std::string redact_secrets(std::string_view text, std::span<const std::string_view> secrets);

}  // namespace gax_base
