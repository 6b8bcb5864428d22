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

// Strict decoding of the standard alphabet: padding ("=") exactly as long as the last group needs,
// only at the end, and the unused bits of the last symbol zero. No white space. Error texts, the
// first that applies: "Invalid symbol {byte}, offset {offset}." (a byte outside the alphabet, or a
// "=" out of place: its byte value in decimal and zero-based offset), "Invalid input length: {n}"
// (a last group of one symbol; n counts the symbols), "Invalid padding" (missing or surplus "="),
// "Invalid last symbol {byte}, offset {offset}." (non-zero unused bits).
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), never padded.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

// Strict decoding of unpadded base64url, with the same texts: "=" and the standard "+" and "/"
// are invalid symbols, a length of 1 modulo 4 is invalid, the last symbol's unused bits zero.
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text);

}  // namespace gax_base
