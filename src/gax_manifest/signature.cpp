#include "gax_manifest/signature.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "gax_base/base64.hpp"

namespace gax_manifest {

std::expected<std::string, BundleError> canonical_manifest_bytes(const AgentManifest& manifest) {
  AgentManifest copy = manifest;
  if (copy.publisher) copy.publisher->signature.reset();
  return gax_json::to_string(copy);
}

namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
Bn bn() { return Bn(BN_new(), &BN_free); }

// Whether the 32 bytes encode a point of the Ed25519 curve: some x solves
// x^2 = (y^2 - 1) / (d y^2 + 1) mod p, with y the low 255 bits taken modulo p.
bool decompresses(const std::uint8_t* key) {
  std::array<std::uint8_t, 32> be{};
  for (int i = 0; i < 32; ++i) be[i] = key[31 - i];
  be[0] &= 0x7f;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  Bn p = bn(), y = bn(), y2 = bn(), u = bn(), v = bn(), d = bn(), t = bn(), x2 = bn(), e = bn(), one = bn();
  if (!ctx || !p || !y || !y2 || !u || !v || !d || !t || !x2 || !e || !one) return false;
  BN_one(one.get());
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be.data(), 32, y.get());
  BN_nnmod(y.get(), y.get(), p.get(), ctx.get());
  // d = -121665 / 121666
  Bn num = bn(), den = bn();
  BN_set_word(num.get(), 121665);
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get());
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (BN_is_zero(v.get())) return false;
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
  if (BN_is_zero(x2.get())) return true;
  // Euler's criterion: a square exactly when x2^((p-1)/2) = 1.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

// S < L, both little-endian.
bool scalar_canonical(const std::uint8_t* s) {
  static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  for (int i = 31; i >= 0; --i) {
    if (s[i] < L[i]) return true;
    if (s[i] > L[i]) return false;
  }
  return false;
}

BundleError sig_failed(std::string d) { return BundleError{BundleError::Kind::signature_failed, std::move(d)}; }
BundleError bad_key(std::string d) { return BundleError{BundleError::Kind::malformed_publisher_key, std::move(d)}; }

}  // namespace

std::expected<void, BundleError> verify_signature(const AgentManifest& manifest) {
  if (!manifest.publisher) return std::unexpected(BundleError{BundleError::Kind::missing_publisher, ""});
  const auto& pub = *manifest.publisher;
  if (!pub.key_id) return std::unexpected(bad_key("missing key_id"));
  if (!pub.signature) return std::unexpected(sig_failed("missing signature"));
  auto key = gax_base::base64_decode(*pub.key_id);
  if (!key) return std::unexpected(bad_key("key_id base64: " + key.error()));
  if (key->size() != 32) return std::unexpected(bad_key("key_id must be 32 bytes"));
  if (!decompresses(key->data())) return std::unexpected(bad_key("signature error: Cannot decompress Edwards point"));
  auto sig = gax_base::base64_decode(*pub.signature);
  if (!sig) return std::unexpected(sig_failed("signature base64: " + sig.error()));
  if (sig->size() != 64) return std::unexpected(sig_failed("signature must be 64 bytes"));
  auto message = canonical_manifest_bytes(manifest);
  if (!message) return std::unexpected(message.error());
  return verify_ed25519(*key, *sig, *message);
}

std::expected<void, BundleError> verify_ed25519(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sig,
                                                std::string_view message) {
  if (key.size() != 32) return std::unexpected(bad_key("key_id must be 32 bytes"));
  if (!decompresses(key.data())) return std::unexpected(bad_key("signature error: Cannot decompress Edwards point"));
  if (sig.size() != 64) return std::unexpected(sig_failed("signature must be 64 bytes"));
  if (!scalar_canonical(sig.data() + 32))
    return std::unexpected(sig_failed("signature error: Cannot use scalar with high-bit set"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  bool ok = pkey && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
            EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
  if (!ok) return std::unexpected(sig_failed("signature error: Verification equation was not satisfied"));
  return {};
}

}  // namespace gax_manifest
