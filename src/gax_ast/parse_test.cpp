#include "gax_ast/parse.hpp"

#include <gtest/gtest.h>

#include <string>

#include "gax_ast/languages/languages.hpp"
#include "gax_ast/test_support.hpp"
#include "gax_testing/manual_clock.hpp"

namespace {

using gax_ast::parse;
using gax_ast::ParseLimits;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;
using gax_ast::types::SymbolKind;
using std::chrono::milliseconds;
namespace languages = gax_ast::languages;

// Many small declarations: enough parser steps that the limits are asked several times.
std::string many_functions(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "fn f" + std::to_string(i) + "(a: u32) -> u32 { a + " + std::to_string(i) + " }\n";
  return s;
}

TEST(Parse, ResultCarriesTheLanguageAndEmptyTextGivesNothing) {
  for (int code = 0; code < 24; ++code) {
    const auto l = static_cast<Language>(code);
    const auto parsed = parse("", l);
    ASSERT_TRUE(parsed) << static_cast<int>(l);
    EXPECT_EQ(parsed->language, l);
    EXPECT_TRUE(parsed->symbols.empty());
    EXPECT_TRUE(parsed->imports.empty());
  }
}

TEST(Parse, SpanHoldsBytesAndZeroBasedPoints) {
  const auto parsed = parse("fn a() {}\n  fn bé() {}", Language::Rust);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->symbols.size(), 2u);
  const auto& first = parsed->symbols[0].span;
  EXPECT_EQ(first.start_byte, 0u);
  EXPECT_EQ(first.end_byte, 9u);
  EXPECT_EQ(first.start, (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  EXPECT_EQ(first.end, (std::pair<std::uint32_t, std::uint32_t>{0, 9}));
  // Columns count bytes: "é" is two.
  const auto& second = parsed->symbols[1].span;
  EXPECT_EQ(second.start_byte, 12u);
  EXPECT_EQ(second.end_byte, 23u);
  EXPECT_EQ(second.start, (std::pair<std::uint32_t, std::uint32_t>{1, 2}));
  EXPECT_EQ(second.end, (std::pair<std::uint32_t, std::uint32_t>{1, 13}));
}

TEST(Parse, EveryLanguageHasAGrammarAndOutOfRangeCodesGiveNothing) {
  for (int code = 0; code < 24; ++code) EXPECT_NE(languages::grammar(static_cast<Language>(code)), nullptr) << code;
  EXPECT_FALSE(parse("x", static_cast<Language>(24)));
  EXPECT_FALSE(parse("x", static_cast<Language>(200)));
}

TEST(Parse, TextOverTheSizeLimitGivesNothing) {
  ParseLimits limits;
  limits.max_source_bytes = 9;
  EXPECT_TRUE(parse("fn a() {}", Language::Rust, limits));
  EXPECT_FALSE(parse("fn a() {} ", Language::Rust, limits));
}

TEST(Parse, StopEndsTheParseWithNothing) {
  const std::string source = many_functions(300);
  int asked = 0;
  ParseLimits limits;
  limits.stop = [&] { return ++asked >= 2; };
  EXPECT_FALSE(parse(source, Language::Rust, limits));
  EXPECT_EQ(asked, 2);

  limits.stop = [] { return false; };
  const auto parsed = parse(source, Language::Rust, limits);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->symbols.size(), 300u);
}

TEST(Parse, TimeLimitIsMeasuredOnTheGivenClock) {
  const std::string source = many_functions(300);
  const auto clock = gax_testing::ManualClock::make();
  ParseLimits limits;
  limits.clock = clock.get();
  limits.base_parse_time = std::chrono::milliseconds(10);
  limits.parse_time_per_mib = std::chrono::milliseconds(0);
  // The clock stands still: no time passes, however long the parse takes.
  EXPECT_TRUE(parse(source, Language::Rust, limits));
  // The clock jumps past the limit while the parse runs.
  limits.stop = [&] {
    clock->advance(std::chrono::milliseconds(6));
    return false;
  };
  EXPECT_FALSE(parse(source, Language::Rust, limits));
}

TEST(Parse, TimeLimitGrowsWithTheText) {
  using std::chrono::milliseconds;
  const ParseLimits defaults;
  EXPECT_EQ(defaults.time_limit(0), milliseconds(3000));
  EXPECT_EQ(defaults.time_limit(std::size_t{1} << 20), milliseconds(7000));
  // A text at the size limit is given a minute more than the base.
  EXPECT_EQ(defaults.time_limit(ParseLimits::kDefaultMaxSourceBytes), milliseconds(3000 + 16 * 4000));
  EXPECT_EQ(defaults.time_limit(std::size_t{3} << 19), milliseconds(9000));

  // The same clock run, the same jumps: the shorter text is cut off, the one with a larger
  // allowance per byte is not.
  const std::string source = many_functions(300);
  const auto clock = gax_testing::ManualClock::make();
  ParseLimits limits;
  limits.clock = clock.get();
  limits.base_parse_time = milliseconds(10);
  limits.stop = [&] {
    clock->advance(milliseconds(6));
    return false;
  };
  limits.parse_time_per_mib = milliseconds(0);
  EXPECT_FALSE(parse(source, Language::Rust, limits));
  limits.parse_time_per_mib = std::chrono::hours(24 * 365);
  EXPECT_TRUE(parse(source, Language::Rust, limits));
}

TEST(Parse, WithoutAClockOnlyTheSizeAndTheStopLimit) {
  const std::string source = many_functions(300);
  ParseLimits limits;
  limits.base_parse_time = milliseconds(0);
  limits.parse_time_per_mib = milliseconds(0);
  EXPECT_TRUE(parse(source, Language::Rust, limits));
}

TEST(Parse, BadInputNeverCrashes) {
  // Invalid UTF-8 inside a name: the declaration stays, its name is empty.
  const auto bad = parse("fn \xff\xfe() {}\nfn ok() {}", Language::Rust);
  ASSERT_TRUE(bad);
  for (const auto& s : bad->symbols) {
    EXPECT_TRUE(s.name.empty() || s.name == "ok");
  }
  // One 10 MB line.
  const std::string line = "X = " + std::string(10'000'000, 'a');
  ParseLimits generous;
  const auto long_line = parse(line, Language::Python, generous);
  ASSERT_TRUE(long_line);
  ASSERT_EQ(long_line->symbols.size(), 1u);
  EXPECT_EQ(long_line->symbols[0].name, "X");
  // 100,000 nested brackets, in every language.
  const std::string deep = "X = " + std::string(100'000, '[') + std::string(100'000, ']');
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 100'000; ++i) s += "{\"a\":";
    s += "1";
    s += std::string(100'000, '}');
    return s;
  }();
  // Some grammars recover from this so slowly (Scala's takes minutes) that the time limit ends
  // the parse; none may crash, and an outline that comes back is flat. The clock moves a
  // millisecond each time the parser asks, so the limit ends the same parses on any machine.
  const auto clock = gax_testing::ManualClock::make();
  ParseLimits ticking;
  ticking.clock = clock.get();
  ticking.base_parse_time = milliseconds(100);
  ticking.parse_time_per_mib = milliseconds(0);
  ticking.stop = [&] {
    clock->advance(milliseconds(1));
    return false;
  };
  for (int code = 0; code < 24; ++code) {
    const auto parsed = parse(deep, static_cast<Language>(code), ticking);
    if (!parsed) continue;
    EXPECT_LE(parsed->symbols.size(), 1u) << code;
    for (const auto& s : parsed->symbols) EXPECT_TRUE(s.children.empty()) << code;
  }
  // Elements nested far deeper than the HTML walk follows.
  std::string nested;
  for (int i = 0; i < 2'000; ++i) nested += "<div>";
  nested += "<p id=\"deep\"></p>";
  for (int i = 0; i < 2'000; ++i) nested += "</div>";
  const auto html = parse(nested, Language::Html, generous);
  ASSERT_TRUE(html);
  EXPECT_TRUE(html->symbols.empty());
  // Source in the wrong language gives what the grammar recognises, never a failure.
  EXPECT_TRUE(parse("def f():\n    return 1\n", Language::Go));
  EXPECT_TRUE(parse("package main\nfunc main() {}\n", Language::Json));
}

// ---- Shared helpers ------------------------------------------------------------------------

struct Tree {
  TSParser* parser = ts_parser_new();
  TSTree* tree = nullptr;
  std::string source;
  Tree(std::string text, Language l) : source(std::move(text)) {
    ts_parser_set_language(parser, languages::grammar(l));
    tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
  }
  ~Tree() {
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
  TSNode top(std::uint32_t i) const { return ts_node_named_child(ts_tree_root_node(tree), i); }
};

TEST(Helpers, SignatureStopsAtTheFieldOrTakesTheWholeText) {
  const Tree t("fn head(a: u8)   \n {\n}\n", Language::Rust);
  const TSNode f = t.top(0);
  EXPECT_EQ(languages::extract_signature(f, "body", t.source), "fn head(a: u8)");
  EXPECT_EQ(languages::extract_signature(f, "no_such_field", t.source), "fn head(a: u8)   \n {\n}");
  EXPECT_EQ(languages::node_text(f, t.source), "fn head(a: u8)   \n {\n}");
}

TEST(Helpers, InvalidUtf8GivesEmptyTexts) {
  const Tree t("fn h\xff() {}", Language::Rust);
  const TSNode f = t.top(0);
  EXPECT_EQ(languages::node_text(f, t.source), "");
  EXPECT_EQ(languages::extract_signature(f, "body", t.source), "");
}

TEST(Helpers, DocCommentWalksOverAttributesAndStopsAtPlainComments) {
  struct Case {
    const char* source;
    std::optional<std::string> doc;
  } cases[] = {
      {"/// a\n/// b\n#[inline]\nfn f() {}", "/// a\n\n/// b\n"},
      {"/// a\n#[inline]\n// plain\nfn f() {}", std::nullopt},
      {"/// hidden\n//\nfn f() {}", std::nullopt},  // two slashes alone end the walk
      {"/** block */\nfn f() {}", "/** block */"},
      {"fn f() {}", std::nullopt},
  };
  for (const auto& c : cases) {
    const Tree t(c.source, Language::Rust);
    TSNode f{};
    gax_ast::languages::for_each_child(ts_tree_root_node(t.tree), [&](TSNode n) {
      if (languages::is(n, "function_item")) f = n;
    });
    EXPECT_EQ(languages::extract_doc_comment(f, t.source), c.doc) << c.source;
  }
  const Tree py("## documented\ndef f(): pass\n# plain\ndef g(): pass\n", Language::Python);
  EXPECT_EQ(languages::extract_doc_comment(py.top(1), py.source), "## documented");
  EXPECT_EQ(languages::extract_doc_comment(py.top(3), py.source), std::nullopt);
}

TEST(Helpers, ConstantNamesAreUppercaseLettersAndUnderscores) {
  EXPECT_TRUE(languages::is_constant_name("MAX_SIZE"));
  EXPECT_TRUE(languages::is_constant_name("__"));
  EXPECT_TRUE(languages::is_constant_name("ÉTÉ"));
  EXPECT_FALSE(languages::is_constant_name("MAX2"));
  EXPECT_FALSE(languages::is_constant_name("Max"));
  EXPECT_FALSE(languages::is_constant_name("A.B"));
  EXPECT_FALSE(languages::is_constant_name("A\xff"));
}

}  // namespace
