#include "gax_runtime/binding/signature.hpp"

#include <gtest/gtest.h>

namespace gax_runtime::binding {
namespace {

TEST(Signature, ParsesKindsDefaultsAndTextSignature) {
  auto s = parse_signature(
      "proposal_json: json, tool_names: list[str] | None = None, n: u32 | None = None, window_complete: bool = True, "
      "rt: GaxRuntime | None = None, f: object | None = None, x: f64 | None = None, big: u64 | None = None, "
      "flag: bool = False");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->params.size(), 9u);
  EXPECT_EQ(s->required, 1u);
  EXPECT_EQ(s->params[0].kind, Kind::json);
  EXPECT_EQ(s->params[1].kind, Kind::text_list);
  EXPECT_EQ(s->params[1].def, Default::none);
  EXPECT_EQ(s->params[2].kind, Kind::u32);
  EXPECT_EQ(s->params[3].def, Default::true_);
  EXPECT_EQ(s->params[4].kind, Kind::instance);
  EXPECT_EQ(s->params[4].class_name, "GaxRuntime");
  EXPECT_EQ(s->params[8].def, Default::false_);
  EXPECT_EQ(s->text_signature(false),
            "(proposal_json, tool_names=None, n=None, window_complete=True, rt=None, f=None, x=None, big=None, "
            "flag=False)");
}

TEST(Signature, IntegerDefaults) {
  auto s = parse_signature("model_id: str, context_tokens: u64 = 0");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->required, 1u);
  EXPECT_EQ(s->params[1].def, Default::integer);
  EXPECT_EQ(s->text_signature(true), "($self, model_id, context_tokens=0)");
  auto fifty = parse_signature("query: str, limit: u64 = 50");
  ASSERT_TRUE(fifty) << fifty.error();
  EXPECT_EQ(fifty->params[1].integer_default, 50u);
  EXPECT_EQ(fifty->text_signature(true), "($self, query, limit=50)");
  EXPECT_TRUE(parse_signature("n: u32 = 4294967295"));
  for (const char* bad : {"n: str = 0", "n: u32 | None = 0", "n: bool = 0", "n: u32 = 4294967296", "n: u64 = -1",
                          "n: u64 = 1x", "n: u64 = 99999999999999999999"})
    EXPECT_FALSE(parse_signature(bad)) << bad;
}

TEST(Signature, KeywordOnlyMarker) {
  auto s = parse_signature("name: str, kind: str | None = None, *, agent: str | None = None, n: u32 | None = None");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->params.size(), 4u);
  EXPECT_EQ(s->max_positional(), 2u);
  EXPECT_EQ(s->text_signature(true), "($self, name, kind=None, *, agent=None, n=None)");
  EXPECT_EQ(parse_signature("a: str")->max_positional(), 1u);
  for (const char* bad : {"a: str, *", "*, *, a: str | None = None", "*, a: str", "a: str, *, *, b: str | None = None"})
    EXPECT_FALSE(parse_signature(bad)) << bad;
}

TEST(Signature, EmptyAndMethodMarker) {
  auto s = parse_signature("");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text_signature(false), "()");
  EXPECT_EQ(s->text_signature(true), "($self)");
  auto t = parse_signature("method: str, params_json: json");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text_signature(true), "($self, method, params_json)");
}

TEST(Signature, AnyWhiteSpaceAroundItems) {
  // Rows written over several lines (tabs, newlines) read as the one-line form does.
  auto one = parse_signature("name: str, kind: str | None = None, *, n: u32 | None = None");
  ASSERT_TRUE(one) << one.error();
  for (const char* text : {"\tname:\tstr,\n kind : str|None=None ,\r\n*,\vn: u32 |\fNone = None\n",
                           "name: str,kind: str | None = None,*,n: u32 | None = None"}) {
    auto s = parse_signature(text);
    ASSERT_TRUE(s) << text << ": " << s.error();
    EXPECT_EQ(s->text_signature(false), one->text_signature(false)) << text;
    EXPECT_EQ(s->keyword_only, one->keyword_only) << text;
  }
  // Letters outside ASCII are not identifier characters, nor is a blank inside a name.
  for (const char* bad : {"n\xc3\xa9: str", "my name: str", "a: str\x01"}) EXPECT_FALSE(parse_signature(bad)) << bad;
}

TEST(Signature, RefusesMalformedRows) {
  for (const char* bad : {
           "a",                             // no type
           "a: strr",                       // unknown type
           "a: str | None",                 // optional without default
           "a: str = None",                 // None default on a non-optional type
           "a: str = True",                 // bool default on text
           "a: bool | None = True",         // bool default on an optional
           "a: str | None = None, b: str",  // required after optional
           "a: str, a: str",                // duplicate
           "1a: str",                       // bad name
           "a: str = 5",                    // unsupported default
       }) {
    EXPECT_FALSE(parse_signature(bad)) << bad;
  }
}

TEST(Signature, QuotedNameListsLikeCPython) {
  EXPECT_EQ(quoted_name_list({"a"}), "'a'");
  EXPECT_EQ(quoted_name_list({"a", "b"}), "'a' and 'b'");
  EXPECT_EQ(quoted_name_list({"a", "b", "c"}), "'a', 'b', and 'c'");
}

}  // namespace
}  // namespace gax_runtime::binding
