// A manifest's canonical bytes (the compact JSON of its read values, declaration order, the
// publisher's signature left out) and the check of the publisher's Ed25519 signature over them.
#pragma once

#include <cstdint>
#include <span>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "gax_manifest/manifest.hpp"

namespace gax_manifest {

std::expected<std::string, BundleError> canonical_manifest_bytes(const AgentManifest& manifest);

// Strict standard base64 (RFC 4648 section 4): canonical padding, zero unused bits, nothing else
// accepted. Errors: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}.", "Invalid padding".
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

// Verifies publisher.signature over the canonical bytes with publisher.key_id; the first failure.
std::expected<void, BundleError> verify_signature(const AgentManifest& manifest);

// Ed25519 (RFC 8032, pure, cofactorless, S below the group order) of `message` under the raw key.
std::expected<void, BundleError> verify_ed25519(std::span<const std::uint8_t> key, std::span<const std::uint8_t> sig,
                                                std::string_view message);

}  // namespace gax_manifest
