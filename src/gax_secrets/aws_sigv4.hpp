// AWS Signature Version 4 ("AWS4-HMAC-SHA256") for the Bedrock runtime's Converse requests: the
// credentials from the secret lookup, and the headers that sign one request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gax_secrets {
class SecretLookup;
}

namespace gax_secrets::aws_sigv4 {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::optional<std::string> session_token;

  // AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (both found and not empty) and, when set and not
  // empty, AWS_SESSION_TOKEN, each through the lookup (environment, dotenv file, store).
  static std::optional<AwsCredentials> from_lookup(SecretLookup& lookup);
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// HMAC-SHA-256, 32 bytes.
std::string hmac(std::string_view key, std::string_view data);

struct SigningInput {
  std::string_view region;
  std::string_view service;
  std::string_view method;
  std::string_view path;  // as sent (already encoded); each segment is encoded once more to sign
  std::string_view query;
  const Headers* headers = nullptr;
  std::string_view payload;
  std::string_view request_date;  // "%Y%m%dT%H%M%SZ"
  std::string_view date_stamp;    // "%Y%m%d"
};

// The canonical request of step 6 (exposed for tests and diagnostics; it holds no secret).
std::string canonical_request(const SigningInput& in, const AwsCredentials& credentials);

// The headers to send: the given ones unchanged and in order, "x-amz-date", "x-amz-security-token"
// (with a session token) and "authorization".
Headers signed_headers(const AwsCredentials& credentials, const SigningInput& in);

}  // namespace gax_secrets::aws_sigv4
