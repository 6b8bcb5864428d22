// Base64 (RFC 4648): the standard alphabet with padding, and the URL-safe alphabet without.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gax_base {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// Strict decoding of the standard alphabet: the length must be a multiple of 4, padding only at
// the end (at most two "="), and the unused bits of the last symbol must be zero. No white space.
// Error texts: "invalid base64 length", "invalid base64 symbol at offset N",
// "invalid base64 padding", "invalid base64 trailing bits".
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), never padded.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Strict decoding of unpadded base64url: "=" and the standard "+" and "/" are invalid symbols,
// a length of 1 modulo 4 is invalid, and the unused bits of the last symbol must be zero.
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);

}  // namespace gax_base
