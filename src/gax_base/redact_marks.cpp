// The marks and names: the credentials a text announces (an Authorization header's or a scheme's
// credentials, credential-named values, cookies, a URL's user information, JWTs, key prefixes and
// an AWS key id's secret beside it, PEM private key blocks), and the entry points that read a text,
// or a bounded head of it, through its marks and the call's secrets. Promise: what follows a mark
// goes when the word rules (redact_words.cpp) say it could be a credential, or whatever it is in a
// query, a connection string, a URL's user information (a password there), a PEM block's body or
// beside an AWS key id; an address or a resource's name after a mark stays but for its own
// credentials; every other byte is kept as it is. A head gives the first characters of what the
// whole text would, read in pieces with no part read again from its start.
#include <emmintrin.h>
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gax_base/internal/redact_common.hpp"
#include "gax_base/redact.hpp"
#include "gax_base/unicode.hpp"

namespace gax_base::redact_internal {
namespace {

// What skip_word_bytes passes over: letters, digits and '_'; those and '-' (base64url); or those
// and "-./+=" (a token's characters).
enum class Skip { word, b64url, token };

// The bytes of x in [lo, hi]: shifted so that the range starts at the least signed byte, one
// compare (bytes with the high bit, negative, fall out of every range).
template <char Lo, char Hi>
[[gnu::always_inline]] inline __m128i in_range(__m128i x) {
  static_assert(Lo >= 0 && Hi >= Lo);
  return _mm_cmplt_epi8(_mm_add_epi8(x, _mm_set1_epi8(static_cast<char>(-128 - Lo))),
                        _mm_set1_epi8(static_cast<char>(-128 + (Hi - Lo) + 1)));
}

template <Skip S>
[[gnu::always_inline]] inline __m128i skipped_bytes(__m128i x) {
  __m128i in = _mm_or_si128(in_range<'a', 'z'>(_mm_or_si128(x, _mm_set1_epi8(0x20))), in_range<'0', '9'>(x));
  in = _mm_or_si128(in, _mm_cmpeq_epi8(x, _mm_set1_epi8('_')));
  if constexpr (S == Skip::b64url) in = _mm_or_si128(in, _mm_cmpeq_epi8(x, _mm_set1_epi8('-')));
  if constexpr (S == Skip::token) {
    in = _mm_or_si128(in, in_range<'-', '/'>(x));
    in = _mm_or_si128(in, _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('+')), _mm_cmpeq_epi8(x, _mm_set1_epi8('='))));
  }
  return in;
}

// From i, past the bytes `S` names before `to`, sixteen at a time, and sixty-four at a time over
// a long run (a token of kilobytes). The last few bytes before `to` are left to the caller.
template <Skip S>
std::size_t skip_word_bytes(std::string_view t, std::size_t i, std::size_t to) {
  const auto at = [&](std::size_t k) {
    return skipped_bytes<S>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + k)));
  };
  while (i + 64 <= to) {
    const __m128i all = _mm_and_si128(_mm_and_si128(at(i), at(i + 16)), _mm_and_si128(at(i + 32), at(i + 48)));
    if (_mm_movemask_epi8(all) != 0xFFFF) break;
    i += 64;
  }
  while (i + 16 <= to) {
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(at(i)));
    if (mask != 0xFFFF) return i + static_cast<std::size_t>(std::countr_zero(~mask));
    i += 16;
  }
  return i;
}

// From i, past letters, digits and '_' before `to`: where the word ends.
std::size_t skip_word_end(std::string_view t, std::size_t i, std::size_t to) {
  // Most words are short: their first bytes one at a time, a long one's rest sixteen at a time.
  for (const std::size_t first = std::min(to, i + 16); i < first; ++i)
    if (!(redact_alnum(t[i]) || t[i] == '_')) return i;
  i = skip_word_bytes<Skip::word>(t, i, to);
  while (i < to && (redact_alnum(t[i]) || t[i] == '_')) ++i;
  return i;
}

// What a mark found at `anchor` takes out: [begin, end); the scan goes on at `end`.
struct Mark {
  std::size_t anchor, begin, end;
};

// A text read for marks: where the known text ends, and whether the source ends there too (else
// a credential that runs into the end may go on past it, and is taken out to the end).
struct Marked {
  std::string_view t;
  bool head;
  const Spans* pure = nullptr;  // runs of t known to be of base64url characters only, in order
  bool runs_on(std::size_t end) const { return head && end >= t.size(); }
};

bool word_start(std::string_view t, std::size_t i) { return i == 0 || !(redact_alnum(t[i - 1]) || t[i - 1] == '_'); }

[[gnu::always_inline]] inline bool iequals_at(std::string_view t, std::size_t i, std::string_view word) {
  return t.size() >= i + word.size() && same_word(t.substr(i, word.size()), word);
}

// From `from`, past the known run of base64url characters (`pure`) that a token's characters reach
// from there, none of which ends a word or a value: where the reading goes on.
std::size_t past_pure_run(std::string_view t, std::size_t from, const Spans* pure) {
  if (pure)
    for (auto [b, e] : *pure) {
      if (e <= from || e > t.size()) continue;
      std::size_t reached = b;
      if (b > from) {
        reached = skip_word_bytes<Skip::token>(t, from, b);
        while (reached < b && char_is(t[reached], kNameChar)) ++reached;
      }
      if (reached == b) from = e;
      break;
    }
  return from;
}

std::size_t word_end(std::string_view t, std::size_t from, const Spans* pure = nullptr) {
  from = past_pure_run(t, from, pure);
  // Most words are short: their first bytes one at a time, a long one's rest sixteen at a time.
  for (const std::size_t first = std::min(t.size(), from + 16); from < first; ++from)
    if (redact_stop(t[from])) return from;
  for (;;) {
    from = skip_word_bytes<Skip::token>(t, from, t.size());  // none of those ends a word
    if (from >= t.size() || redact_stop(t[from])) return from;
    ++from;
  }
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Where a word ends in a source text: where a credential's text ends, or a control character
// (which the caller's preparation may make a blank).
bool word_break(char c) { return redact_stop(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// The word at j (to the next stop) when it could be a credential: its end, else 0.
std::size_t credential_word_at(const Marked& m, std::size_t j) {
  std::size_t end = word_end(m.t, j, m.pure);
  if (end == j || iequals_at(m.t, j, kRedacted)) return 0;
  if (m.runs_on(end)) return end;
  std::string_view w = m.t.substr(j, end - j);
  if (w.size() > 1 && w.back() == '\\') w.remove_suffix(1);  // an escaped quote's backslash
  return could_be_credential_word(w) ? end : 0;
}

// The quote at `i` ('"', '\'' or an escaped '\"' inside a JSON text): its length, 0 for none.
[[gnu::always_inline]] inline std::size_t quote_at(std::string_view t, std::size_t i) {
  if (i < t.size() && (t[i] == '"' || t[i] == '\'')) return 1;
  if (i + 1 < t.size() && t[i] == '\\' && t[i + 1] == '"') return 2;
  return 0;
}

// Where the quoted text whose opening quote (of length q) is at j ends: at its closing quote, a
// JSON text's own escapes skipped over, or at the text's end.
std::size_t closing_quote(std::string_view t, std::size_t j, std::size_t q) {
  std::size_t end = j + q;
  while (end < t.size() && t.compare(end, q, t.substr(j, q)) != 0) end += (q == 1 && t[end] == '\\') ? 2 : 1;
  return std::min(end, t.size());
}

// A URL at j ("https://…", any scheme), a host's address with a path ("kv-prod.vault.azure.net/keys/…",
// its labels made of words, the last of letters only, a port allowed), or a resource's name
// ("arn:aws:kms:…", "urn:uuid:…", a lock's "opaquelocktoken:…"), one opening bracket allowed
// before it ("(https://…)"): a value that says where or which, whose own credentials (its user
// information, its credential-named query values) are read as the URL's.
bool url_at(std::string_view t, std::size_t j) {
  if (j < t.size() && t[j] == '(') ++j;
  if (j >= t.size() || !ascii_letter(t[j])) return false;
  std::size_t k = j;
  while (k < t.size() && k - j <= 32 && (redact_alnum(t[k]) || t[k] == '+' || t[k] == '-' || t[k] == '.')) ++k;
  if (k < t.size() && t[k] == ':') {
    if (t.compare(k, 3, "://") == 0) return k + 3 < t.size() && !redact_stop(t[k + 3]);
    const std::string_view scheme = t.substr(j, k - j);
    if (ascii_iequals(scheme, "arn") || ascii_iequals(scheme, "urn") || ascii_iequals(scheme, "opaquelocktoken"))
      return k + 1 < t.size() && !redact_stop(t[k + 1]);
  }
  // A host's name: labels of letters, digits and '-', joined by '.'.
  std::size_t h = j, labels = 0, last = j;
  while (h < t.size() && h - j <= 255) {
    std::size_t e = h;
    while (e < t.size() && e - h <= 63 && (redact_alnum(t[e]) || t[e] == '-')) ++e;
    if (e == h || e - h > 63 || !made_of_words(t.substr(h, e - h))) return false;
    ++labels;
    last = h;
    h = e;
    if (h + 1 < t.size() && t[h] == '.' && redact_alnum(t[h + 1])) {
      ++h;
      continue;
    }
    break;
  }
  if (labels < 2 || h - last < 2 || !std::all_of(t.begin() + last, t.begin() + h, ascii_letter)) return false;
  if (h < t.size() && t[h] == ':')
    for (++h; h < t.size() && ascii_digit(t[h]);) ++h;
  return h + 1 < t.size() && t[h] == '/' && !redact_stop(t[h + 1]);
}

// An auth-param at j, "name=value" or name="value" (a challenge's realm="api", error="…"; Digest's
// response="…"): its name is a word of letters, '-' and '_', and a value follows the '=' at once.
// A token68 credential ("dXNlcjpw+Q==") holds '=' only at its end.
bool auth_param_at(std::string_view t, std::size_t j) {
  std::size_t k = j;
  while (k < t.size() && k - j <= 32 && (ascii_letter(t[k]) || t[k] == '-' || t[k] == '_')) ++k;
  if (k == j || k >= t.size() || t[k] != '=' || !ascii_letter(t[j]) || !made_of_words(t.substr(j, k - j))) return false;
  return quote_at(t, k + 1) != 0 || (k + 1 < t.size() && !redact_stop(t[k + 1]) && t[k + 1] != '=');
}

// Where the list of auth-params from j ends: each "name=value" or name="value", after ',' and
// blanks.
std::size_t auth_params_end(std::string_view t, std::size_t j) {
  std::size_t end = j;
  for (std::size_t at = j; auth_param_at(t, at);) {
    std::size_t k = t.find('=', at) + 1;
    if (const std::size_t q = quote_at(t, k); q != 0) {
      k = std::min(t.size(), closing_quote(t, k, q) + q);
    } else {
      while (k < t.size() && !redact_stop(t[k])) ++k;
    }
    end = k;
    while (k < t.size() && (blank(t[k]) || t[k] == ',')) ++k;
    at = k;
  }
  return end;
}

// A word that is an Authorization scheme: a registered one (or one of the common ones), or a word
// of letters that could be no credential ("Bearer", "Token", "SharedKey"); else the header's
// credentials start at that word ("Authorization: 9f86d081…").
bool auth_scheme(std::string_view w) {
  static constexpr std::string_view kSchemes[] = {"Basic", "Bearer",       "Concealed",        "Digest",        "DPoP",
                                                  "GNAP",  "HOBA",         "Mutual",           "Negotiate",     "NTLM",
                                                  "OAuth", "PrivateToken", "SCRAM-SHA-1",      "SCRAM-SHA-256", "vapid",
                                                  "Token", "ApiKey",       "AWS4-HMAC-SHA256", "HMAC-SHA256"};
  for (std::string_view s : kSchemes)
    if (ascii_iequals(w, s)) return true;
  return std::all_of(w.begin(), w.end(), ascii_letter) && !could_be_credential_word(w);
}

bool redact_name_char(char c) { return char_is(c, kNameChar); }

// How a name's last words read, joined in small letters: the name of a key a machine makes, of
// one a person chooses, of a cursor (continuation ids: "skiptoken", "pagetoken"), or none.
enum class Listed : std::uint8_t { no, made, chosen, cursor };
Listed listed_name(std::string_view w) {
  // The lengths are the same in each case below: the letters alone are compared, inline.
  const auto is = [&](std::string_view name) {
    for (std::size_t k = 0; k < name.size(); ++k)
      if (w[k] != name[k]) return false;
    return true;
  };
  switch (w.size()) {
    case 3: return is("key") || is("sig") ? Listed::made : is("pwd") ? Listed::chosen : Listed::no;
    case 5: return is("token") ? Listed::made : Listed::no;
    case 6: return is("apikey") ? Listed::made : is("passwd") || is("secret") ? Listed::chosen : Listed::no;
    case 7: return is("idtoken") ? Listed::made : Listed::no;
    case 8: return is("password") ? Listed::chosen : Listed::no;
    case 9:
      if (is("signature") || is("assertion") || is("accesskey") || is("secretkey") || is("authtoken"))
        return Listed::made;
      return is("skiptoken") || is("pagetoken") || is("nexttoken") || is("synctoken") ? Listed::cursor : Listed::no;
    case 10:
      if (is("accountkey") || is("devicecode")) return Listed::made;
      return is("passphrase") ? Listed::chosen : is("deltatoken") ? Listed::cursor : Listed::no;
    case 11: return is("accesstoken") ? Listed::made : is("credentials") ? Listed::chosen : Listed::no;
    case 12:
      return is("codeverifier") || is("refreshtoken") || is("sessiontoken") || is("clientsecret") ? Listed::made
                                                                                                  : Listed::no;
    case 15: return is("sharedaccesskey") || is("subscriptionkey") ? Listed::made : Listed::no;
    case 17: return is("continuationtoken") ? Listed::cursor : Listed::no;
    case 21: return is("sharedaccesssignature") ? Listed::made : Listed::no;
    default: return Listed::no;
  }
}

// The name read case-blind by its words (cut at '_', '-', '.' and where camelCase or PascalCase
// starts one: "PassWord", "PASSWORD", "refreshToken", "SharedAccessKey", "APIKey", "device_code"):
// its last one, two or three words joined name a credential ("key", "token", "signature", "sig",
// "apikey", "accesstoken", "devicecode", … and those a person chooses: "password", "passwd",
// "pwd", "passphrase", "secret", "credentials"), unless its last one or two name a cursor
// ("skipToken", "page_token", "nextPageToken"). A person's when any word, or two joined, is one of
// those a person chooses.
NameKind credential_name(std::string_view name) {
  // The name's letters and digits in small letters, and where each word starts among them.
  constexpr std::size_t kMost = 64;
  if (name.empty() || name.size() > kMost) return NameKind::none;
  char folded[kMost];
  std::size_t starts[kMost + 1], n = 0, words = 0;
  for (std::size_t k = 0; k < name.size(); ++k) {
    const char c = name[k];
    if (!redact_alnum(c)) continue;
    const bool starts_word =
        k == 0 || !redact_alnum(name[k - 1]) ||
        (ascii_upper(c) &&
         (ascii_small(name[k - 1]) || (k + 1 < name.size() && ascii_small(name[k + 1]) && ascii_upper(name[k - 1]))));
    if (starts_word) starts[words++] = n;
    folded[n++] = ascii_lower(c);
  }
  if (words == 0) return NameKind::none;
  starts[words] = n;
  const std::string_view all(folded, n);
  // The last `count` words joined, and the words [w, w + count) joined.
  const auto last = [&](std::size_t count) {
    return count > words ? Listed::no : listed_name(all.substr(starts[words - count]));
  };
  const auto at = [&](std::size_t w, std::size_t count) {
    return listed_name(all.substr(starts[w], starts[std::min(words, w + count)] - starts[w]));
  };
  const Listed one = last(1), two = last(2);
  if (one == Listed::cursor || two == Listed::cursor) return NameKind::none;
  const auto named = [](Listed l) { return l == Listed::made || l == Listed::chosen; };
  if (!named(one) && !named(two) && !named(last(3))) return NameKind::none;
  for (std::size_t w = 0; w < words; ++w)
    if (at(w, 1) == Listed::chosen || (w + 1 < words && at(w, 2) == Listed::chosen)) return NameKind::chosen;
  return NameKind::made;
}

bool authorization_name(std::string_view name) {
  return same_word(name, "authorization") || same_word(name, "proxy-authorization");
}

// A list read by the names of its members: an Authorization header's auth-params, where Digest's
// "response" holds a credential; a challenge's, none of which does ("authorization" there names the
// server that grants tokens, not a header); a Cookie header's cookies, each value a credential; or
// a Set-Cookie header's cookies (the first, and each after a ',') and their attributes, which are
// none. [begin, end): where its members stand, end 0 for none.
struct NamedList {
  enum Kind : std::uint8_t { auth_params, challenge, cookies, set_cookies };
  std::size_t begin = 0, end = 0;
  Kind kind = auth_params;
};

// What a find of the marks keeps as it goes: the list it is in, and from where to where each list
// is read (a head is not settled inside one).
struct MarkState {
  NamedList list;
  Spans* reaches = nullptr;
  void enter(std::size_t anchor, std::size_t begin, std::size_t end, NamedList::Kind kind) {
    list = {begin, end, kind};
    if (reaches) reaches->emplace_back(anchor, end);
  }
  bool in(std::size_t i, NamedList::Kind kind) const { return i < list.end && list.kind == kind; }
};

// Whether the word after "Basic " is a plan's or a tier's name ("Basic B1", "EP1", "P1v2"): one or
// two capitals, one or two digits, and a version ("v2") after them, which no user and password in
// base64 of a credential's length is.
bool tier_name(std::string_view w) {
  while (!w.empty() && (char_is(w.back(), kClosing) || w.back() == '\\')) w.remove_suffix(1);
  std::size_t k = 0;
  while (k < w.size() && k < 2 && ascii_upper(w[k])) ++k;
  const std::size_t capitals = k;
  while (k < w.size() && k < capitals + 2 && ascii_digit(w[k])) ++k;
  if (capitals == 0 || k == capitals) return false;
  if (k < w.size() && (w[k] | 0x20) == 'v' && k + 1 < w.size() && ascii_digit(w[k + 1])) k += 2;
  return k == w.size();
}

// "Bearer <token>" and "Basic <token>": the scheme and its blanks stay. A challenge's parameters
// after it (Bearer realm="", error="invalid_token", authorization="https://…") are read each by its
// name, and a URL by its parts; after "Basic ", a tier's name is none ('Basic B1').
std::optional<Mark> scheme_mark(const Marked& m, std::size_t i, MarkState& state) {
  const std::string_view t = m.t;
  if ((t[i] | 0x20) != 'b' || !word_start(t, i)) return std::nullopt;
  for (std::string_view scheme : {std::string_view("bearer"), std::string_view("basic")}) {
    if (!iequals_at(t, i, scheme)) continue;
    std::size_t j = i + scheme.size();
    if (j >= t.size() || !blank(t[j])) continue;
    while (j < t.size() && blank(t[j])) ++j;
    if (auth_param_at(t, j)) {
      state.enter(i, j, auth_params_end(t, j), NamedList::challenge);
      return Mark{i, j, j};  // read on from the params, each by its name
    }
    if (url_at(t, j)) return std::nullopt;
    const std::size_t end = credential_word_at(m, j);
    if (end == 0 || (scheme == "basic" && !m.runs_on(end) && tier_name(t.substr(j, end - j)))) return std::nullopt;
    return Mark{i, j, end};
  }
  return std::nullopt;
}

// An Authorization header's value from j: "<scheme> <credentials>", "<scheme> <auth-params>", or
// "<credentials>" when the first word is no scheme.
std::optional<Mark> authorization_value(const Marked& m, std::size_t anchor, std::size_t j, MarkState& state) {
  const std::string_view t = m.t;
  const std::size_t first_end = word_end(t, j, m.pure);
  if (first_end == j) return std::nullopt;
  if (m.runs_on(first_end) || !auth_scheme(t.substr(j, first_end - j))) {
    if (url_at(t, j)) return std::nullopt;  // an address, no credential
    if (const std::size_t end = credential_word_at(m, j); end > 0) return Mark{anchor, j, end};
    return std::nullopt;
  }
  std::size_t k = first_end;
  while (k < t.size() && blank(t[k])) ++k;
  if (k > first_end && k < t.size() && !redact_stop(t[k])) {
    if (auth_param_at(t, k)) {
      state.enter(anchor, k, auth_params_end(t, k), NamedList::auth_params);
      return Mark{anchor, k, k};  // read on from the params, each by its name
    }
    if (const std::size_t end = credential_word_at(m, k); end > 0) return Mark{anchor, k, end};
    return std::nullopt;
  }
  if (m.runs_on(k) && k > first_end) return Mark{anchor, k, k};  // the credentials may follow
  return std::nullopt;
}

// Whether a cookie ("name=") follows at k, after blanks.
bool cookie_follows(std::string_view t, std::size_t k) {
  while (k < t.size() && blank(t[k])) ++k;
  const std::size_t name = k;
  while (k < t.size() && redact_name_char(t[k])) ++k;
  return k > name && k < t.size() && t[k] == '=';
}

// Where a Cookie header's cookies from j end ("a=1; b=2"), or a Set-Cookie header's (`set`): each
// cookie with its attributes ("; Path=/; Expires=Wed, 21 Oct 2026 07:28:00 GMT; HttpOnly"), several
// joined by ',' in one header, to the line's end.
std::size_t cookies_end(std::string_view t, std::size_t j, bool set) {
  std::size_t end = j;
  for (std::size_t at = j;;) {
    std::size_t k = at;
    while (k < t.size() && redact_name_char(t[k])) ++k;
    if (k == at || k >= t.size() || t[k] != '=') return end;
    ++k;
    if (const std::size_t q = quote_at(t, k); q != 0) k = std::min(t.size(), closing_quote(t, k, q) + q);
    while (k < t.size() && !redact_stop(t[k])) ++k;
    end = k;
    if (set) {
      // Its attributes, each to the next ';', the ',' before the next cookie, or the line's end.
      while (k < t.size() && t[k] == ';') {
        ++k;
        while (k < t.size() && t[k] != ';' && t[k] != '\r' && t[k] != '\n' && t[k] != '"' &&
               !(t[k] == ',' && cookie_follows(t, k + 1)))
          ++k;
        end = k;
      }
      if (k >= t.size() || t[k] != ',' || !cookie_follows(t, k + 1)) return end;
    } else if (k >= t.size() || t[k] != ';') {
      return end;
    }
    at = k + 1;
    while (at < t.size() && blank(t[at])) ++at;
  }
}

// Whether a name=value in the list at i is a credential: a cookie's value (of a Set-Cookie header,
// the first pair and each after a ','), Digest's response.
bool list_credential(const NamedList& list, std::string_view t, std::size_t i, std::string_view name) {
  switch (list.kind) {
    case NamedList::cookies: return true;
    case NamedList::set_cookies: {
      if (i == list.begin) return true;
      std::size_t k = i;
      while (k > list.begin && blank(t[k - 1])) --k;
      return k > list.begin && t[k - 1] == ',';
    }
    case NamedList::auth_params: return same_word(name, "response");
    case NamedList::challenge: return false;
  }
  return false;
}

// Whether a list's next member follows a '&' or ';' at k - 1 ("&next=1", ";Database=d",
// ";Initial Catalog=d"), or nothing more of the value does (the end, a blank, a line's end).
bool member_follows(std::string_view t, std::size_t k) {
  if (k >= t.size() || blank(t[k]) || t[k] == '\r' || t[k] == '\n') return true;
  std::size_t n = k;
  while (n < t.size() && n - k <= 64 && (redact_name_char(t[n]) || (t[n] == ' ' && redact_name_char(t[n - 1])))) ++n;
  return n > k && n < t.size() && t[n] == '=' && t[n - 1] != ' ';
}

// Whether a named value begins at k: a name, in quotes or not, then '=' or ':' after blanks
// ("signature=", "clientSecret = ", "\"password\": ").
bool named_value_at(std::string_view t, std::size_t k) {
  const std::size_t q = k < t.size() && (t[k] == '"' || t[k] == '\'') ? 1 : 0;
  std::size_t n = k + q;
  const std::size_t name = n;
  while (n < t.size() && n - name <= 64 && redact_name_char(t[n])) ++n;
  if (n == name || !ascii_letter(t[name])) return false;
  if (q != 0 && n < t.size() && t[n] == t[k]) ++n;
  while (n < t.size() && blank(t[n])) ++n;
  return n < t.size() && (t[n] == '=' || t[n] == ':') && !(t[n] == ':' && t.compare(n, 3, "://") == 0);
}

// Where a value a person chose (a password, a passphrase, a secret) ends, unquoted, from j: at the
// next blank or control character, or at a quote, a closing bracket or a JSON escape ("\n", "\"")
// that closes what holds the name, or at a sign another named value follows; in "name=value" (no
// blank round '=') at a '&' or ';' that a list's next member follows (a query, a form body, a
// connection string), and in a URL's query at '#'. A sentence's full stop or comma before the blank is no part of it,
// nor, in a whole text, before the end.
std::size_t person_value_end(std::string_view t, std::size_t j, bool joined, bool query, bool head, const Spans* pure) {
  const auto closes = [&](std::size_t k) { return k >= t.size() || word_break(t[k]) || t[k] == '.' || t[k] == ':'; };
  std::size_t k = past_pure_run(t, j, pure), depth = 0;
  for (;; ++k) {
    k = skip_word_bytes<Skip::token>(t, k, t.size());
    if (k >= t.size()) break;
    const char c = t[k];
    if (blank(c) || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) break;
    if ((joined && (c == '&' || c == ';') && member_follows(t, k + 1)) || (query && c == '#')) return k;
    if (c == '\\' && k + 1 < t.size() && std::string_view("nrt\"").find(t[k + 1]) != std::string_view::npos) break;
    // Another named value begins after the sign, or with the quote of its name ("x1&signature=…",
    // "x1\"password\": …"): what the value holds ends here, so that the next one is read by its name.
    if (!redact_name_char(c) && (named_value_at(t, k + 1) || ((c == '"' || c == '\'') && named_value_at(t, k)))) break;
    if (c == '"' || c == '\'' || c == '`') {
      if (closes(k + 1)) break;
    } else if (c == '(' || c == '[' || c == '{' || c == '<') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}' || c == '>') {
      if (depth == 0 && closes(k + 1)) break;
      depth -= depth > 0;
    }
  }
  if (k > j + 1 && (k < t.size() || !head) && (t[k - 1] == '.' || t[k - 1] == ',' || t[k - 1] == ';')) --k;
  return k;
}

// The key prefix at i that its issuer documents (a provider's, a host's, a service's the runtime
// talks to): its length, 0 for none.
std::size_t key_prefix_at(std::string_view t, std::size_t i) {
  const auto is = [&]<std::size_t N>(const char(&prefix)[N]) {
    if (t.size() - i < N - 1) return false;
    for (std::size_t k = 1; k < N - 1; ++k)  // the first is the switch's
      if (t[i + k] != prefix[k]) return false;
    return true;
  };
  switch (t[i]) {
    case 's': return is("sk-") || is("sk_") ? 3 : 0;  // OpenAI, Anthropic, OpenRouter, DeepSeek; ElevenLabs, Stripe
    case 'r': return is("rk_") || is("r8_") ? 3 : 0;
    case 'p': return is("pk_live_") ? 8 : is("pplx-") ? 5 : 0;
    case 'A': return is("AIza") || is("AKIA") || is("ASIA") ? 4 : 0;
    case 'g':
      if (is("ghp_") || is("gho_") || is("ghu_") || is("ghs_") || is("ghr_") || is("gsk_")) return 4;
      return is("github_pat_") ? 11 : is("glpat-") ? 6 : 0;
    case 'x':
      if (is("xoxb-") || is("xoxp-") || is("xoxa-") || is("xoxr-") || is("xoxs-") || is("xapp-")) return 5;
      return is("xai-") ? 4 : 0;
    case 'h': return is("hf_") ? 3 : 0;
    case 'y': return is("ya29.") ? 5 : 0;
    case 't': return is("tvly-") ? 5 : is("tgp_v1_") ? 7 : 0;
    case 'n': return is("npm_") ? 4 : is("nvapi-") ? 6 : 0;
    case 'c': return is("csk-") ? 4 : 0;
    case 'f': return is("fw_") ? 3 : 0;
    case 'S': return is("SG.") ? 3 : 0;  // SendGrid
    case 'G': return is("GOCSPX-") ? 7 : 0;
    default: return 0;
  }
}

// Whether what ends at `end` is a name whose value follows ("token: refreshToken = …"): '=' or ':'
// after blanks.
bool names_a_value(std::string_view t, std::size_t end) {
  while (end < t.size() && blank(t[end])) ++end;
  return end < t.size() && (t[end] == '=' || t[end] == ':');
}

// Whether a name or an unquoted value judged no credential holds no mark of its own, so that the
// scan may go on past the value (when it names no value itself): no ':', '=' or '@' (a named
// value, a URL's parts), and no word in it that could begin one (a key prefix, a JWT's "eyJ", a
// scheme's or a PEM armour's 'B').
bool holds_no_mark(std::string_view t, std::size_t begin, std::size_t end) {
  bool starts = true, after_dash = false;  // a word starts at k; after a '-' (no key prefix, no JWT)
  for (std::size_t k = begin; k < end; ++k) {
    const char c = t[k];
    const std::uint8_t kind = kCharKinds[static_cast<unsigned char>(c)];
    if ((kind & kAlnum) != 0 || c == '_') {
      if (starts) {
        if ((c | 0x20) == 'b') return false;  // after '-' too: "-----BEGIN", "x-Bearer"
        if (!after_dash && (c == 'e' || ((kind & kPrefixStart) != 0 && key_prefix_at(t, k) != 0))) return false;
        starts = false;
      }
      continue;
    }
    if (c != '-' && c != '.' && c != '/') return false;
    starts = true;
    after_dash = c == '-';
  }
  return true;
}

// name=value, name = value, name: value and "name": "value" of the credential names; the name,
// its separator and the quotes stay. Out of line: the scan's loop over every word start, which
// most texts run without a named value, stays small.
[[gnu::noinline]] std::optional<Mark> named_mark(const Marked& m, std::size_t i, MarkState& state) {
  const std::string_view t = m.t;
  // A name starts after no name's character, but a quoted one may follow a word ("x1\"password\": …").
  if (i > 0 && (t[i - 1] == '\\' || (redact_name_char(t[i - 1]) && t[i] != '"' && t[i] != '\''))) return std::nullopt;
  const std::size_t open = quote_at(t, i);
  if (open == 0 && !redact_name_char(t[i])) return std::nullopt;
  const std::size_t name_begin = i + open;
  std::size_t j = name_begin;
  while (j < t.size() && redact_name_char(t[j])) ++j;
  if (j == name_begin || j - name_begin > 64) return std::nullopt;
  const std::string_view name = t.substr(name_begin, j - name_begin);
  if (open != 0) {
    if (t.compare(j, open, t.substr(i, open)) != 0) return std::nullopt;
    j += open;
  }
  if (j >= t.size()) return std::nullopt;
  // The separator, with blanks round it but for "name=value" (aws_secret_access_key = …).
  bool equals = false, spaced = false;
  {
    std::size_t k = j;
    while (k < t.size() && blank(t[k])) ++k;
    if (k >= t.size()) return std::nullopt;
    if (t[k] == '=' && open == 0) {
      equals = true;
      spaced = k > j;
    } else if (t[k] != ':') {
      return std::nullopt;
    }
    j = k + 1;
    while (j < t.size() && blank(t[j])) ++j;
    spaced = spaced || (equals && t[j - 1] != '=');
  }
  // A mark already there stays, whatever the name (the first thing a text redacted again meets).
  if (j >= t.size() || iequals_at(t, j + quote_at(t, j), kRedacted)) return std::nullopt;
  const bool joined = equals && !spaced;  // "name=value", as a query, a form or a connection string joins them
  const bool query = joined && i > 0 && (t[i - 1] == '?' || t[i - 1] == '&');
  const bool in_list = i < state.list.end;
  // Inside a challenge, "authorization" names the server that grants tokens (a URL), not a header:
  // its value is judged as a key's.
  const bool challenged = state.in(i, NamedList::challenge) && authorization_name(name);
  const bool authorization = authorization_name(name) && !challenged;
  NameKind kind = challenged ? NameKind::made : authorization ? NameKind::none : credential_name(name);
  // What a person chose is read to the end of its value; a list's members by their place in it.
  const bool person = kind == NameKind::chosen;
  bool code = false;
  if (kind == NameKind::none && joined) {
    if (in_list && list_credential(state.list, t, i, name)) {
      kind = NameKind::chosen;
    } else {
      code = same_word(name, "code");  // an authorization code, in a URL's query or a form body
    }
  }
  const bool cookie = !authorization && kind == NameKind::none && !equals &&
                      (same_word(name, "cookie") || same_word(name, "set-cookie"));
  if (!authorization && !cookie && !code && kind == NameKind::none) return std::nullopt;
  std::size_t begin = j, end = j;
  const std::size_t q = quote_at(t, j);
  if (q != 0) {
    begin = j + q;
    end = closing_quote(t, j, q);
  } else {
    if (t[j] == '{' || t[j] == '[') return std::nullopt;  // a JSON object or list, not a value of its own
    end = person && !redact_stop(t[j]) ? person_value_end(t, j, joined, query, m.head, m.pure) : word_end(t, j, m.pure);
  }
  if (cookie) {
    // Its cookies are read each by its name, inside its quotes when quoted.
    const std::string_view within = q == 0 ? t : t.substr(0, end);
    const bool set = same_word(name, "set-cookie");
    state.enter(i, begin, cookies_end(within, begin, set), set ? NamedList::set_cookies : NamedList::cookies);
    return Mark{i, begin, begin};
  }
  if (end == begin || iequals_at(t, begin, kRedacted)) return std::nullopt;
  if (authorization) {
    // Its scheme stays; what follows it is judged, inside its quotes when quoted.
    if (q == 0) return authorization_value(m, i, begin, state);
    const Marked inside{t.substr(0, end), m.head && end >= t.size()};
    return authorization_value(inside, i, begin, state);
  }
  // In a query or a connection string ("?key=…&", ";Password=…;") the value is a value whatever
  // it looks like; so is a code, which is one only there ("?code=…", "code=…&state=…").
  const bool listed = joined && ((i > 0 && (t[i - 1] == '?' || t[i - 1] == '&' || t[i - 1] == ';')) ||
                                 (end < t.size() && (t[end] == '&' || t[end] == ';')));
  if (code && !query && !(end < t.size() && t[end] == '&')) return std::nullopt;
  if (!code && !listed && !m.runs_on(end) && !could_be_credential(t.substr(begin, end - begin), q != 0, kind))
    return q == 0 && !names_a_value(t, end) && holds_no_mark(t, name_begin, name_begin + name.size()) &&
                   holds_no_mark(t, begin, end)
               ? std::optional<Mark>(Mark{i, end, end})
               : std::nullopt;
  // An address keeps all but its own credentials, which the scan reads next.
  if (url_at(t, begin)) return std::nullopt;
  return Mark{i, begin, end};
}

// Where an address's authority ends: its user information may hold any sign but those that end a
// URL or its authority ('/', '?', '#', blanks, quotes, brackets).
bool ends_authority(char c) {
  return static_cast<unsigned char>(c) <= ' ' || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '"' ||
         c == '<' || c == '>' || c == '`' || c == '\\' || c == '{' || c == '}' || c == '|' || c == '^';
}

// scheme://user:password@host: the user information goes, to the authority's last '@'
// ("https://u:Tr0ub4dor&3@host/"), but a user's name alone that could be no credential stays. In a head, an address
// that runs into its end may have its '@' past it.
std::optional<Mark> user_info_mark(const Marked& m, std::size_t i) {
  const std::string_view t = m.t;
  if (t[i] != ':' || t.compare(i, 3, "://") != 0) return std::nullopt;
  std::size_t end = i + 3;
  while (end < t.size() && !ends_authority(t[end])) ++end;
  const auto at = t.substr(i + 3, end - i - 3).rfind('@');
  if (at == std::string_view::npos && m.runs_on(end) && end > i + 3) return Mark{i, i + 3, end};
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  // A user's name with no password ("ssh://git@github.com/…") is a name, unless it could be a
  // credential itself (a token sent as the user).
  const std::string_view user = t.substr(i + 3, at);
  if (user.find(':') == std::string_view::npos && !could_be_credential_word(user)) return std::nullopt;
  return Mark{i, i + 3, i + 3 + at};
}

std::size_t b64url_run(std::string_view t, std::size_t i) {
  std::size_t n = 0;
  while (i + n < t.size() && redact_b64url(t[i + n])) ++n;
  return n;
}

// A JWT: "eyJ" then base64url, '.', base64url, '.', and a signature that may be empty. In a head,
// one that runs into its end goes too.
std::optional<Mark> jwt_mark(const Marked& m, std::size_t i) {
  const std::string_view t = m.t;
  if (t[i] != 'e' || t.compare(i, 3, "eyJ") != 0 || (i > 0 && redact_b64url(t[i - 1]))) return std::nullopt;
  std::size_t p = i + b64url_run(t, i);
  if (m.runs_on(p)) return Mark{i, i, t.size()};
  if (p >= t.size() || t[p] != '.') return std::nullopt;
  const std::size_t second = b64url_run(t, p + 1);
  if (m.runs_on(p + 1 + second)) return Mark{i, i, t.size()};
  if (second == 0 || p + 1 + second >= t.size() || t[p + 1 + second] != '.') return std::nullopt;
  p += 1 + second + 1;
  p += b64url_run(t, p);
  return Mark{i, i, p};
}

// Tokens that announce themselves: the key prefixes of providers and hosts, unless what follows
// the prefix is made of words (a deployment "sk-finetune-llama3-8b-instruct-v2").
std::optional<Mark> prefixed_mark(const Marked& m, std::size_t i) {
  constexpr std::size_t kLeast = 16;  // characters after the prefix (an AWS key id has 16)
  const std::string_view t = m.t;
  if (!char_is(t[i], kPrefixStart)) return std::nullopt;
  if (!word_start(t, i) || (i > 0 && t[i - 1] == '-')) return std::nullopt;
  const std::size_t prefix = key_prefix_at(t, i);
  if (prefix == 0) return std::nullopt;
  std::size_t end = i + prefix;
  while (end < t.size() && (redact_b64url(t[end]) || t[end] == '.')) ++end;
  // A head's last word may be a key that goes on past it.
  const bool runs_on = m.runs_on(end);
  while (!runs_on && end > i + prefix && t[end - 1] == '.') --end;  // a sentence's full stop
  if (runs_on) return Mark{i, i, end};
  if (end - i - prefix < kLeast) return std::nullopt;
  // A name is words joined by signs; a key's random run has none.
  const std::string_view rest = t.substr(i + prefix, end - i - prefix);
  if (rest.find_first_of("-_.") != std::string_view::npos && made_of_words(rest)) return std::nullopt;
  return Mark{i, i, end};
}

// An AWS secret access key beside the access key id that ends at k ("AKIA… wJalr…", "AKIA…,wJalr…"
// as a credentials file's row, "\"AKIA…\", \"wJalr…\""): 40 characters of base64 standing alone after
// a few separators (blanks, quotes, ',', ';', ':', '|', '='), not made of words.
std::optional<Mark> aws_secret_after(const Marked& m, std::size_t anchor, std::size_t k) {
  const std::string_view t = m.t;
  constexpr std::size_t kSecret = 40;
  std::size_t s = k;
  while (s < t.size() && s - k < 8 && std::string_view(" \t\r\n\"',;:|=\\").find(t[s]) != std::string_view::npos) ++s;
  if (s == k) return std::nullopt;
  std::size_t e = s;
  while (e < t.size() && e - s <= kSecret && (redact_alnum(t[e]) || t[e] == '+' || t[e] == '/')) ++e;
  if (e > s && m.runs_on(e)) return Mark{anchor, s, e};
  if (e - s != kSecret || (e < t.size() && t[e] == '=') || made_of_words(t.substr(s, kSecret))) return std::nullopt;
  return Mark{anchor, s, e};
}

// Whether t[p, p + n) is white space or JSON's escape of it ("\n"), as a PEM block's lines are
// joined: its length from p (forward) or to p (back), 0 for none.
std::size_t pem_space(std::string_view t, std::size_t p, bool back) {
  const auto white = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const auto escape = [](char c) { return c == 'n' || c == 'r' || c == 't'; };
  if (!back) {
    if (p < t.size() && white(t[p])) return 1;
    return p + 1 < t.size() && t[p] == '\\' && escape(t[p + 1]) ? 2 : 0;
  }
  if (p > 0 && white(t[p - 1])) return 1;
  return p > 1 && t[p - 2] == '\\' && escape(t[p - 1]) ? 2 : 0;
}

// A PEM private key block, wherever it stands, from the "BEGIN" at i ("-----BEGIN RSA PRIVATE
// KEY-----" … "-----END RSA PRIVATE KEY-----"): its armour lines stay, what is between them goes
// (the white space at its edges kept). One cut short goes as far as its text does (base64, line
// breaks, a legacy block's headers), when a run of 16 base64 characters begins it.
std::optional<Mark> pem_mark(const Marked& m, std::size_t i) {
  const std::string_view t = m.t;
  if (t.compare(i, 6, "BEGIN ") != 0 || i < 5 || t.compare(i - 5, 5, "-----") != 0) return std::nullopt;
  std::size_t k = i + 6;
  while (k < t.size() && k - i <= 48 && (ascii_upper(t[k]) || t[k] == ' ')) ++k;
  const std::string_view label = t.substr(i + 6, k - i - 6);
  if (!(label.ends_with("PRIVATE KEY") || label.ends_with("PRIVATE KEY BLOCK")) || t.compare(k, 5, "-----") != 0)
    return std::nullopt;
  std::size_t begin = k + 5, end = begin;
  bool closed = false;
  for (; end < t.size(); ++end) {
    const char c = t[end];
    if (c == '-' && t.compare(end, 9, "-----END ") == 0) {
      closed = true;
      break;
    }
    if (!(redact_alnum(c) || pem_space(t, end, false) ||
          std::string_view("+/=\\ :,-").find(c) != std::string_view::npos))
      break;
  }
  while (begin < end)
    if (const std::size_t n = pem_space(t, begin, false); n > 0)
      begin += n;
    else
      break;
  if (!closed && m.runs_on(end)) return Mark{i, begin, t.size()};
  while (end > begin)
    if (const std::size_t n = pem_space(t, end, true); n > 0)
      end -= n;
    else
      break;
  if (!closed) {
    std::size_t run = begin;
    while (run < end && (redact_alnum(t[run]) || t[run] == '+' || t[run] == '/')) ++run;
    if (run - begin < 16) return std::nullopt;
  }
  if (end <= begin) return std::nullopt;
  return Mark{i, begin, end};
}

// How near a base64url run's end a mark inside it may start ("…-Bearer <token>"): more than a
// scheme's name and its blank.
constexpr std::size_t kNoMarkInRun = 16;

// The marks of t[from, to), each reached from where the one before it ends, in `marks`.
// `reaches`: from where to where each list read by its names is read.
void find_marks(const Marked& m, std::size_t from, std::size_t to, std::vector<Mark>& marks, Spans* reaches = nullptr) {
  const std::string_view t = m.t;
  MarkState state;
  state.reaches = reaches;
  const bool colon_or_equals =
      holds_outside(t, from, t.size(), m.pure, ':') || holds_outside(t, from, t.size(), m.pure, '=');
  const bool url = colon_or_equals && holds_outside(t, from, t.size(), m.pure, std::string_view("://"));
  std::size_t next_pure = 0;  // the first of m.pure that may hold i or follow it
  for (std::size_t i = from; i < to;) {
    // After a letter, a digit or '_' no mark starts but a URL's "://": a word is passed over.
    // (A quote after a word may open a name: it is looked at.)
    if (i > 0 && !word_start(t, i) && t[i] != ':' && t[i] != '"' && t[i] != '\'') {
      // Where the run of base64url characters ends within kNoMarkInRun of i (a word of letters,
      // digits and '_' that no '-' follows ends it, as "gpt-4o-mini" does soon after), the run is
      // passed over at once, to the end of the word.
      if (const std::size_t w = skip_word_end(t, i, to); [&] {
            std::size_t r = w;
            while (r < to && r <= i + kNoMarkInRun && redact_b64url(t[r])) ++r;
            return r <= i + kNoMarkInRun;
          }()) {
        i = w < to && t[w] != ':' && t[w] != '"' && t[w] != '\'' ? w + 1 : w;
        continue;
      }
      // Inside a run of base64url characters (a long token, a long value) no mark starts either but
      // near its end: each place follows a name's character (no named value), and a word starting
      // there follows '-' (no key prefix, no JWT) with no blank for a scheme to stand before.
      // A run known to be of them is passed over without a look.
      std::size_t run = i;
      if (m.pure)
        while (next_pure < m.pure->size() && (*m.pure)[next_pure].second <= i) ++next_pure;
      if (m.pure && next_pure < m.pure->size() && (*m.pure)[next_pure].second <= to) {
        const auto [b, e] = (*m.pure)[next_pure];
        if (b > i) {
          run = skip_word_bytes<Skip::b64url>(t, i, b);
          while (run < b && redact_b64url(t[run])) ++run;
        }
        if (run >= b) run = skip_word_bytes<Skip::b64url>(t, e, to);
      } else {
        run = skip_word_bytes<Skip::b64url>(t, i, to);
      }
      if (run > i + kNoMarkInRun) i = run - kNoMarkInRun;
      i = skip_word_bytes<Skip::word>(t, i, to);
      while (i < to && (redact_alnum(t[i]) || t[i] == '_')) ++i;
      if (i < to && t[i] != ':' && t[i] != '"' && t[i] != '\'') ++i;
      continue;
    }
    // Each mark's first character looked at here, so that most places call none of them.
    const char c = t[i];
    std::optional<Mark> found;
    if ((c | 0x20) == 'b') found = scheme_mark(m, i, state);
    if (!found && colon_or_equals && (redact_name_char(c) || quote_at(t, i) != 0) &&
        (i == 0 || !(t[i - 1] == '\\' || (redact_name_char(t[i - 1]) && c != '"' && c != '\''))))
      found = named_mark(m, i, state);
    if (!found && url && c == ':') found = user_info_mark(m, i);
    if (!found && c == 'e') found = jwt_mark(m, i);
    if (!found && char_is(c, kPrefixStart)) found = prefixed_mark(m, i);
    if (!found && c == 'B') found = pem_mark(m, i);
    if (!found) {
      ++i;
      continue;
    }
    if (found->end > found->begin) marks.push_back(*found);
    i = std::max(found->end, i + 1);
    // An AWS access key id's secret beside it.
    if (found->end - found->begin == 20 &&
        (t.compare(found->begin, 4, "AKIA") == 0 || t.compare(found->begin, 4, "ASIA") == 0))
      if (const std::optional<Mark> secret = aws_secret_after(m, found->anchor, found->end)) {
        marks.push_back(*secret);
        i = secret->end;
      }
  }
}

// What a head holds past what is settled: enough for a secret's piece in its longest form (each
// character as a JSON "\u0041" escape) and a marked form's name, so that one crossing it is seen
// whole.
constexpr std::size_t kHeadMargin = 256;

// Whether a prepared text may be split between t[i - 1] and t[i]: two printable ASCII characters
// that are not blanks.
bool split_point(std::string_view t, std::size_t i) {
  const auto graphic = [](char c) { return c > ' ' && c < 0x7F; };
  return i > 0 && i < t.size() && graphic(t[i - 1]) && graphic(t[i]);
}

// From i, past a token's characters before `to` (as skip_word_bytes<Skip::token>), with where the
// base64url characters from i end (at most there) in `b64url_end`, in the same pass.
std::size_t skip_token_bytes(std::string_view t, std::size_t i, std::size_t to, std::size_t& b64url_end) {
  const auto load = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data() + k)); };
  const auto rest = [](__m128i x) {
    return _mm_or_si128(in_range<'-', '/'>(x),
                        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('+')), _mm_cmpeq_epi8(x, _mm_set1_epi8('='))));
  };
  bool b64url = true;
  while (i + 16 <= to) {
    if (i + 64 <= to) {
      __m128i token = _mm_set1_epi8(-1), b = token;
      for (std::size_t k = 0; k < 64; k += 16) {
        const __m128i x = load(i + k), bk = skipped_bytes<Skip::b64url>(x);
        b = _mm_and_si128(b, bk);
        token = _mm_and_si128(token, _mm_or_si128(bk, rest(x)));
      }
      if (_mm_movemask_epi8(token) == 0xFFFF && (!b64url || _mm_movemask_epi8(b) == 0xFFFF)) {
        i += 64;
        continue;
      }
    }
    const __m128i x = load(i), b = skipped_bytes<Skip::b64url>(x);
    const auto token = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(b, rest(x))));
    if (b64url) {
      if (const auto bm = static_cast<unsigned>(_mm_movemask_epi8(b)); bm != 0xFFFF) {
        b64url = false;
        b64url_end = i + static_cast<std::size_t>(std::countr_zero(~bm));
      }
    }
    if (token != 0xFFFF) {
      const std::size_t end = i + static_cast<std::size_t>(std::countr_zero(~token));
      if (b64url) b64url_end = end;
      return end;
    }
    i += 16;
  }
  if (b64url) b64url_end = i;
  return i;
}

// Reads a text through its marks and secrets piece by piece: each round looks at what is not yet
// settled (at most a margin looked at again), settles all of it but a margin, and no part of the
// text is read again from its start.
class HeadReader {
 public:
  HeadReader(std::string_view raw, const SecretForms::Prepared* forms, std::string (*prepare)(std::string_view))
      : raw_(raw), forms_(forms), prepare_(prepare) {}

  // What the text gives, until more than `chars` characters are shown or the text ends.
  RedactedHead read(std::size_t chars) {
    // Bytes: a text of more bytes than characters takes more rounds.
    std::size_t step = chars + kHeadMargin, shown = 0;
    grow(step);
    std::string out;
    for (;;) {
      const std::string_view t = text();
      const bool whole = read_ == raw_.size();
      std::vector<Mark> marks;
      Spans spans, lists;
      collect(t, whole, marks, spans, lists);
      std::size_t settle = t.size();
      if (!whole) settle = settle_point(t, marks, spans, lists);
      if (settle <= settled_) {
        if (whole) return RedactedHead{std::move(out), false};
        // A credential runs on past what is read: read further, twice as far each time.
        step *= 2;
        grow(step);
        continue;
      }
      Spans before;
      for (auto [b, e] : spans)
        if (b < settle) before.emplace_back(b, std::min(e, settle));
      std::sort(before.begin(), before.end());
      const std::size_t size_before = out.size();
      // A credential ending where the last round settled, and one beginning there, are one.
      const std::size_t last_end = append_replaced(out, t, settled_, settle, before, taken_to_ == settled_);
      taken_to_ = last_end;
      shown += chars_count(std::string_view(out).substr(size_before));
      settled_ = settle;
      if (shown > chars) {
        RedactedHead r{std::move(out), true};
        r.text.resize(chars_prefix_size(r.text, chars));
        return r;
      }
      if (whole && settled_ == t.size()) return RedactedHead{std::move(out), false};
      grow(step);
    }
  }

 private:
  // The prepared text, or the source itself while the preparation has left all of it as it is (a
  // message of plain words and tokens is not copied).
  std::string_view text() const { return changed_ ? std::string_view(prepared_) : raw_.substr(0, read_); }

  // Reads `bytes` more of the source, on to the end of the word that falls in (so that a long
  // credential is read in one piece) and a margin past it, and to a point where it may be split.
  void grow(std::size_t bytes) {
    if (read_ >= raw_.size()) return;
    std::size_t end = std::min(raw_.size(), read_ + bytes);
    // The run of a token's characters the read first goes on through (a long credential): the
    // preparation leaves it as it is, so the most of it is taken as it stands.
    const std::size_t run_begin = end;
    std::size_t b64url_end = end;
    end = skip_token_bytes(raw_, end, raw_.size(), b64url_end);
    const std::size_t run_end = end;
    for (;;) {
      if (end >= raw_.size() || word_break(raw_[end])) break;
      ++end;
      end = skip_word_bytes<Skip::token>(raw_, end, raw_.size());
    }
    // And a margin past it, so that the word is seen to end.
    end = std::min(raw_.size(), end + kHeadMargin);
    while (end < raw_.size() && utf8_continuation(raw_[end])) ++end;
    if (prepare_) {
      while (end < raw_.size() && !split_point(raw_, end)) ++end;
      // Cut inside the run, each cut between two of its characters.
      constexpr std::size_t kLongRun = 256;
      if (run_end - run_begin >= kLongRun) {
        take(read_, run_begin + 1, false);
        // Where the middle stands in the text, and the base64url run it begins with.
        const std::size_t at = changed_ ? prepared_.size() : run_begin + 1;
        if (const std::size_t pure = std::min(b64url_end, run_end - 1); pure > run_begin + 1 + kLongRun / 2)
          pure_.emplace_back(at, at + (pure - run_begin - 1));
        take(run_begin + 1, run_end - 1, true);
        take(run_end - 1, end, false);
      } else {
        take(read_, end, false);
      }
    }
    read_ = end;
  }

  // raw_[from, to) prepared (or, `as_is`, as it stands), after what is prepared before it.
  void take(std::size_t from, std::size_t to, bool as_is) {
    const std::string_view source = raw_.substr(from, to - from);
    if (as_is) {
      if (changed_) append(source);
      return;
    }
    std::string piece = prepare_(source);
    if (!changed_) {
      if (piece == source) return;
      changed_ = true;
      // What is read so far and as much again, at most the rest of the source.
      const std::size_t have = from + piece.size();
      prepared_.reserve(have + std::min(have, raw_.size() - to));
      prepared_.assign(raw_.substr(0, from));
    }
    append(std::move(piece));
  }

  void append(std::string piece) {
    if (prepared_.empty() && prepared_.capacity() < piece.size()) {
      prepared_ = std::move(piece);
      return;
    }
    append(std::string_view(piece));
  }
  void append(std::string_view piece) {
    // Room for as much again: a long text is read in few rounds, each not copying again what the
    // ones before prepared.
    if (prepared_.capacity() < prepared_.size() + piece.size())
      prepared_.reserve(std::max(2 * prepared_.size(), prepared_.size() + piece.size()));
    prepared_ += piece;
  }

  // The marks and the secrets of what is not settled: secrets are looked for outside the marks
  // (and a little into them, for one that crosses a mark's edge), for a mark goes whole.
  // `lists`: from where to where each list read by its names is read.
  void collect(std::string_view t, bool whole, std::vector<Mark>& marks, Spans& spans, Spans& lists) const {
    const Marked m{t, !whole, &pure_};
    find_marks(m, settled_, t.size(), marks, &lists);
    for (const Mark& k : marks) spans.emplace_back(k.begin, k.end);
    if (!forms_) return;
    constexpr std::size_t kEdge = 6 * kSecretPiece;
    std::size_t gap = settled_;
    for (const Mark& k : marks) {
      if (k.begin > gap) secret_spans(t, gap, std::min(t.size(), k.begin + kEdge), *forms_, spans, &pure_);
      gap = std::max(gap, k.end > kEdge ? k.end - kEdge : 0);
    }
    if (gap < t.size()) secret_spans(t, gap, t.size(), *forms_, spans, &pure_);
  }

  // Where what is read may be settled: a margin before its end, moved past a credential that
  // crosses there, or back before one that runs on to the end.
  std::size_t settle_point(std::string_view t, const std::vector<Mark>& marks, const Spans& spans,
                           const Spans& lists) const {
    if (t.size() <= kHeadMargin) return 0;
    Spans reach;  // from where each credential's reading starts to its end, and each list read by names
    for (const Mark& k : marks) reach.emplace_back(k.anchor, k.end);
    for (auto [b, e] : spans) reach.emplace_back(b, e);
    for (auto [b, e] : lists) reach.emplace_back(b, e);
    std::sort(reach.begin(), reach.end());
    std::size_t s = t.size() - kHeadMargin;
    for (std::size_t k = 0; k < reach.size();) {
      std::size_t b = reach[k].first, e = reach[k].second;
      for (++k; k < reach.size() && reach[k].first < e; ++k) e = std::max(e, reach[k].second);
      if (b < s && s < e) s = e < t.size() ? e : b;
      if (b >= s) break;
    }
    return s;
  }

  static std::size_t chars_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += !utf8_continuation(c);
    return n;
  }

  std::string_view raw_;
  const SecretForms::Prepared* forms_;
  std::string (*prepare_)(std::string_view);
  std::string prepared_;
  bool changed_ = false;  // the preparation changed some of what is read: the text is prepared_
  Spans pure_;            // runs of the text of base64url characters only, in order
  std::size_t read_ = 0, settled_ = 0;
  std::size_t taken_to_ = std::string_view::npos;  // where the last credential taken out ends
};

}  // namespace
}  // namespace gax_base::redact_internal

namespace gax_base {

std::string redact_credentials(std::string_view text, const SecretForms& secrets, TextEnd end) {
  const redact_internal::Marked m{text, end == TextEnd::head};
  std::vector<redact_internal::Mark> marks;
  redact_internal::find_marks(m, 0, text.size(), marks);
  redact_internal::Spans spans;
  for (const redact_internal::Mark& k : marks) spans.emplace_back(k.begin, k.end);
  if (secrets.prepared_) redact_internal::secret_spans(text, 0, text.size(), *secrets.prepared_, spans);
  if (spans.empty()) return std::string(text);
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  redact_internal::append_replaced(out, text, 0, text.size(), spans);
  return out;
}

std::string redact_credentials(std::string_view text, std::span<const std::string_view> secrets, TextEnd end) {
  return redact_credentials(text, SecretForms(secrets), end);
}

RedactedHead redact_credentials_head(std::string_view text, std::size_t chars, const SecretForms& secrets,
                                     std::string (*prepare)(std::string_view)) {
  return redact_internal::HeadReader(text, secrets.prepared_.get(), prepare).read(chars);
}

RedactedHead redact_credentials_head(std::string_view text, std::size_t chars,
                                     std::span<const std::string_view> secrets,
                                     std::string (*prepare)(std::string_view)) {
  return redact_credentials_head(text, chars, SecretForms(secrets), prepare);
}

}  // namespace gax_base
