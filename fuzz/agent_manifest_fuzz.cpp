// Reads arbitrary bytes as an agent bundle manifest, in TOML and in JSON. Whatever reads must write
// back to TOML that reads again to the same manifest with the same canonical bytes; the signature
// check and every failure must come back as a value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gax_base/base64.hpp"
#include "gax_manifest/manifest.hpp"
#include "gax_manifest/signature.hpp"

namespace {
void check(const gax_manifest::AgentManifest& m) {
  auto bytes = gax_manifest::canonical_manifest_bytes(m);
  if (!bytes) std::abort();
  (void)gax_manifest::verify_signature(m);
  auto text = m.to_toml_string();
  if (!text) return;  // only a backoff beyond TOML's integers
  auto back = gax_manifest::AgentManifest::from_toml_str(*text);
  if (!back || !(*back == m)) std::abort();
  if (*gax_manifest::canonical_manifest_bytes(*back) != *bytes) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = gax_manifest::AgentManifest::from_toml_str(text)) {
    check(*m);
  } else if (m.error().message().find("TOML parse error at line ") == std::string::npos) {
    std::abort();
  }
  if (auto m = gax_manifest::manifest_from_json(text)) check(*m);
  (void)gax_base::base64_decode(text);
  (void)gax_base::base64url_decode(text);
  return 0;
}
