#include "gax_secrets/aws_sigv4.hpp"

#include <algorithm>

#include "gax_base/hash.hpp"
#include "gax_base/percent.hpp"
#include "gax_base/unicode.hpp"
#include "gax_secrets/lookup.hpp"

namespace gax_secrets::aws_sigv4 {
namespace {

std::string_view strip(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string canonical_uri(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += gax_base::percent_encode(segment);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// The headers signed with the request: the given ones, x-amz-date and the session token.
Headers headers_to_sign(const AwsCredentials& credentials, const SigningInput& in) {
  Headers out = *in.headers;
  out.emplace_back("x-amz-date", std::string(in.request_date));
  if (credentials.session_token) out.emplace_back("x-amz-security-token", *credentials.session_token);
  return out;
}

struct Canonical {
  std::string request;
  std::string signed_names;
};

Canonical make_canonical(const SigningInput& in, const Headers& headers) {
  std::vector<std::pair<std::string, std::string>> lowered;
  lowered.reserve(headers.size());
  for (const auto& [n, v] : headers) lowered.emplace_back(gax_base::ascii_lower(n), std::string(strip(v)));
  std::stable_sort(lowered.begin(), lowered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Canonical c;
  std::string canonical_headers;
  for (const auto& [n, v] : lowered) {
    canonical_headers += n + ":" + v + "\n";
    if (!c.signed_names.empty()) c.signed_names += ';';
    c.signed_names += n;
  }
  c.request = std::string(in.method) + "\n" + canonical_uri(in.path) + "\n" + std::string(in.query) + "\n" +
              canonical_headers + "\n" + c.signed_names + "\n" + sha256_hex(in.payload);
  return c;
}

}  // namespace

std::optional<AwsCredentials> AwsCredentials::from_lookup(SecretLookup& lookup) {
  auto id = lookup.resolve_env_or_keychain("AWS_ACCESS_KEY_ID");
  auto secret = lookup.resolve_env_or_keychain("AWS_SECRET_ACCESS_KEY");
  if (!id || id->empty() || !secret || secret->empty()) return std::nullopt;
  AwsCredentials c{std::move(*id), std::move(*secret), std::nullopt};
  if (auto token = lookup.resolve_env_or_keychain("AWS_SESSION_TOKEN"); token && !token->empty()) {
    c.session_token = std::move(*token);
  }
  return c;
}

std::string sha256_hex(std::string_view bytes) { return gax_base::sha256_hex(bytes); }

std::string hmac(std::string_view key, std::string_view data) {
  auto d = gax_base::hmac_sha256(key, data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string canonical_request(const SigningInput& in, const AwsCredentials& credentials) {
  return make_canonical(in, headers_to_sign(credentials, in)).request;
}

Headers signed_headers(const AwsCredentials& credentials, const SigningInput& in) {
  Headers out = headers_to_sign(credentials, in);
  Canonical c = make_canonical(in, out);
  std::string scope =
      std::string(in.date_stamp) + "/" + std::string(in.region) + "/" + std::string(in.service) + "/aws4_request";
  std::string to_sign =
      "AWS4-HMAC-SHA256\n" + std::string(in.request_date) + "\n" + scope + "\n" + sha256_hex(c.request);
  std::string k = hmac("AWS4" + credentials.secret_access_key, in.date_stamp);
  k = hmac(k, in.region);
  k = hmac(k, in.service);
  k = hmac(k, "aws4_request");
  std::string signature = gax_base::hex_lower(hmac(k, to_sign));
  out.emplace_back("authorization", "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                                        ", SignedHeaders=" + c.signed_names + ", Signature=" + signature);
  return out;
}

}  // namespace gax_secrets::aws_sigv4
