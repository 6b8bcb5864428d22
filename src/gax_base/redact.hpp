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

// The shortest of the call's secrets looked for; a shorter one would take out ordinary words.
inline constexpr std::size_t kLeastSecret = 4;
// The shortest of the call's secrets looked for in any letter case and by its pieces, and the
// shortest piece taken out. A text holds a secret of 16 characters or more by chance only if the
// secret is made of words: a random one of 16 has about 90 bits, any 12 of them about 70, so no
// message, id or hash written without it holds them. A shorter secret (a PIN, a six-character
// password, a local server's short key) may stand in a text in another case or in part as
// ordinary letters do ("Model1" in "model1-preview"): it is taken out as it is, whole, and in
// another case only where it stands as a word of its own ("Invalid API key: OPENSESAME").
inline constexpr std::size_t kCaseAndPieces = 16;
inline constexpr std::size_t kSecretPiece = 12;

// Whether a text ends where its source ends, or is the head of a longer one: a credential that
// runs into the end of a head may go on past it, so a head's last word is judged as one.
enum class TextEnd : bool { whole, head };

// The keys local servers' documentation tells every user to pass (vLLM's "EMPTY", Ollama's
// "ollama", LM Studio's "lm-studio", llama.cpp's "sk-no-key-required", and "none" and "not-needed"
// in others' examples): no secret, for every user of that server sends the same. This system's own
// local rows (vllm-mlx, ollama) send no key at all; a row that names a local server's address
// with a key of the user's own has that key looked for like any other.
inline constexpr std::string_view kPlaceholderKeys[] = {"EMPTY", "ollama",    "lm-studio", "sk-no-key-required",
                                                        "none",  "not-needed"};

// The call's own secrets in the forms they are looked for, prepared once for as long as the
// credentials are the same (the last few sets are kept, process-wide, and wiped when dropped), so
// that a long secret (a 16 KB access token) costs each text only that text's length. Only what is
// secret is looked for:
// - a secret shorter than kLeastSecret is not (it would take out ordinary words);
// - nor is one of kPlaceholderKeys, in any letter case; any other key is, whether or not it is made
//   of words ("supersecretkey", "OpenSesame", "correct-horse-battery-staple": a user's own);
// - one of kCaseAndPieces characters or more goes in every form a service or a proxy could echo
//   it: as it is, in any letter case, percent-encoded, with JSON's escapes ("\/", "\u0041"), in
//   base64 (the standard or the URL-safe alphabet, at any alignment inside a longer base64 text,
//   the whole run going), and any piece of kSecretPiece characters or more, in those forms;
// - a shorter one goes in its exact form, whole (its exact characters, as the text stands or read
//   through its escapes), and in any letter case where it is a word of its own: no letter, digit
//   or '_' beside it, nor a '-' or '.' joining it to more of a name.
struct RedactedHead;

class SecretForms {
 public:
  explicit SecretForms(std::span<const std::string_view> secrets);
  struct Prepared;

 private:
  friend std::string redact_secrets(std::string_view text, const SecretForms& secrets);
  friend std::string redact_credentials(std::string_view text, const SecretForms& secrets, TextEnd end);
  friend RedactedHead redact_credentials_head(std::string_view text, std::size_t chars, const SecretForms& secrets,
                                              std::string (*prepare)(std::string_view));
  std::shared_ptr<const Prepared> prepared_;  // none when no secret is looked for
};

// The text with every credential replaced by kRedacted:
// - the call's own secrets (`secrets`: its bearer, key, refresh token, client secret, signing
//   key), as SecretForms says;
// - marked forms, where what follows the mark could be a credential (below):
//   - the word after "Bearer " or "Basic " (any case), unless a challenge's parameters follow
//     (Bearer realm="", error="invalid_token", authorization="https://…"; Basic realm="api"), each
//     read by its name ("authorization" there names the server that grants tokens, no header), and
//     but a plan's or a tier's name after "Basic " ('Basic B1', 'EP1', 'P1v2': one or two
//     capitals, digits and a version, no user and password in base64);
//   - an Authorization header's credentials: "Authorization: <scheme> <credentials>" when its
//     first word is a scheme (a registered one: Basic, Bearer, Digest, HOBA, Mutual, Negotiate,
//     NTLM, OAuth, SCRAM-SHA-1, SCRAM-SHA-256, vapid, AWS4-HMAC-SHA256, Token, ApiKey…, or a word
//     of letters that could be no credential), else "Authorization: <credentials>" from that word
//     on ("Authorization: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b was sent"); after a scheme,
//     auth-params are read each by its name, Digest's response="…" as a credential-named value;
//   - a credential-named value: "name=value", "name = value", "name: value" or a JSON member
//     "name": "value", where the name, read case-blind by its words (cut at '_', '-', '.' and where
//     camelCase or PascalCase starts one), ends in "key", "secret", "token", "password", "passwd",
//     "pwd", "passphrase", "credentials" or "signature" ("api_key", "x-api-key",
//     "aws_secret_access_key", "clientSecret", "refreshToken", "secretAccessKey", "AccountKey",
//     "SharedAccessSignature", "Ocp-Apim-Subscription-Key", "Pwd", "PassWord", "PASSWORD"), or in
//     one of a few written as one word ("apikey", "accountkey", "sig", "code_verifier",
//     "assertion", "device_code", …); "code" in a URL's query or a form body only ("?code=…",
//     "&code=…", "code=…&state=…": an OAuth authorization code; a service's error code stays);
//     and a cookie's value after "Cookie:" (each cookie) or "Set-Cookie:" (each cookie, the first
//     and each after a ',' when several are joined, not their attributes): "Cookie:
//     session=<value>". "monkey", "turkey", "keyboard", "tokenizer", "max_tokens", "token_count"
//     and "token_type" are no such names, nor are the names of cursors, which hold continuation
//     ids ("skipToken", "pageToken", "page_token", "nextToken", "continuationToken", "syncToken",
//     "deltaToken", "cursor");
//   - a URL's user information, to its authority's last '@' ("https://user:pw@host",
//     "https://u:Tr0ub4dor&3@host/"), but a user's name alone that could be no credential
//     ("ssh://git@github.com/…");
//   - a JWT ("eyJ…" in three dotted parts) and a token with a key prefix its issuer documents
//     ("sk-", "AIza", "AKIA", "ghp_", "hf_", "xoxb-", "xai-", "pplx-", "nvapi-", "csk-", "SG.", …)
//     and 16 characters or more after it, unless those are words joined by '-', '_' or '.'
//     ("sk-finetune-llama3-8b-instruct-v2" is a deployment's name; "AKIAIOSFODNN7EXAMPLE", one
//     run, is a key); and beside an AWS access key id ("AKIA…", "ASIA…"), after a few blanks,
//     quotes or separators, the 40 base64 characters of its secret access key;
//   - a PEM private key block's body, wherever it stands ("-----BEGIN RSA PRIVATE KEY-----" …
//     "-----END RSA PRIVATE KEY-----", its lines raw or in JSON's escapes), its armour kept; one
//     cut short, as far as its base64 goes.
// What follows a mark could be a credential when it is a word (up to a blank, a quote or a
// separator; for a quoted value, any of its words) that:
// - holds both letters and digits ("x1", "hunter2", "0f1e2d3c4b5a", "AIzaSyA-1");
// - holds '+' or '=' with 4 letters or digits or more (base64: "dXNlcjpw+Q==");
// - is 16 digits or more;
// - or is 12 letters or more (with '-', '_', '.') not made of words.
// After the name of a key a person may choose (a password, a passphrase, a secret, credentials)
// the value is read to its end, whatever signs it holds: a quoted one to its closing quote, an
// unquoted one to the next blank ("password: pass;word1", "password: Tr0ub4dor&3"), but for a
// quote, a bracket or JSON's escape that closes what holds the name, and a sentence's full stop
// or comma before the blank; '&' and ';' end it only in "name=value" where a list's next member
// follows (a query, a form body, a connection string: "?user=a&password=x&next=1",
// "Server=h;Password=x;Database=d"), and '#' in a URL's query. A word there also could be one when
// it holds a sign no ordinary word holds between two letters or digits ("Pass;Word", "P@ssword").
// But after the name of a key a machine makes (a key, a token, a signature; not one a person may
// choose, nor a cookie), a name is no key:
// - a short identifier: at most 64 characters made of words, each part between signs ('-', '_',
//   '.', ':', '/') turning at most once between letters and digits, or more often in a part shaped
//   as a model's size or variant beside a word of three letters or more with a vowel (at most six
//   small letters and digits, single letters after its first word, ending in 'b' or 'o': "a22b",
//   "8x7b", "gpt4o"; not a random key's groups, "AIzaYKJ81PEe", "O4I", "3b4c", "7vrq2-hxj8k"), one
//   of them a word of two letters or more ("HS256", "gpt-4o", "gpt4o-mini", "qwen3-235b-a22b",
//   "llama3.1:8b", "claude-3-5-haiku-20241022", "meta-llama/Llama-3.1-8B-Instruct"); a single part
//   only in capitals turning at most once, so not "hunter2", "abc123", "x1", "k1 k2" nor "abc123def";
// - a type's or a package's name: dotted identifiers made of words, each with at most one
//   capitalised abbreviation of no vowel ("System.IdentityModel.Tokens.Jwt.JwtSecurityToken").
// And an address after any mark keeps all but its own user information and credential-named query
// values: a URL, one in brackets, a host's name of words with a path
// ("kv-prod.vault.azure.net/keys/…"), a resource's name ("arn:aws:…", "urn:uuid:…") and a lock's
// token ("Lock token: opaquelocktoken:<uuid>").
// Made of words: cut at every other sign, between letters and digits, and where camelCase or
// PascalCase starts a word, each run of letters is a word (a vowel, at most five consonants in a
// row, at most 24 letters; or an acronym of up to five capitals; or, standing alone between signs
// or digits, an abbreviation of up to three letters), each run of digits has at most 8, and no
// part between signs turns from letters to digits and back more than twice. "dXNlcjpwYXNz",
// "QwErTyUiOp" and "4f9a8b7c6d5e" are not; "createdDateTime", "received_date_time",
// "authentication", "lm-studio" and "finetune-llama3-8b-instruct-v2" are.
// So these keep every word: "Basic authentication is disabled", "Missing required key: model",
// "Unexpected token: '}' at position 45", "Invalid token: signature verification failed",
// {"key": "subject"}, "A Bearer token required by this API", "password: must be at least 8
// characters", a challenge (WWW-Authenticate: Bearer realm="", error="invalid_token"), "Invalid
// skipToken: '…'", "Key: https://kv-prod.vault.azure.net/keys/signing-key/4f1c… is disabled",
// "Unsupported signature: HS256", "The plan 'Basic B1'", {"code": "AADSTS7000222"}. In a URL's
// query or a connection string ("?key=…", "&token=…", ";Pwd=…;") and in a URL's user information a
// credential-named value goes whatever it is.
// A mark already there ("[redacted]", "[REDACTED]") stays whole. Ill-formed UTF-8 is kept as it
// is: the caller decides how the text is then shown.
std::string redact_credentials(std::string_view text, std::span<const std::string_view> secrets = {},
                               TextEnd end = TextEnd::whole);
std::string redact_credentials(std::string_view text, const SecretForms& secrets, TextEnd end = TextEnd::whole);

// The text with each of `secrets` taken out in the forms SecretForms says, as redact_credentials'
// first step alone: for a text of our own making (a transport error naming our request) that holds no
// credential but the call's.
std::string redact_secrets(std::string_view text, std::span<const std::string_view> secrets);
std::string redact_secrets(std::string_view text, const SecretForms& secrets);

// The first characters of what redact_credentials gives of `prepare(text)`, worked out from a
// bounded head of the text, so that a long text costs what is shown of it and not its length.
struct RedactedHead {
  std::string text;  // at most `chars` characters
  bool cut = false;  // more followed them
};
// The text is read in pieces, each settled but for a margin read again with the next, so no part
// is read twice from its start and what is taken out whole (a long named value, a long secret) costs
// a scan of it. `prepare` (say, control characters as blanks) is applied to each piece read: it
// must map a text cut between two printable ASCII characters that are not blanks to the two
// pieces' results joined (prepare(a + b) == prepare(a) + prepare(b)), and leave a run of ASCII
// letters, digits and "_-./+=" as it is (a long token's middle is not given to it); nullptr keeps
// the text as it is. A piece of a secret shorter than kSecretPiece characters may end the text, where the head
// stopped in the middle of it.
RedactedHead redact_credentials_head(std::string_view text, std::size_t chars,
                                     std::span<const std::string_view> secrets,
                                     std::string (*prepare)(std::string_view) = nullptr);
RedactedHead redact_credentials_head(std::string_view text, std::size_t chars, const SecretForms& secrets,
                                     std::string (*prepare)(std::string_view) = nullptr);

}  // namespace gax_base
