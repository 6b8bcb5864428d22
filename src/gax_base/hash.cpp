#include "gax_base/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

namespace gax_base {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

[[noreturn]] void crypto_failure(const char* what) {
  // These calls fail only on allocation failure or a broken OpenSSL; a wrong digest must never
  // be handed out in their place.
  std::fprintf(stderr, "gax_base: OpenSSL %s failed\n", what);
  std::abort();
}

// Fetched once: the implicit per-call provider lookup of EVP_sha256() costs more than
// hashing a short message.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) {
    crypto_failure("SHA-256 init");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1) {
    crypto_failure("SHA-256 update");
  }
}

void Sha256::update(std::string_view data) { update(bytes_of(data)); }

Digest256 Sha256::finish() {
  Digest256 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size()) {
    crypto_failure("SHA-256 final");
  }
  return out;
}

void Sha256::reset() {
  if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr) != 1) crypto_failure("SHA-256 init");
}

Digest256 sha256(std::span<const std::uint8_t> data) {
  // The one-shot SHA256() skips the provider machinery entirely.
  Digest256 out{};
  static const std::uint8_t kEmpty = 0;
  if (SHA256(data.empty() ? &kEmpty : data.data(), data.size(), out.data()) == nullptr) crypto_failure("SHA-256");
  return out;
}

Digest256 sha256(std::string_view data) { return sha256(bytes_of(data)); }

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

Digest256 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Digest256 out{};
  unsigned int len = 0;
  // HMAC() takes a non-null key pointer even for an empty key.
  static const std::uint8_t kEmpty = 0;
  const std::uint8_t* k = key.empty() ? &kEmpty : key.data();
  if (HMAC(sha256_md(), k, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len) == nullptr ||
      len != out.size()) {
    crypto_failure("HMAC-SHA-256");
  }
  return out;
}

Digest256 hmac_sha256(std::string_view key, std::string_view data) {
  return hmac_sha256(bytes_of(key), bytes_of(data));
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) { return hex_lower(hmac_sha256(key, data)); }

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) { return hex_lower(bytes_of(bytes)); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace gax_base
