#include "gax_manifest/signature.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

#include "gax_base/base64.hpp"

namespace gax_manifest {
namespace {

std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string b64(const std::vector<std::uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

TEST(Ed25519, Rfc8032Vectors) {
  struct V {
    std::string_view key, msg, sig;
  };
  const V vectors[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4"
       "655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "e"
       "b00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28"
       "d"
       "c027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    auto key = hex(v.key), sig = hex(v.sig), msg = hex(v.msg);
    std::string m(msg.begin(), msg.end());
    EXPECT_TRUE(verify_ed25519(key, sig, m)) << v.key;
    auto bad = m + "x";
    auto r = verify_ed25519(key, sig, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "signature verification failed: signature error: Verification equation was not satisfied");
  }
}

class SignedManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    ASSERT_EQ(EVP_PKEY_keygen_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_keygen(ctx.get(), &raw), 1);
    key_.reset(raw);
    std::vector<std::uint8_t> pub(32);
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len);
    key_id_ = b64(pub);
    auto m = manifest_from_json(R"({"agent":{"id":"echo","name":"Echo","description":"says it"},
        "transport":{"kind":"external_process","command":"/bin/echo","args":["a","b"],"env":{"B":"2","A":"1"}},
        "capabilities":{"required":{"storage":["x","y"]}}})");
    ASSERT_TRUE(m);
    manifest_ = *m;
    manifest_.publisher = PublisherInfo{key_id_, std::nullopt};
  }
  std::vector<std::uint8_t> sign_bytes(const AgentManifest& m) {
    auto bytes = canonical_manifest_bytes(m);
    std::vector<std::uint8_t> sig(64);
    std::size_t len = 64;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(md.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size());
    return sig;
  }
  AgentManifest signed_copy() {
    AgentManifest m = manifest_;
    m.publisher->signature = b64(sign_bytes(m));
    return m;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
  std::string key_id_;
  AgentManifest manifest_;
};

TEST(CanonicalBytes, TheDocumentedExample) {
  auto m = manifest_from_json(R"({"transport":{"kind":"pure_data"},"agent":{"name":"Echo","id":"echo","x":1}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*canonical_manifest_bytes(*m), R"({"agent":{"id":"echo","name":"Echo"},"transport":{"kind":"pure_data"}})");
  m->publisher = PublisherInfo{};
  EXPECT_EQ(*canonical_manifest_bytes(*m),
            R"({"agent":{"id":"echo","name":"Echo"},"publisher":{},"transport":{"kind":"pure_data"}})");
}

TEST(CanonicalBytes, DefaultsSpelledOutAndEscapesAsDocumented) {
  auto m = manifest_from_json(
      R"({"agent":{"id":"e","name":"\u0001\b\/\u007f é"},"transport":{"kind":"external_process"},"runtime":{}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*canonical_manifest_bytes(*m),
            "{\"agent\":{\"id\":\"e\",\"name\":\"\\u0001\\b/\x7f é\"},\"runtime\":{\"bundle_format_version\":1},"
            "\"transport\":{\"kind\":\"external_process\",\"args\":[],\"env\":{},\"restart\":\"on_failure\","
            "\"max_restarts\":10,\"backoff_secs\":5,\"auto_start\":false,\"token\":\"\"}}");
}

TEST_F(SignedManifest, VerifiesAfterTomlRoundTripReorderingAndUnknownKeys) {
  auto m = signed_copy();
  EXPECT_TRUE(verify_signature(m));
  auto text = m.to_toml_string();
  ASSERT_TRUE(text);
  auto back = AgentManifest::from_toml_str("extra = 1\n" + *text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(verify_signature(*back));
}

TEST_F(SignedManifest, AnyCoveredChangeBreaksIt) {
  const std::string equation =
      "signature verification failed: signature error: Verification equation was not satisfied";
  auto base = signed_copy();
  std::vector<std::function<void(AgentManifest&)>> changes = {
      [](AgentManifest& m) { m.agent.name = "echo"; },
      [](AgentManifest& m) { m.agent.description = "says it!"; },
      [](AgentManifest& m) {
        std::swap(std::get<ExternalProcessTransport>(m.transport).args[0],
                  std::get<ExternalProcessTransport>(m.transport).args[1]);
      },
      [](AgentManifest& m) {
        std::swap(m.capabilities->required["storage"][0], m.capabilities->required["storage"][1]);
      },
      [](AgentManifest& m) { std::get<ExternalProcessTransport>(m.transport).token = "t"; },
  };
  for (auto& change : changes) {
    auto m = base;
    change(m);
    auto r = verify_signature(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), equation);
  }
}

TEST_F(SignedManifest, PublisherFaultsInOrder) {
  auto m = signed_copy();
  auto sig = *gax_base::base64_decode(*m.publisher->signature);
  struct C {
    std::function<void(AgentManifest&)> change;
    std::string message;
  };
  // S + L: the same equation modulo L, refused as a non-canonical scalar.
  auto high = sig;
  static constexpr std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                         0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned s = high[32 + i] + L[i] + carry;
    high[32 + i] = static_cast<std::uint8_t>(s);
    carry = s >> 8;
  }
  std::vector<std::uint8_t> off_curve(32, 0);
  off_curve[0] = 2;  // y = 2 has no x on the curve
  const std::vector<C> cases = {
      {[](AgentManifest& m) { m.publisher.reset(); }, "missing publisher info on signed manifest"},
      {[](AgentManifest& m) { m.publisher = PublisherInfo{}; }, "publisher key is malformed: missing key_id"},
      {[](AgentManifest& m) { m.publisher->signature.reset(); }, "signature verification failed: missing signature"},
      {[](AgentManifest& m) { m.publisher->key_id->pop_back(); },
       "publisher key is malformed: key_id base64: Invalid padding"},
      {[](AgentManifest& m) { m.publisher->key_id = "AAAA"; }, "publisher key is malformed: key_id must be 32 bytes"},
      {[&](AgentManifest& m) { m.publisher->key_id = b64(off_curve); },
       "publisher key is malformed: signature error: Cannot decompress Edwards point"},
      {[](AgentManifest& m) { m.publisher->signature = "AAAA"; },
       "signature verification failed: signature must be 64 bytes"},
      {[](AgentManifest& m) { m.publisher->signature = "!"; },
       "signature verification failed: signature base64: Invalid symbol 33, offset 0."},
      {[&](AgentManifest& m) { m.publisher->signature = b64(high); },
       "signature verification failed: signature error: Cannot use scalar with high-bit set"},
  };
  for (const auto& c : cases) {
    auto copy = m;
    c.change(copy);
    auto r = verify_signature(copy);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace gax_manifest
