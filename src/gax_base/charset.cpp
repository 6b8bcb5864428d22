#include "gax_base/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/utf16.h>

#include <array>
#include <memory>
#include <vector>

#include "gax_base/unicode.hpp"

namespace gax_base {
namespace {

std::string_view charset_trim(std::string_view s) { return trim_ascii(s, " \t"); }

// Browsers read these labels as windows-1252, and pages labelled so are written in it.
bool charset_is_windows_1252(std::string_view label) {
  static constexpr std::array<std::string_view, 17> kLabels = {
      "ansi_x3.4-1968", "ascii",        "cp1252",   "cp819",      "csisolatin1",     "ibm819", "iso-8859-1",
      "iso-ir-100",     "iso8859-1",    "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",     "latin1",
      "us-ascii",       "windows-1252", "x-cp1252"};
  for (auto l : kLabels)
    if (l == label) return true;
  return false;
}

struct CharsetConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Each malformed or unmappable sequence becomes one U+FFFD, whatever the legacy codepage's own
// substitution character would be.
void charset_to_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone: nothing to do
  static const UChar kReplacement[] = {0xFFFD};
  *err = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, err);
}

std::string charset_utf16_to_utf8(const std::vector<UChar>& units, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    char32_t c;
    U16_NEXT(units.data(), i, n, c);
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::optional<std::string> charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = charset_trim(rest.substr(0, next));
    const auto eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower(charset_trim(param.substr(0, eq))) == "charset") {
      std::string_view value = charset_trim(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return std::nullopt;
}

std::string decode_body(std::string_view body, std::string_view content_type) {
  std::string label = ascii_lower(charset_trim(charset_of(content_type).value_or("utf-8")));
  if (label.empty()) return utf8_lossy(body);  // ICU would open the platform default
  if (charset_is_windows_1252(label)) label = "windows-1252";
  if (label == "utf-8" || label == "utf8" || label == "unicode-1-1-utf-8") return utf8_lossy(body);
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UConverter, CharsetConverterDeleter> conv(ucnv_open(label.c_str(), &err));
  if (U_FAILURE(err) || !conv) return utf8_lossy(body);
  ucnv_setToUCallBack(conv.get(), &charset_to_replacement, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return utf8_lossy(body);
  // Every byte yields at most two UTF-16 units.
  std::vector<UChar> units(body.size() * 2 + 16);
  UChar* target = units.data();
  const char* source = body.data();
  ucnv_toUnicode(conv.get(), &target, units.data() + units.size(), &source, body.data() + body.size(), nullptr, true,
                 &err);
  if (U_FAILURE(err)) return utf8_lossy(body);
  return charset_utf16_to_utf8(units, static_cast<std::size_t>(target - units.data()));
}

}  // namespace gax_base
