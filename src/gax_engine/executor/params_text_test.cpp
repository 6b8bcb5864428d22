// The parameters' text written once per action: the same bytes the host's tool got before, and the
// same digest the canonicaliser gives, whatever the parameters hold.
#include <gtest/gtest.h>

#include "gax_base/hash.hpp"
#include "gax_engine/executor/idempotency.hpp"
#include "gax_engine/executor/internal/common.hpp"
#include "gax_engine/executor/internal/params_text.hpp"
#include "gax_json/json.hpp"

namespace gax_engine::executor {
namespace {

gax_ir::Action action_with(std::string_view params_json) {
  auto params = gax_json::from_str<gax_ir::ValueMap>(params_json);
  EXPECT_TRUE(params.has_value()) << params_json;
  gax_ir::Action a;
  a.id = "a";
  a.tool = "t";
  if (params) a.parameters = std::move(*params);
  return a;
}

TEST(ParamsText, IsTheToolsTextAndGivesTheCanonicalDigest) {
  struct Case {
    std::string_view params;
    bool canonical_as_written;
  } cases[] = {
      {R"({})", true},
      {R"({"n":1,"text":"xxxx"})", true},
      {R"({"z":null,"a":[true,false,-9007199254740991,9007199254740991],"m":"q\"uo\\te"})", true},
      {R"({"o":{"a":1,"b":{"c":[{"d":"e"}]}}})", true},
      {R"({"f":1.5})", false},
      {R"({"f":1e21,"g":-0.0,"h":100.0})", false},
      {R"({"big":9007199254740992})", false},
      {R"({"neg":-9007199254740992})", false},
      {R"({"u":18446744073709551615})", false},
      {R"({"t":"line\nbreak\ttab\u0001\u001f"})", false},
      {R"({"t":"caf\u00e9 \ud83d\ude00"})", false},
      {R"({"\u00e9":1,"e":2})", false},
      {R"({"o":{"\ud83d\ude00":1,"\uffff":2}})", false},
      {R"({"t":"\u007f"})", true},
  };
  for (const auto& c : cases) {
    const auto a = action_with(c.params);
    const std::string text = action_params_text(a);
    EXPECT_EQ(text, gax_json::to_string(detail::params_object(a))) << c.params;
    EXPECT_EQ(params_text_is_canonical(a), c.canonical_as_written) << c.params;
    EXPECT_EQ(action_params_digest_from_text(a, text), action_params_digest(a)) << c.params;
  }
}

TEST(ParamsText, NestedMembersBuiltOutOfOrderAreWrittenInOrder) {
  // Parameters built in code (not read from text, which sorts them): the text lays nested members
  // out in byte order, so it is still the canonical form and its own hash the digest.
  gax_json::Object inner;
  inner.emplace("b", 1);
  inner.emplace("a", 2);
  gax_json::Object in_array;
  in_array.emplace("y", 1);
  in_array.emplace("x", 2);
  for (auto nested : {gax_json::Value(inner), gax_json::Value(gax_json::Array{gax_json::Value(in_array)})}) {
    gax_ir::Action a;
    a.tool = "t";
    a.parameters.emplace("o", nested);
    const std::string text = action_params_text(a);
    EXPECT_EQ(text, gax_json::to_string(detail::params_object(a)));
    EXPECT_TRUE(text == R"({"o":{"a":2,"b":1}})" || text == R"({"o":[{"x":2,"y":1}]})") << text;
    EXPECT_TRUE(params_text_is_canonical(a)) << text;
    EXPECT_EQ(action_params_digest_from_text(a, text), action_params_digest(a)) << text;
    EXPECT_EQ(gax_base::sha256_hex(text), action_params_digest(a)) << text;
  }
}

TEST(ParamsText, ParametersWithoutACanonicalFormKeepTheirRefusal) {
  const auto a = action_with(R"({"big":9007199254740993})");
  EXPECT_FALSE(params_text_is_canonical(a));
  EXPECT_EQ(action_params_digest_from_text(a, action_params_text(a)), kParamsNotCanonical);
}

}  // namespace
}  // namespace gax_engine::executor
