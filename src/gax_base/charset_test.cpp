#include "gax_base/charset.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace gax_base {
namespace {

TEST(Charset, ParameterAndDecoding) {
  EXPECT_EQ(charset_of("text/html; charset=\"Shift_JIS\""), "Shift_JIS");
  EXPECT_EQ(charset_of("text/html;foo=bar; CHARSET = koi8-r "), "koi8-r");
  EXPECT_EQ(charset_of("text/html"), std::nullopt);
  struct Case {
    std::string body;
    std::string content_type;
    std::string want;
  };
  const Case cases[] = {
      {"caf\xE9 \x80", "text/html; charset=windows-1252", "caf\u00E9 \u20AC"},
      // Latin-1 labels are read as windows-1252, as pages labelled so are written.
      {"\x80", "text/plain; charset=ISO-8859-1", "\u20AC"},
      {"\x82\xA0", "text/plain; charset=shift_jis", "\u3042"},
      {"\xD0\xD2\xC9\xD7\xC5\xD4", "text/plain; charset=koi8-r", "\u043F\u0440\u0438\u0432\u0435\u0442"},
      {"ok \xFF end", "text/plain", "ok \uFFFD end"},
      {"ok \xFF end", "text/plain; charset=no-such-thing", "ok \uFFFD end"},
      {"ok \xFF end", "text/plain; charset=", "ok \uFFFD end"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8", "\uFEFFhi"},
      {"\x81\x20", "text/plain; charset=shift_jis", "\uFFFD "},
      // Two-byte units; a lone trailing byte is a malformed sequence.
      {std::string("h\0\xE9\0", 4), "application/json; charset=utf-16le", "h\u00E9"},
      {std::string("\0h\0\xE9", 4), "application/json; charset=UTF-16BE", "h\u00E9"},
      {std::string("h\0i", 3), "application/json; charset=utf-16le", "h\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_body(c.body, c.content_type), c.want) << c.content_type;
}

}  // namespace
}  // namespace gax_base
