#include "gax_base/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

namespace gax_base {
namespace {

std::span<const std::uint8_t> hash_bytes_of(std::string_view s) {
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

// The digest functions proper, not the EVP interface: EVP's first use loads the providers and the
// system's OpenSSL configuration (milliseconds on a process's first action), and its per-call
// dispatch costs more than hashing a short message. They are marked deprecated in OpenSSL 3 but
// remain part of its interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

Sha256::Sha256() : ctx_(new SHA256_CTX) { reset(); }

Sha256::~Sha256() {
  OPENSSL_cleanse(ctx_, sizeof(SHA256_CTX));
  delete static_cast<SHA256_CTX*>(ctx_);
}

void Sha256::update(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (SHA256_Update(static_cast<SHA256_CTX*>(ctx_), data.data(), data.size()) != 1) crypto_failure("SHA-256 update");
}

void Sha256::update(std::string_view data) { update(hash_bytes_of(data)); }

Digest256 Sha256::finish() {
  Digest256 out{};
  if (SHA256_Final(out.data(), static_cast<SHA256_CTX*>(ctx_)) != 1) crypto_failure("SHA-256 final");
  return out;
}

void Sha256::reset() {
  if (SHA256_Init(static_cast<SHA256_CTX*>(ctx_)) != 1) crypto_failure("SHA-256 init");
}

#pragma GCC diagnostic pop

Digest256 sha256(std::span<const std::uint8_t> data) {
  // One context per thread, reused: the one-shot SHA256() fetches the algorithm and builds a
  // context on every call, which costs more than hashing a short message.
  thread_local Sha256 h;
  h.reset();
  h.update(data);
  return h.finish();
}

Digest256 sha256(std::string_view data) { return sha256(hash_bytes_of(data)); }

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
  return hmac_sha256(hash_bytes_of(key), hash_bytes_of(data));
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

std::string hex_lower(std::string_view bytes) { return hex_lower(hash_bytes_of(bytes)); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace gax_base
