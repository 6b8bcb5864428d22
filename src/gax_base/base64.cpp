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

std::string base64_invalid_symbol(unsigned char c, std::size_t at) {
  return "Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(at) + ".";
}

// The symbols up to the padding (none when `padded` is false, where "=" is just not a symbol),
// checked in the order the texts are documented in: symbols, what follows the padding, length,
// padding, the last symbol's unused bits.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64_text(std::string_view text,
                                                                         const std::array<std::int8_t, 256>& table,
                                                                         bool padded) {
  const std::size_t n = text.size();
  std::size_t symbols = padded ? text.find('=') : std::string_view::npos;
  if (symbols == std::string_view::npos) symbols = n;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (table[c] < 0) return std::unexpected(base64_invalid_symbol(c, i));
  }
  // Something after the padding: the padding itself stands where a symbol should.
  for (std::size_t i = symbols; i < n; ++i) {
    if (text[i] != '=') return std::unexpected(base64_invalid_symbol('=', symbols));
  }
  if (symbols % 4 == 1) return std::unexpected("Invalid input length: " + std::to_string(symbols));
  if (padded && n - symbols != (4 - symbols % 4) % 4) return std::unexpected(std::string("Invalid padding"));
  // Left-over bits must be zero so every byte string has exactly one encoding.
  if (symbols % 4 != 0) {
    const auto last = static_cast<unsigned char>(text[symbols - 1]);
    const int unused_mask = symbols % 4 == 2 ? 0x0f : 0x03;
    if ((table[last] & unused_mask) != 0) {
      return std::unexpected("Invalid last symbol " + std::to_string(last) + ", offset " + std::to_string(symbols - 1) +
                             ".");
    }
  }
  std::vector<std::uint8_t> out;
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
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
  return decode_base64_text(text, kStdTable, true);
}

std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text) {
  return decode_base64_text(text, kUrlTable, false);
}

}  // namespace gax_base
