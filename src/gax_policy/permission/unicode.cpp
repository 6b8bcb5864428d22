#include "gax_policy/permission/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace gax_policy::permission::unicode {

char32_t next(std::string_view text, std::size_t& pos, bool& valid) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    valid = true;
    return b0;
  }
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  int32_t i = static_cast<int32_t>(pos);
  const int32_t length = static_cast<int32_t>(text.size());
  UChar32 c = 0;
  U8_NEXT(s, i, length, c);
  pos = static_cast<std::size_t>(i);
  valid = c >= 0;
  return valid ? static_cast<char32_t>(c) : 0xFFFD;
}

bool is_numeric(char32_t c) {
  const auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c);
}

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

namespace {
void append_utf8(std::string& out, UChar32 c) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, 4, c, error);
  if (!error) out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}
}  // namespace

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return;
  }
  // One character alone, so no context-dependent mapping (final sigma) applies; the root locale
  // keeps the result the same on every machine.
  UChar src[2];
  int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), error);
  if (error) {
    append_utf8(out, static_cast<UChar32>(c));
    return;
  }
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dest, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    append_utf8(out, static_cast<UChar32>(c));
    return;
  }
  for (int32_t i = 0; i < n;) {
    UChar32 cp = 0;
    U16_NEXT(dest, i, n, cp);
    append_utf8(out, cp);
  }
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  bool valid = true;
  while (pos < text.size()) {
    next(text, pos, valid);
    if (!valid) return false;
  }
  return true;
}

}  // namespace gax_policy::permission::unicode
