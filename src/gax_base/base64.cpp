#include "gax_base/base64.hpp"

#include <array>

namespace gax_base {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table(const char* alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}

constexpr auto kStdTable = make_table(kStd);
constexpr auto kUrlTable = make_table(kUrl);

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes `symbols` (no padding) whose length is not 1 modulo 4.
std::expected<std::vector<std::uint8_t>, std::string> decode_symbols(std::string_view symbols,
                                                                     const std::array<std::int8_t, 256>& table) {
  std::vector<std::uint8_t> out;
  out.reserve(symbols.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const std::int8_t v = table[static_cast<unsigned char>(symbols[i])];
    if (v < 0) return std::unexpected("invalid base64 symbol at offset " + std::to_string(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits must be zero so every byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::unexpected(std::string("invalid base64 trailing bits"));
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStd, true); }
std::string base64_encode(std::string_view bytes) { return base64_encode(bytes_of(bytes)); }
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, false); }
std::string base64url_encode(std::string_view bytes) { return base64url_encode(bytes_of(bytes)); }

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("invalid base64 length"));
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const std::string_view symbols = text.substr(0, text.size() - pad);
  // A third "=" or one in the middle would otherwise read as an invalid symbol; name it as padding.
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (symbols[i] == '=') return std::unexpected(std::string("invalid base64 padding"));
  }
  return decode_symbols(symbols, kStdTable);
}

std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::unexpected(std::string("invalid base64 length"));
  return decode_symbols(text, kUrlTable);
}

}  // namespace gax_base
