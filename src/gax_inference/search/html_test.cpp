#include "gax_inference/search/html.hpp"

#include <gtest/gtest.h>

#include <string>

namespace gax_inference::search {
namespace {

TEST(LooksLikeHtml, MarkersInTheFirst512Bytes) {
  const std::string filler(600, 'x');
  struct Case {
    std::string text;
    bool html;
  };
  // "é" is two bytes: 511 ASCII bytes then "é" puts byte 512 inside a character.
  const std::string split_char = std::string(511, 'x') + "\xC3\xA9" + "<html>";
  const Case cases[] = {
      {"<!DOCTYPE HTML><p>x", true},
      {"  <Html lang=en>", true},
      {"<BODY>", true},
      {"plain text", false},
      {"{\"html\": true}", false},
      {filler + "<html>", false},
      {split_char, true},
      {std::string(512, 'x') + "<body>", false},
      {std::string(506, 'x') + "<html>", true},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_html(c.text), c.html) << c.text.substr(0, 40);
}

TEST(ExtractTitle, FirstTitleCollapsedAbsentWhenEmpty) {
  EXPECT_EQ(extract_title("<html><head><title>\n  A \t page\n</title></head><title>second</title>"), "A page");
  EXPECT_EQ(extract_title("<title> \n\t </title><p>x"), std::nullopt);
  EXPECT_EQ(extract_title("<p>no title</p>"), std::nullopt);
  EXPECT_EQ(extract_title("<svg><title>icon</title></svg>"), "icon");
}

TEST(HtmlToText, ReadableElementsOnePerLine) {
  const std::string page = R"(<html><head><title>T</title><style>p{}</style></head><body>
    <h1> Heading </h1>
    <div>loose div text</div>
    <ul><li><p>item para</p></li><li></li></ul>
    <table><tr><th>Head</th><td>cell  one</td></tr></table>
    <pre>  a
      b  </pre>
    <p>with <script>var s = 1;</script> script</p>
    <dl><dt>term</dt><dd>def</dd></dl>
  </body></html>)";
  EXPECT_EQ(html_to_text(page),
            "Heading\nitem para\nitem para\nHead\ncell one\na b\nwith var s = 1; script\nterm\ndef");
}

TEST(HtmlToText, FallsBackToTheWholeBody) {
  EXPECT_EQ(html_to_text("<body><div> only \n a div </div><p>  </p></body>"), "only a div");
  EXPECT_EQ(html_to_text(""), "");
  EXPECT_EQ(html_to_text("just words"), "just words");
}

TEST(HtmlToText, SurvivesHostileMarkup) {
  // Deep nesting: every walk here is iterative and the tree is freed without recursion.
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  deep += "<p>bottom</p>";
  EXPECT_EQ(html_to_text(deep), "bottom");
  std::string nested_p;
  for (int i = 0; i < 50000; ++i) nested_p += "<li>";
  EXPECT_EQ(html_to_text(nested_p + "x"), "x");
  // Past the nesting browsers keep, start tags are dropped and their text stays.
  std::string formatting;
  for (int i = 0; i < 100000; ++i) formatting += "<b id=" + std::to_string(i) + "><table><span title='>'>";
  EXPECT_EQ(html_to_text(formatting + "<p>end</p>"), "end");
  std::string shallow = "<div><div><p>a</p></div><p>b</p></div><script>'<div>'</script><!-- <div> -->";
  EXPECT_EQ(html_to_text(shallow), "a\nb");
  // NULs inside: the length is the literal's own, less its terminator.
  static constexpr char junk_bytes[] = "\0<p>a\0b</p><<<>>>&#0;&#xD800;<p>\xFF\xFE</p>";
  const std::string junk(junk_bytes, sizeof junk_bytes - 1);
  EXPECT_NO_THROW(html_to_text(junk));
  EXPECT_NO_THROW(extract_title(junk));
}

TEST(CollapseWhiteSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(collapse_white_space(" \t a\n\nb\u00A0c\u2003 "), "a b c");
  EXPECT_EQ(collapse_white_space(""), "");
}

TEST(ResultBlocks, SelectorsAndDocumentOrder) {
  const std::string page = R"(
    <div class="result web-result"><a class="result__a" href="https://one">One</a>
      <a class="result__snippet">snip one</a></div>
    <div class="web-result"><span class="result__snippet"> snip two </span></div>
    <span class="result"><a class="result__a" href="x">not a div</a></span>
    <div class="results"><a class="result__a" href="y">other class</a></div>)";
  const auto blocks = result_blocks(page);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(blocks[0].has_anchor);
  EXPECT_EQ(blocks[0].href, "https://one");
  EXPECT_EQ(blocks[0].snippet, "snip one");
  EXPECT_FALSE(blocks[1].has_anchor);
  EXPECT_EQ(blocks[1].snippet, "snip two");
}

}  // namespace
}  // namespace gax_inference::search
