#include "gax_secrets/dotenv.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace gax_secrets {
namespace {

struct DotenvCase {
  const char* name;
  std::string content;
  const char* key;
  std::optional<std::string> want;
};

EnvLookup fixed_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Dotenv, ReadsTheSyntaxTable) {
  const std::vector<DotenvCase> cases = {
      {"plain", "FOO=bar\n", "FOO", "bar"},
      {"first of duplicates wins", "FOO=first\nFOO=second\n", "FOO", "first"},
      {"malformed line is skipped, later lines read", "FOO bar\nFOO=x\n", "FOO", "x"},
      {"malformed line after the key does not matter", "FOO=x\nBAD LINE\n", "FOO", "x"},
      {"comment after blank", "FOO=bar # note\n", "FOO", "bar"},
      {"hash without blank is literal", "FOO=bar#note\n", "FOO", "bar#note"},
      {"blank then text is an error", "FOO=bar baz\n", "FOO", std::nullopt},
      {"single quotes literal", "FOO='a b'\n", "FOO", "a b"},
      {"single quotes keep escapes", "FOO='a\\nb $X'\n", "FOO", "a\\nb $X"},
      {"double-quoted escape n", "FOO=\"one\\ntwo\"\n", "FOO", "one\ntwo"},
      {"quote closing on next line", "FOO=\"x\n\"\n", "FOO", "x\n"},
      {"continuation line beginning with #", "FOO=\"a\n# not a comment\"\n", "FOO", "a\n# not a comment"},
      {"export prefix", "export FOO=1\n", "FOO", "1"},
      {"export as a key", "export=bar\n", "export", "bar"},
      {"empty value falls through", "FOO=\n", "FOO", std::nullopt},
      {"empty value then comment", "FOO= # c\n", "FOO", std::nullopt},
      {"blanks around equals", "  FOO  =  bar\n", "FOO", "bar"},
      {"comment lines skipped", "# FOO=no\n   # also\nFOO=yes\n", "FOO", "yes"},
      {"key with dots", "a.b_c=1\n", "a.b_c", "1"},
      {"key is case-sensitive", "foo=1\n", "FOO", std::nullopt},
      {"key starting with a digit", "1FOO=x\nFOO=y\n", "FOO", "y"},
      {"missing equals", "FOO\n", "FOO", std::nullopt},
      {"joined quoted and unquoted parts", "FOO=a'b c'\"d\"e\n", "FOO", "ab cde"},
      {"escaped blank outside quotes", "FOO=a\\ b\n", "FOO", "a b"},
      {"unknown escape", "FOO=\"a\\qb\"\n", "FOO", std::nullopt},
      {"escaped quote and dollar", "FOO=\"a\\\"b\\$c\"\n", "FOO", "a\"b$c"},
      {"crlf line", "FOO=bar\r\n", "FOO", "bar"},
      {"open quote at end of file", "FOO=\"abc\n", "FOO", std::nullopt},
      {"backslash at end of file", "FOO=abc\\", "FOO", std::nullopt},
      {"last line without newline ending in blank", "FOO=abc ", "FOO", std::nullopt},
      {"last line without newline", "FOO=abc", "FOO", "abc"},
      {"not UTF-8", "FOO=\xff\n", "FOO", std::nullopt},
      {"unicode value", "FOO=h\xc3\xa9llo\n", "FOO", "h\xc3\xa9llo"},
      {"braced substitution from env", "FOO=${HOME}/x\n", "FOO", "/home/u/x"},
      {"unbraced run ends at underscore", "FOO=$A_B\n", "FOO", "a_B"},
      {"run end is taken literally even when a quote", "FOO=\"pre $BAR\"\n", "FOO", std::nullopt},
      {"a line left open by a substitution costs that line alone", "FOO=\"pre $BAR\"\nFOO=next\n", "FOO", "next"},
      {"not UTF-8 then a good line", "X=\xff\nFOO=ok\n", "FOO", "ok"},
      {"braced before the closing quote", "FOO=\"pre ${BAR}\"\n", "FOO", "pre bar"},
      {"unclosed brace", "FOO=${BAR\n", "FOO", std::nullopt},
      {"substitution from an earlier line", "X=one\nX=two\nFOO=${X}!\n", "FOO", "two!"},
      {"unknown variable is empty", "FOO=a${NOPE}b\n", "FOO", "ab"},
      {"dollar after dollar starts a new substitution", "FOO=$A$A.\n", "FOO", "aa."},
      {"single quotes do not substitute", "FOO='${HOME}'\n", "FOO", "${HOME}"},
  };
  auto env = fixed_env({{"HOME", "/home/u"}, {"A", "a"}, {"BAR", "bar"}});
  for (const auto& c : cases) {
    EXPECT_EQ(dotenv_value(c.content, c.key, env), c.want) << c.name;
  }
}

TEST(Dotenv, UnreadableLinesAreSkippedAndToldByTheirNumber) {
  struct Skip {
    std::size_t line;
    std::string why;
    bool operator==(const Skip&) const = default;
  };
  std::vector<Skip> skipped;
  DotenvSkip tell = [&](std::size_t line, std::string_view why) { skipped.push_back({line, std::string(why)}); };
  const std::string content =
      "A=1\n"                  // 1
      "TOKEN=\"pre $BAR\"\n"   // 2: the substitution takes the closing quote
      "BAD LINE secret-ish\n"  // 3
      "M=\"multi\n"            // 4
      "line\"\n"               // 5
      "B=\xff\n"               // 6
      "FOO=\"after ${M}\"\n"   // 7
      "LAST=\"open\n";         // 8: the file ends inside the quote
  auto env = fixed_env({{"BAR", "bar"}});
  EXPECT_EQ(dotenv_value(content, "FOO", env, tell), "after multi\nline");
  const std::string unparsed = "it is not a KEY=value entry this reader can parse";
  EXPECT_EQ(skipped, (std::vector<Skip>{{2, unparsed}, {3, unparsed}, {6, "it is not valid UTF-8"}}));
  skipped.clear();
  EXPECT_EQ(dotenv_value(content, "LAST", env, tell), std::nullopt);
  ASSERT_EQ(skipped.size(), 4u);
  EXPECT_EQ(skipped.back(), (Skip{8, "the file ends inside an open quote"}));
  // A skipped line gives nothing to the substitutions of later lines either.
  EXPECT_EQ(dotenv_value("X=\"a $BAR\"\nFOO=[${X}]\n", "FOO", fixed_env({})), "[]");
  skipped.clear();
  EXPECT_EQ(dotenv_value("FOO=abc \\", "FOO", env, tell), std::nullopt);
  EXPECT_EQ(dotenv_value("FOO=abc ", "FOO", env, tell), std::nullopt);
  EXPECT_EQ(skipped, (std::vector<Skip>{{1, "the file ends after a backslash"}, {1, "the file ends in white space"}}));
}

TEST(Dotenv, EnvironmentWinsOverEarlierLinesInSubstitutions) {
  auto env = fixed_env({{"X", "from-env"}});
  EXPECT_EQ(dotenv_value("X=from-file\nFOO=$X\n", "FOO", env), "from-env");
  EXPECT_EQ(dotenv_value("X=\nFOO=[${X}]\n", "FOO", fixed_env({})), "[]");
}

}  // namespace
}  // namespace gax_secrets
