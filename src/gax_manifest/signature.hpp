// A manifest's canonical bytes (the compact JSON of its read values, declaration order, the
// publisher's signature left out) and the check of the publisher's Ed25519 signature over them.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gax_manifest/manifest.hpp"

namespace gax_manifest {

std::expected<std::string, BundleError> canonical_manifest_bytes(const AgentManifest& manifest);

// Verifies publisher.signature over the canonical bytes with publisher.key_id (both strict standard
// base64, gax_base::base64_decode, whose texts the errors carry); the first failure.
std::expected<void, BundleError> verify_signature(const AgentManifest& manifest);

// Ed25519 (RFC 8032, pure, cofactorless, S below the group order) of `message` under the raw key.
std::expected<void, BundleError> verify_ed25519(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sig,
                                                std::string_view message);

}  // namespace gax_manifest
