#include "gax_inference/generate.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

namespace gax_inference {
namespace {

// Reads a request from a JSON value (as the engine's tool service does); an error gives its text.
std::expected<GenerateRequest, std::string> read(std::string_view json) {
  auto r = gax_json::from_value<GenerateRequest>(boost::json::parse(json));
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

std::string error_of(std::string_view json) {
  auto r = read(json);
  return r ? "read" : r.error();
}

TEST(GenerateRequestJson, PromptAloneTakesEveryDefault) {
  auto r = read(R"({"prompt":"hi"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->prompt, "hi");
  EXPECT_FALSE(r->model);
  EXPECT_EQ(r->params, GenerateParams{});
  EXPECT_EQ(r->params.temperature, 0.7);
  EXPECT_EQ(r->params.top_p, 0.9);
  EXPECT_EQ(r->params.max_tokens, 4096u);
  EXPECT_EQ(r->params.thinking, ThinkingMode::Auto);
  EXPECT_EQ(r->params.workload, RoutingWorkload::Interactive);
  EXPECT_EQ(r->params.cache_ttl, CacheTtl::FiveMinutes);
  EXPECT_FALSE(r->context || r->tools || r->images || r->messages || r->response_format || r->intent);
  EXPECT_FALSE(r->cache_control);
  EXPECT_FALSE(r->work_context);

  auto nulls = read(R"({"prompt":"hi","tools":null,"intent":null,"response_format":null,"model":null,"x":[1]})");
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, *r);
}

TEST(GenerateRequestJson, ReadsNestedRecordsAndEnumerations) {
  auto r =
      read(R"({"prompt":"p","model":"m","params":{"temperature":1,"thinking":{"on":null},"workload":"local_preferred",
      "stop":["\n"],"tool_choice":"auto","cache_ttl":"one_hour","unknown":{}},
      "images":[{"type":"video_url","url":"v"}],"messages":[{"role":"user","content":"u"}],
      "response_format":{"type":"json_schema","schema":true},"intent":{"prefer_fast":true,"require":["vision"]},
      "expected_row_digest":"d","client_ref":"c"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->params.temperature, 1.0);
  EXPECT_EQ(r->params.thinking, ThinkingMode::On);
  EXPECT_EQ(r->params.workload, RoutingWorkload::LocalPreferred);
  EXPECT_EQ(r->params.cache_ttl, CacheTtl::OneHour);
  EXPECT_EQ(r->params.stop, std::vector<std::string>{"\n"});
  EXPECT_TRUE(request_needs_vision(*r));
  EXPECT_TRUE(request_has_video(*r));
  EXPECT_FALSE(request_has_audio(*r));
  ASSERT_TRUE(r->response_format);
  const auto& schema = std::get<response_format::JsonSchema>(*r->response_format);
  EXPECT_EQ(schema.schema, gax_json::Value(true));
  EXPECT_FALSE(schema.strict);
  EXPECT_FALSE(schema.name);
  ASSERT_TRUE(r->intent);
  EXPECT_EQ(r->intent->require, std::vector<ModelCapability>{ModelCapability::Vision});

  // A deep copy: changing the source leaves the copy as it was.
  GenerateRequest copy = *r;
  std::get<message::User>((*r->messages)[0]).content = "changed";
  r->images->clear();
  EXPECT_EQ(std::get<message::User>((*copy.messages)[0]).content, "u");
  EXPECT_EQ(copy.images->size(), 1u);
}

TEST(GenerateRequestJson, RefusesWithTheReaderTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model":"x"})", "missing field `prompt`"},
      {R"({"prompt":"hi","params":null})", "invalid type: null, expected struct GenerateParams"},
      {R"({"prompt":"hi","cache_control":null})", "invalid type: null, expected a boolean"},
      {R"({"prompt":"hi","params":{"strict_model":null}})", "invalid type: null, expected a boolean"},
      {R"({"prompt":"hi","params":{"max_tokens":1024.0}})", "invalid type: floating point `1024.0`, expected u64"},
      {R"({"prompt":"hi","params":{"max_tokens":-1}})", "invalid value: integer `-1`, expected u64"},
      {R"({"prompt":"hi","params":{"thinking":"ON"}})", "unknown variant `ON`, expected one of `auto`, `on`, `off`"},
      {R"({"prompt":"hi","params":{"thinking":{}}})", "invalid value: map, expected map with a single key"},
      {R"({"prompt":"hi","params":{"thinking":{"on":null,"off":null}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"prompt":"hi","params":{"thinking":true}})", "invalid type: boolean `true`, expected string or map"},
      {R"({"prompt":"hi","params":{"thinking":null}})", "invalid type: null, expected string or map"},
      {R"({"prompt":"hi","params":{"cache_ttl":"1h"}})", "unknown variant `1h`, expected `five_minutes` or `one_hour`"},
      {R"({"prompt":"hi","params":{"workload":"LocalPreferred"}})",
       "unknown variant `LocalPreferred`, expected one of `interactive`, `batch`, `background`, `local_preferred`, "
       "`fastest`, `quality`"},
      {R"({"prompt":"hi","response_format":{"type":"json_schema"}})", "missing field `schema`"},
      {R"({"prompt":"hi","response_format":{"schema":{}}})", "missing field `type`"},
      {R"({"prompt":"hi","response_format":{"type":"xml"}})",
       "unknown variant `xml`, expected `json_schema` or `json_object`"},
      {R"({"prompt":"hi","response_format":{"type":3}})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"prompt":"hi","response_format":"json_object"})",
       "invalid type: string \"json_object\", expected internally tagged enum ResponseFormat"},
      {R"({"prompt":"hi","response_format":[]})", "missing field `type`"},
      {R"({"prompt":"hi","response_format":["json_schema",{},true,"n","extra"]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"("hi")", "invalid type: string \"hi\", expected struct GenerateRequest"},
      {R"([])", "invalid length 0, expected struct GenerateRequest with 14 elements"},
      {R"(["hi"])", "invalid length 1, expected struct GenerateRequest with 14 elements"},
      {R"(["hi",null,{},null,null,null,null,null,false,null,null,null,null,null,15])",
       "invalid length 15, expected fewer elements in array"},
  };
  for (const auto& [in, text] : cases) EXPECT_EQ(error_of(in), text) << in;
}

TEST(GenerateRequestJson, PositionalAndResponseFormatForms) {
  auto a = read(R"(["hi",null])");
  auto o = read(R"({"prompt":"hi"})");
  ASSERT_TRUE(a && o);
  EXPECT_EQ(*a, *o);
  auto params = read(R"(["hi","m",[0.1,true]])");
  ASSERT_TRUE(params) << params.error();
  EXPECT_EQ(params->params.temperature, 0.1);
  EXPECT_TRUE(params->params.strict_model);
  EXPECT_EQ(params->params.top_p, 0.9);

  auto obj = read(R"({"prompt":"hi","response_format":{"type":"json_object","schema":{}}})");
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_TRUE(std::holds_alternative<response_format::JsonObject>(*obj->response_format));
  auto arr = read(R"({"prompt":"hi","response_format":["json_object",1,2]})");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_TRUE(std::holds_alternative<response_format::JsonObject>(*arr->response_format));
  auto schema = read(R"({"prompt":"hi","response_format":["json_schema",{"type":"object"},true,"s"]})");
  ASSERT_TRUE(schema) << schema.error();
  const auto& s = std::get<response_format::JsonSchema>(*schema->response_format);
  EXPECT_TRUE(s.strict);
  EXPECT_EQ(s.name, "s");
}

TEST(ExactModelPin, MarksAndFindsThePinnedId) {
  EXPECT_EQ(kExactModelPin.size(), 20u);
  const std::string pinned = exact_model_pin("qwen/qwen3-8b:q4_k_m");
  EXPECT_EQ(exact_pinned_model_id(pinned), "qwen/qwen3-8b:q4_k_m");
  EXPECT_FALSE(exact_pinned_model_id("qwen/qwen3-8b:q4_k_m"));
  EXPECT_FALSE(exact_pinned_model_id("gax-exact-model-id:x"));
}

std::expected<IntentHint, std::string> hint(std::string_view json) {
  auto r = gax_json::from_value<IntentHint>(boost::json::parse(json));
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

TEST(IntentHintJson, ReadsFormsAndRefusesBadValues) {
  auto empty = hint("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, IntentHint{});
  auto null_task = hint(R"({"task":null,"other":1})");
  ASSERT_TRUE(null_task);
  EXPECT_FALSE(null_task->task);
  auto arr = hint(R"(["code",["tool_use"],["a"],true])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->task, TaskHint::Code);
  EXPECT_TRUE(arr->strict_exclusions);
  EXPECT_EQ(arr->exclude_models, std::vector<std::string>{"a"});
  auto map_task = hint(R"({"task":{"chat":null}})");
  ASSERT_TRUE(map_task);
  EXPECT_EQ(map_task->task, TaskHint::Chat);

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"task":"summarize"})",
       "unknown variant `summarize`, expected one of `chat`, `classify`, `reasoning`, `code`"},
      {R"({"task":{"chat":null,"code":null}})", "invalid value: map, expected map with a single key"},
      {R"({"prefer_local":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"require":null})", "invalid type: null, expected a sequence"},
      {R"({"require":["chat"]})",
       "unknown variant `chat`, expected one of `generate`, `embed`, `rerank`, `classify`, `code`, `reasoning`, "
       "`summarize`, `tool_use`, `multi_tool_call`, `vision`, `video_understanding`, `audio_understanding`, "
       "`grounding`, `speech_to_text`, `text_to_speech`, `image_generation`, `video_generation`"},
      {R"("chat")", "invalid type: string \"chat\", expected struct IntentHint"},
      {R"([null,[],[],false,false,false,false,false,false,true])",
       "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& [in, text] : bad) {
    auto r = hint(in);
    EXPECT_EQ(r ? "read" : r.error(), text) << in;
  }
  // A key given twice (only text can carry one).
  auto twice = gax_json::from_str<IntentHint>(R"({"high_stakes":true,"high_stakes":false})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text, "duplicate field `high_stakes`");
}

TEST(IntentHint, PreferenceFlagsPickTheWorkload) {
  IntentHint h;
  EXPECT_EQ(effective_workload(nullptr, RoutingWorkload::Batch), RoutingWorkload::Batch);
  EXPECT_EQ(effective_workload(&h, RoutingWorkload::Batch), RoutingWorkload::Batch);
  h.prefer_local = true;
  EXPECT_EQ(effective_workload(&h, RoutingWorkload::Batch), RoutingWorkload::LocalPreferred);
  h.prefer_quality = true;
  h.prefer_fast = true;
  EXPECT_EQ(effective_workload(&h, RoutingWorkload::Batch), RoutingWorkload::Fastest);
  h.high_stakes = true;
  EXPECT_EQ(effective_workload(&h, RoutingWorkload::Batch), RoutingWorkload::Quality);
}

}  // namespace
}  // namespace gax_inference
