#include "gax_base/redact.hpp"

#include <algorithm>
#include <vector>

#include "gax_base/unicode.hpp"

namespace gax_base {
namespace {

bool redact_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool redact_b64url(char c) { return redact_alnum(c) || c == '-' || c == '_'; }
// Where a credential's text ends: white space, quotes, separators of a list or a query.
bool redact_stop(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
         c == ',' || c == ';' || c == ')' || c == ']' || c == '}' || c == '<' || c == '>' || c == '&' || c == '#' ||
         c == '`';
}

// Every occurrence of `what` in `text` replaced by kRedacted.
void replace_all(std::string& text, std::string_view what) {
  std::string out;
  std::size_t at = 0;
  bool any = false;
  for (auto hit = text.find(what); hit != std::string::npos; hit = text.find(what, at)) {
    out.append(text, at, hit - at).append(kRedacted);
    at = hit + what.size();
    any = true;
  }
  if (!any) return;
  out.append(text, at);
  text = std::move(out);
}

// A pass over the text: at each position `take` may consume some bytes (returning how many, with
// what stands for them appended to `out`), else the byte is kept.
template <class Take>
std::string pass(const std::string& text, Take take) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (const std::size_t n = take(i, out); n > 0) {
      i += n;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

bool word_start(const std::string& t, std::size_t i) { return i == 0 || !(redact_alnum(t[i - 1]) || t[i - 1] == '_'); }

bool iequals_at(const std::string& t, std::size_t i, std::string_view word) {
  return t.size() >= i + word.size() && ascii_iequals(std::string_view(t).substr(i, word.size()), word);
}

// "Bearer <token>" and "Basic <token>": the scheme and its blanks stay.
std::string redact_schemes(const std::string& t) {
  return pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (!word_start(t, i)) return 0;
    for (std::string_view scheme : {std::string_view("bearer"), std::string_view("basic")}) {
      if (!iequals_at(t, i, scheme)) continue;
      std::size_t j = i + scheme.size();
      if (j >= t.size() || (t[j] != ' ' && t[j] != '\t')) continue;
      while (j < t.size() && (t[j] == ' ' || t[j] == '\t')) ++j;
      std::size_t end = j;
      while (end < t.size() && !redact_stop(t[end])) ++end;
      if (end == j || iequals_at(t, j, kRedacted)) continue;
      out.append(t, i, j - i).append(kRedacted);
      return end - i;
    }
    return 0;
  });
}

// name=value of the query-style credentials; the name and its '=' stay.
std::string redact_query_values(const std::string& t) {
  static constexpr std::string_view kNames[] = {
      "access_token", "refresh_token", "id_token",       "client_secret",   "api_key",
      "api-key",      "apikey",        "x-goog-api-key", "x-amz-signature", "x-amz-security-token",
      "password",     "passwd",        "secret",         "signature",       "token",
      "key",          "sig",           "code_verifier",  "assertion"};
  return pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (!(i == 0 || !(redact_alnum(t[i - 1]) || t[i - 1] == '_' || t[i - 1] == '-'))) return 0;
    for (std::string_view name : kNames) {
      if (!iequals_at(t, i, name) || i + name.size() >= t.size() || t[i + name.size()] != '=') continue;
      const std::size_t j = i + name.size() + 1;
      std::size_t end = j;
      while (end < t.size() && !redact_stop(t[end])) ++end;
      if (end == j || iequals_at(t, j, kRedacted)) return 0;
      out.append(t, i, j - i).append(kRedacted);
      return end - i;
    }
    return 0;
  });
}

// scheme://user:password@host: the user information goes.
std::string redact_user_info(const std::string& t) {
  return pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (t.compare(i, 3, "://") != 0) return 0;
    std::size_t end = i + 3;
    while (end < t.size() && !redact_stop(t[end]) && t[end] != '/' && t[end] != '?') ++end;
    const auto at = std::string_view(t).substr(i + 3, end - i - 3).rfind('@');
    if (at == std::string_view::npos || at == 0) return 0;
    out.append("://").append(kRedacted).append("@");
    return 3 + at + 1;
  });
}

std::size_t b64url_run(const std::string& t, std::size_t i) {
  std::size_t n = 0;
  while (i + n < t.size() && redact_b64url(t[i + n])) ++n;
  return n;
}

// A JWT: "eyJ" then base64url, '.', base64url, '.', and a signature that may be empty.
std::string redact_jwts(const std::string& t) {
  return pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (t.compare(i, 3, "eyJ") != 0 || (i > 0 && redact_b64url(t[i - 1]))) return 0;
    std::size_t p = i + b64url_run(t, i);
    if (p >= t.size() || t[p] != '.') return 0;
    const std::size_t second = b64url_run(t, p + 1);
    if (second == 0 || p + 1 + second >= t.size() || t[p + 1 + second] != '.') return 0;
    p += 1 + second + 1;
    p += b64url_run(t, p);
    out.append(kRedacted);
    return p - i;
  });
}

// Tokens that announce themselves: the key prefixes of providers and hosts.
std::string redact_prefixed(const std::string& t) {
  static constexpr std::string_view kPrefixes[] = {
      "sk-",   "sk_",  "rk_",   "pk_live_",    "AIza",   "AKIA",  "ASIA",  "ghp_",  "gho_",
      "ghu_",  "ghs_", "ghr_",  "github_pat_", "glpat-", "xoxb-", "xoxp-", "xoxa-", "xoxr-",
      "xoxs-", "hf_",  "ya29.", "gsk_",        "tvly-",  "r8_",   "npm_"};
  constexpr std::size_t kLeast = 16;  // characters after the prefix (an AWS key id has 16)
  return pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (!word_start(t, i) || (i > 0 && t[i - 1] == '-')) return 0;
    for (std::string_view prefix : kPrefixes) {
      if (t.compare(i, prefix.size(), prefix) != 0) continue;
      std::size_t end = i + prefix.size();
      while (end < t.size() && (redact_b64url(t[end]) || t[end] == '.')) ++end;
      while (end > i + prefix.size() && t[end - 1] == '.') --end;  // a sentence's full stop
      if (end - i - prefix.size() < kLeast) return 0;
      out.append(kRedacted);
      return end - i;
    }
    return 0;
  });
}

// A long random token: at least 32 characters of base64 (url-safe or not) that hold a digit and,
// between the separators ('-', '_', '+', '/'), a piece of 20 or more with a digit or
// a piece of 10 or more mixing digits with both cases. Model names ("Llama-4-Maverick-17B-128E-
// Instruct-FP8"), words and UUIDs (hex pieces of at most 12, one case) keep their text.
bool random_shaped(std::string_view run) {
  if (run.size() < 32) return false;
  bool digit = false;
  for (char c : run) digit = digit || (c >= '0' && c <= '9');
  if (!digit) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= run.size(); ++i) {
    if (i < run.size() && redact_alnum(run[i])) continue;
    const std::string_view piece = run.substr(start, i - start);
    start = i + 1;
    bool d = false, up = false, low = false;
    for (char c : piece) {
      d = d || (c >= '0' && c <= '9');
      up = up || (c >= 'A' && c <= 'Z');
      low = low || (c >= 'a' && c <= 'z');
    }
    if ((piece.size() >= 20 && d) || (piece.size() >= 10 && d && up && low)) return true;
  }
  return false;
}

std::string redact_random_runs(const std::string& t) {
  // Base64's '+' and '/' join a token's pieces; a path's slashes join words, which are not random.
  auto run_char = [](char c) { return redact_b64url(c) || c == '+' || c == '/'; };
  return pass(t, [&](std::size_t i, std::string& out) -> std::size_t {
    if (!run_char(t[i]) || (i > 0 && run_char(t[i - 1]))) return 0;
    std::size_t end = i;
    while (end < t.size() && run_char(t[end])) ++end;
    if (!random_shaped(std::string_view(t).substr(i, end - i))) return 0;
    while (end < t.size() && t[end] == '=') ++end;  // padding
    out.append(kRedacted);
    return end - i;
  });
}

}  // namespace

std::string redact_secrets(std::string_view text, std::span<const std::string_view> secrets) {
  std::string out(text);
  std::vector<std::string_view> own;
  for (auto s : secrets)
    if (s.size() >= 4) own.push_back(s);
  std::sort(own.begin(), own.end(), [](auto a, auto b) { return a.size() > b.size(); });
  for (auto s : own) replace_all(out, s);
  return out;
}

std::string redact_credentials(std::string_view text, std::span<const std::string_view> secrets) {
  std::string out = redact_secrets(text, secrets);
  out = redact_schemes(out);
  out = redact_query_values(out);
  out = redact_user_info(out);
  out = redact_jwts(out);
  out = redact_prefixed(out);
  return redact_random_runs(out);
}

}  // namespace gax_base
