#include "gax_inference/internal/tasks.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace gax_inference {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace task_cases {

template <class T>
std::string error_of(std::string_view json) {
  auto r = decode_tool_params<T>(boost::json::parse(json));
  return r ? "read" : r.error().message();
}

TEST(ToolParams, EmbedRequests) {
  auto r = decode_tool_params<EmbedRequest>(boost::json::parse(R"({"texts":["a","b"],"verbose":true})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (EmbedRequest{{"a", "b"}, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(embed_instruction(*r), std::nullopt);
  r->instruction = "find";
  EXPECT_EQ(embed_instruction(*r), std::nullopt);  // documents ignore the instruction
  r->is_query = true;
  EXPECT_EQ(embed_instruction(*r), "find");
  r->instruction.reset();
  EXPECT_EQ(embed_instruction(*r), "Retrieve relevant memory facts");
  EXPECT_EQ(error_of<EmbedRequest>(R"({"texts":[],"is_query":true})"), "read");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"model":"m"})", "inference failed: bad params: missing field `texts`"},
      {R"({"texts":["a"],"is_query":null})", "inference failed: bad params: invalid type: null, expected a boolean"},
      {R"({"texts":"a"})", "inference failed: bad params: invalid type: string \"a\", expected a sequence"},
      {R"({"texts":["a",1]})", "inference failed: bad params: invalid type: integer `1`, expected a string"},
      {R"([])", "inference failed: bad params: invalid length 0, expected struct EmbedRequest with 4 elements"},
  };
  for (const auto& [in, text] : cases) EXPECT_EQ(error_of<EmbedRequest>(in), text) << in;
}

TEST(ToolParams, TranscribeRequests) {
  auto r = decode_tool_params<TranscribeRequest>(
      boost::json::parse(R"({"audio_path":"a.wav","model":null,"language":"de"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (TranscribeRequest{"a.wav", std::nullopt, "de", std::nullopt, false}));
  auto arr = decode_tool_params<TranscribeRequest>(boost::json::parse(R"(["clip.wav"])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->audio_path, "clip.wav");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "inference failed: bad params: invalid length 0, expected struct TranscribeRequest with 5 elements"},
      {R"(["a","b","c","d",true,6])",
       "inference failed: bad params: invalid length 6, expected fewer elements in array"},
      {R"("clip.wav")",
       "inference failed: bad params: invalid type: string \"clip.wav\", expected struct TranscribeRequest"},
      {R"({"audio_path":"a","timestamps":"yes"})",
       "inference failed: bad params: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [in, text] : cases) EXPECT_EQ(error_of<TranscribeRequest>(in), text) << in;
}

TEST(ToolResults, TranscribeResultsLeaveOutWhatIsAbsent) {
  TranscribeResult r{"hello", std::nullopt, std::nullopt, {}, std::nullopt};
  EXPECT_EQ(gax_json::to_string(r), R"({"text":"hello"})");
  r.words.push_back(TranscribedWord{0.0f, 0.4f, "hello"});
  EXPECT_EQ(gax_json::to_string(r), R"({"text":"hello","words":[{"start":0.0,"end":0.4,"text":"hello"}]})");
  r.words.clear();
  r.model_used = "whisper/large-v3-turbo-q5_0:default";
  EXPECT_EQ(gax_json::to_string(r), R"({"text":"hello","model_used":"whisper/large-v3-turbo-q5_0:default"})");
  EXPECT_EQ(boost::json::serialize(tool_result_value(r)),
            R"({"model_used":"whisper/large-v3-turbo-q5_0:default","text":"hello"})");
}

TEST(ToolParams, SynthesizeRequestsWithAliases) {
  using V = std::vector<std::string>;
  auto read = [](std::string_view json) {
    auto r = decode_tool_params<SynthesizeRequest>(boost::json::parse(json));
    EXPECT_TRUE(r) << json;
    return r ? *r : SynthesizeRequest{};
  };
  const SynthesizeRequest plain = read(R"({"text":"hi"})");
  EXPECT_EQ(plain.format, "wav");
  EXPECT_FALSE(plain.strict_capabilities);
  EXPECT_TRUE(requested_advanced_controls(plain).empty());
  EXPECT_EQ(requested_advanced_controls(read(R"({"text":"hi","instruct":"calm"})")), V{"voice_instruction"});
  EXPECT_EQ(requested_advanced_controls(read(R"({"text":"hi","ref_audio":"a","ref_text":"b","instruct":"c"})")),
            (V{"reference_audio_path", "reference_text", "voice_instruction"}));
  EXPECT_EQ(requested_advanced_controls(
                read(R"({"text":"hi","reference_audio_path":"a","reference_text":"b","voice_instruction":"c"})")),
            (V{"reference_audio_path", "reference_text", "voice_instruction"}));
  EXPECT_EQ(requested_advanced_controls(read(R"({"text":"hi","voice_instruction":""})")), V{"voice_instruction"});
  EXPECT_EQ(read(R"({"text":"hi","format":"mp3","speed":1})").speed, 1.0f);
  EXPECT_EQ(read(R"(["t",null,null,null,null,null,"wav","ref.wav",null,null,true])").reference_audio_path, "ref.wav");

  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"text":"hi","format":null})", "inference failed: bad params: invalid type: null, expected a string"},
      {R"({"text":"hi","speed":"1.5"})", "inference failed: bad params: invalid type: string \"1.5\", expected f32"},
      {R"({"text":"hi","strict_capabilities":"true"})",
       "inference failed: bad params: invalid type: string \"true\", expected a boolean"},
      {R"({"text":"hi","instruct":"a","voice_instruction":"b"})",
       "inference failed: bad params: duplicate field `voice_instruction`"},
      {R"(["t",null,null,null,null,null,"wav",null,null,null,true,12])",
       "inference failed: bad params: invalid length 12, expected fewer elements in array"},
  };
  for (const auto& [in, text] : cases) EXPECT_EQ(error_of<SynthesizeRequest>(in), text) << in;
  EXPECT_EQ(gax_json::to_string(SynthesizeResult{"/tmp/a.wav", "audio/wav", {}, {}, {}}),
            R"({"audio_path":"/tmp/a.wav","media_type":"audio/wav"})");
}

TEST(ToolParams, ImageRequests) {
  auto r = decode_tool_params<GenerateImageRequest>(boost::json::parse(R"({"prompt":"cat"})"));
  ASSERT_TRUE(r);
  GenerateImageRequest expected;
  expected.prompt = "cat";
  EXPECT_EQ(*r, expected);
  EXPECT_EQ(r->format, default_image_format());
  auto full = decode_tool_params<GenerateImageRequest>(boost::json::parse(
      R"({"prompt":"cat","seed":18446744073709551615,"width":4294967295,"variant_count":0,"guidance":7,"steps":null})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->seed, 18446744073709551615ull);
  EXPECT_EQ(full->guidance, 7.0f);
  EXPECT_EQ(full->variant_count, 0u);
  auto arr = decode_tool_params<GenerateImageRequest>(
      boost::json::parse(R"(["cat",null,null,null,null,null,null,null,null,"jpg",null,null,null])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->format, "jpg");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"prompt":"c","seed":-1})", "inference failed: bad params: invalid value: integer `-1`, expected u64"},
      {R"({"prompt":"c","width":4294967296})",
       "inference failed: bad params: invalid value: integer `4294967296`, expected u32"},
      {R"({"prompt":"c","width":-5})", "inference failed: bad params: invalid value: integer `-5`, expected u32"},
      {R"({"prompt":"c","width":512.0})",
       "inference failed: bad params: invalid type: floating point `512.0`, expected u32"},
      {R"({"prompt":"c","format":null})", "inference failed: bad params: invalid type: null, expected a string"},
      {R"({"width":"wide"})", "inference failed: bad params: invalid type: string \"wide\", expected u32"},
      {R"({"Prompt":"c"})", "inference failed: bad params: missing field `prompt`"},
  };
  for (const auto& [in, text] : cases) EXPECT_EQ(error_of<GenerateImageRequest>(in), text) << in;
}

}  // namespace task_cases
}  // namespace
}  // namespace gax_inference
