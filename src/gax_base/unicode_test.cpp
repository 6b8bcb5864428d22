#include "gax_base/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace gax_base {
namespace {

struct LossyCase {
  std::string in;
  std::string out;  // equal to `in` exactly when the input is valid
};

TEST(Utf8, InvalidSubsequencesAreReplacedOneMaximalSubpartAtATime) {
  const LossyCase cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated 3-byte sequence: one replacement
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
      {"\xC0\xA0", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong space
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // Past the eight-byte ASCII stride.
      {"abcdefgh\xFF", "abcdefgh\xEF\xBF\xBD"},
      {"abcdefghijklmno\xC3\xA9", "abcdefghijklmno\xC3\xA9"},
      {"abcdefg\xC3\xA9", "abcdefg\xC3\xA9"},
      {"abcdefg\xC3", "abcdefg\xEF\xBF\xBD"},
      {"\xF0\x9F\x98"
       "x",
       "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, DecodingWalksCharactersAndReportsInvalidOnes) {
  EXPECT_EQ(decode_utf8("a\xC3\xA9\xF0\x9F\x98\x80"), (std::vector<char32_t>{U'a', 0xE9, 0x1F600}));
  EXPECT_EQ(decode_utf8("\xE2\x82x"), (std::vector<char32_t>{0xFFFD, U'x'}));

  std::size_t pos = 0;
  bool valid = true;
  EXPECT_EQ(next_code_point("\xFFz", pos, valid), 0xFFFDu);
  EXPECT_FALSE(valid);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(next_code_point("\xFFz", pos, valid), U'z');
  EXPECT_TRUE(valid);
}

TEST(Utf8, EncodingRoundTripsAndReplacesWhatIsNotAScalarValue) {
  const std::pair<char32_t, std::string> cases[] = {
      {U'a', "a"},
      {0xE9, "\xC3\xA9"},
      {0x20AC, "\xE2\x82\xAC"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0xD800, "\xEF\xBF\xBD"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& [c, bytes] : cases) {
    std::string out;
    append_utf8(out, c);
    EXPECT_EQ(out, bytes) << static_cast<unsigned>(c);
  }
  EXPECT_EQ(floor_char_boundary("a\xC3\xA9", 2), 1u);
  EXPECT_EQ(floor_char_boundary("a\xC3\xA9", 3), 3u);
  EXPECT_EQ(floor_char_boundary("a\xC3\xA9", 9), 3u);
  // The first characters, never cutting one; an ill-formed byte counts as one.
  EXPECT_EQ(chars_prefix_size("a\xC3\xA9\xF0\x9F\x98\x80z", 2), 3u);
  EXPECT_EQ(chars_prefix_size("a\xC3\xA9\xF0\x9F\x98\x80z", 3), 7u);
  EXPECT_EQ(chars_prefix_size("a\xC3\xA9", 9), 3u);
  EXPECT_EQ(chars_prefix_size("\xFF\xFF"
                              "a",
                              2),
            2u);
  EXPECT_EQ(chars_prefix_size("abc", 0), 0u);
}

struct TrimCase {
  const char* in;
  const char* trimmed;
};

TEST(WhiteSpace, TrimRemovesTheUnicodePropertyAtBothEnds) {
  const TrimCase cases[] = {
      {"\u00a0\u3000 \t x y \u2028\n", "x y"},
      {"\xE3\x80\x80 a b\t\n", "a b"},
      {"\u00A0 a\u2003b \t", "a\u2003b"},
      {"   ", ""},
      {" \xC2\xA0 ", ""},
      {"", ""},
      {"\xff x \xfe", "\xff x \xfe"},              // invalid bytes are not space
      {"\u200b", "\u200b"},                        // zero-width space is not White_Space
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // an overlong space is not a space
      {"\u0085x\u1680", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.trimmed) << c.in;
}

TEST(WhiteSpace, TrimEndKeepsTheStartAndStopsAtIllFormedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  a b \t\n", "  a b"},
      {"x\u3000\u00A0 ", "x"},  // ideographic and no-break spaces are White_Space
      {"x\u200B", "x\u200B"},   // zero-width space is not
      {"x \x80", "x \x80"},     // a stray continuation byte is not space
      {"\xE3\x80\x80", ""},
      {" \xE3\x80", " \xE3\x80"},  // a truncated U+3000 is not space either
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space_end(in), out) << in;
}

TEST(WhiteSpace, TrimAsciiRemovesOnlyTheGivenBytes) {
  struct Case {
    std::string in;
    std::string set;
    std::string out;
  };
  const Case cases[] = {
      {" \t\n\v\f\rword\r\n", " \t\n\v\f\r", "word"},
      {"\n a b \n", " \t", "\n a b \n"},  // newlines are not in the set
      {" \t  ", " \t", ""},
      {"", " ", ""},
      {"\u3000x\u3000", " \t\n\v\f\r", "\u3000x\u3000"},  // Unicode space is not ASCII space
      {"\xA0x\xA0", " \t\n\v\f\r", "\xA0x\xA0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.in, c.set), c.out) << c.in;
  EXPECT_EQ(trim_ascii("\v\f x \f\v"), "x");  // the default is the C isspace set
}

TEST(WhiteSpace, TrailingSlashesGoDownToWhatIsKept) {
  struct Case {
    std::string_view in;
    std::size_t keep;
    std::string_view out;
  };
  const Case cases[] = {
      {"https://h/v1//", 0, "https://h/v1"},
      {"https://h/v1", 0, "https://h/v1"},
      {"a/b/", 0, "a/b"},
      {"///", 0, ""},
      {"", 0, ""},
      {"/a//b", 0, "/a//b"},
      {"///", 1, "/"},
      {"/", 1, "/"},
      {"/srv/x//", 1, "/srv/x"},
      {"", 1, ""},
      {"ab//", 3, "ab/"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_trailing_slashes(c.in, c.keep), c.out) << c.in << " keep " << c.keep;
}

TEST(WhiteSpace, BlankStartsEndsAndSplitAgreeWithTheProperty) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\r\v\f"));
  EXPECT_TRUE(is_blank("\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"));  // U+00A0, U+3000, U+2028
  EXPECT_FALSE(is_blank(" \xFF "));                           // invalid text is never blank
  EXPECT_FALSE(is_blank("\u200b"));

  EXPECT_TRUE(starts_with_white_space("\u3000a"));
  EXPECT_FALSE(starts_with_white_space("a "));
  EXPECT_FALSE(starts_with_white_space(""));
  EXPECT_TRUE(ends_with_white_space("a\u2029"));
  EXPECT_FALSE(ends_with_white_space(" a"));
  EXPECT_FALSE(ends_with_white_space("a\xE2\x80"));  // a truncated sequence is not space

  EXPECT_EQ(split_white_space("\u00A0 a\u2003b \t"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

struct CaseMapping {
  const char* in;
  const char* lower;
};

TEST(Case, LowerCasingIsTheFullMapping) {
  const CaseMapping cases[] = {
      {"ÄRGER Straße", "ärger straße"},
      {"ΣΊΣΥΦΟΣ", "σίσυφος"},                 // final sigma in context
      {"UN\u212ANOWN TOOL", "unknown tool"},  // Kelvin sign lower-cases to 'k'
      {"\u0130x", "i\u0307x"},                // one character to two
      {"MiXeD 42", "mixed 42"},
      {"a\xFF", "a\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
  EXPECT_EQ(to_upper("straße"), "STRASSE");
}

TEST(Case, OneCharacterAloneGetsNoContextualForm) {
  std::string out;
  for (char32_t c : decode_utf8("ΟΔΟΣ\u0130\u212A")) append_lowercase(out, c);
  EXPECT_EQ(out, "οδοσi\u0307k");
}

// ASCII lower-casing changes A-Z and nothing else: not Latin-1 letters, not the bytes of UTF-8
// sequences, whatever locale the process runs in.
TEST(Case, AsciiLowerChangesOnlyAToZ) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Content-Type: TEXT/Html", "content-type: text/html"},
      {"@[`{AZaz09", "@[`{azaz09"},                // the bytes around A-Z stay
      {"\u00C9COLE \u0130", "\u00C9cole \u0130"},  // full mapping would change these
      {"\xC0\xC9\xDE", "\xC0\xC9\xDE"},            // Latin-1 capitals as raw bytes
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(ascii_lower(in), out) << in;
    std::string in_place = in;
    ascii_lower_in_place(in_place);
    EXPECT_EQ(in_place, out) << in;
  }
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('q') == 'q' && ascii_lower('[') == '[');
}

TEST(Case, AsciiIequalsFoldsOnlyAToZ) {
  EXPECT_TRUE(ascii_iequals("Transfer-Encoding", "transfer-ENCODING"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("abc", "abcd"));
  EXPECT_FALSE(ascii_iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit but are not letters
  EXPECT_FALSE(ascii_iequals("\u00C9", "\u00E9"));
}

TEST(Classes, AlphabeticNumericAndCaseFollowTheUnicodeProperties) {
  struct ClassCase {
    char32_t c;
    bool alphabetic, numeric, upper, lower;
  };
  const ClassCase cases[] = {
      {U'a', true, false, false, true},    {U'Z', true, false, true, false},     {U'7', false, true, false, false},
      {U'_', false, false, false, false},  {0x00E9, true, false, false, true},   {0x0661, false, true, false, false},
      {0x2167, true, true, true, false},    // ROMAN NUMERAL EIGHT: letter number, alphabetic, upper-case
      {0x00BD, false, true, false, false},  // VULGAR FRACTION ONE HALF (No)
      {0x4E2D, true, false, false, false}, {0x3000, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(is_alphabetic(c.c), c.alphabetic);
    EXPECT_EQ(is_numeric(c.c), c.numeric);
    EXPECT_EQ(is_alphanumeric(c.c), c.alphabetic || c.numeric);
    EXPECT_EQ(is_uppercase(c.c), c.upper);
    EXPECT_EQ(is_lowercase(c.c), c.lower);
  }
  EXPECT_TRUE(is_white_space(0x85));
  EXPECT_FALSE(is_white_space(0x200B));
}

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlsAndKeepsOtherBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("x\0y", 3), R"("x\0y")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      // Bytes from 0x80 up are left alone, valid UTF-8 or not.
      {"\xC3\xA9\xFF", "\"\xC3\xA9\xFF\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quoted(in), out) << in;
}

struct ExcerptCase {
  std::string in;
  std::size_t max;
  std::string out;
};

TEST(Excerpt, CutsAtACharacterBoundaryAndMarksTheCut) {
  const ExcerptCase cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd\u2026"},
      // A two-byte character across the cut is left out whole, never halved.
      {"abc\xC3\xA9z", 4, "abc\u2026"},
      {"ab\xF0\x9F\x98\x80z", 4, "ab\u2026"},
      {"ab\xF0\x9F\x98\x80z", 6, "ab\xF0\x9F\x98\x80\u2026"},
      // Ill-formed bytes come out as U+FFFD: the excerpt is always text.
      {"\xFF\xFEok", 64, "\xEF\xBF\xBD\xEF\xBF\xBDok"},
      // A run of stray continuation bytes is cut where the limit falls.
      {std::string(10, '\x80'), 4, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(excerpt(c.in, c.max), c.out) << c.in;
}

TEST(Excerpt, AHugeTextCostsAShortExcerpt) {
  const std::string huge(16u << 20, 'x');
  const std::string e = excerpt(huge);
  EXPECT_EQ(e, std::string(kExcerptBytes, 'x') + "\u2026");
}

}  // namespace
}  // namespace gax_base
