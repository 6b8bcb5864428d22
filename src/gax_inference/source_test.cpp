#include "gax_inference/internal/source.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "gax_proto/canonical.hpp"

namespace gax_inference {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace source_cases {

// Reads a source from a JSON value and gives its canonical form, or the error text.
std::string canonical(std::string_view json) {
  auto r = gax_json::from_value<ModelSource>(boost::json::parse(json));
  if (!r) return "error: " + r.error().message();
  auto c = gax_proto::canonical::canonical_json(*r);
  return c ? *c : "canonical error: " + c.error().text;
}

struct Case {
  std::string in;
  std::string out;
};

TEST(ModelSourceJson, EveryKindWritesAllItsFields) {
  const std::vector<Case> cases = {
      {R"({"type":"windows_speech","voice":"x"})", R"({"type":"windows_speech"})"},
      {R"({"type":"ollama","model_tag":"llama3"})",
       R"({"host":"http://127.0.0.1:11434","model_tag":"llama3","type":"ollama"})"},
      {R"({"type":"remote_api","endpoint":"https://e","api_key_env":"OPENAI_API_KEY","protocol":"open_ai_responses"})",
       R"({"api_key_env":"OPENAI_API_KEY","api_key_envs":[],"api_version":null,"endpoint":"https://e","protocol":"open_ai_responses","type":"remote_api"})"},
      {R"({"type":"mlx","hf_repo":"r","hf_weight_file":null})",
       R"({"hf_repo":"r","hf_weight_file":null,"type":"mlx"})"},
      {R"({"type":"local","hf_repo":"a","hf_filename":"b","tokenizer_repo":"c"})",
       R"({"hf_filename":"b","hf_repo":"a","tokenizer_repo":"c","type":"local"})"},
      {R"({"type":"codex_cli","model":"gpt:high"})", R"({"model":"gpt:high","type":"codex_cli"})"},
      {R"({"type":"whisper_cpp","model":"m"})", R"({"model":"m","type":"whisper_cpp"})"},
      {R"({"type":"vllm_mlx","endpoint":"http://h","model_name":"m"})",
       R"({"endpoint":"http://h","model_name":"m","type":"vllm_mlx"})"},
      {R"({"type":"managed_vllm_mlx","hf_repo":"r"})",
       R"({"hf_repo":"r","hf_weight_file":null,"type":"managed_vllm_mlx"})"},
      {R"({"type":"apple_foundation_models"})", R"({"type":"apple_foundation_models","use_case":null})"},
      {R"({"type":"delegated","hint":"h"})", R"({"hint":"h","type":"delegated"})"},
      {R"({"type":"proprietary","provider":"p","endpoint":"https://e","auth":{"type":"o_auth2_pkce","authority":"https://a","client_id":"c","scopes":[]},"protocol":{}})",
       R"({"auth":{"authority":"https://a","client_id":"c","scopes":[],"type":"oauth2_pkce"},"endpoint":"https://e","protocol":{"chat_path":"/chat","content_type":"application/json","extra_headers":{},"streaming":false,"wire":"responses"},"provider":"p","type":"proprietary"})"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"chatgpt_subscription"},"protocol":{"wire":"vorrel","extra_headers":{"X-A":"1"}}})",
       R"({"auth":{"type":"chatgpt_subscription"},"endpoint":"e","protocol":{"chat_path":"/chat","content_type":"application/json","extra_headers":{"X-A":"1"},"streaming":false,"wire":"vorrel"},"provider":"p","type":"proprietary"})"},
      {R"(["remote_api","https://e","K",["A"],"v1","anthropic"])",
       R"({"api_key_env":"K","api_key_envs":["A"],"api_version":"v1","endpoint":"https://e","protocol":"anthropic","type":"remote_api"})"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":["api_key_env","K"],"protocol":["/x"]})",
       R"({"auth":{"env_var":"K","type":"api_key_env"},"endpoint":"e","protocol":{"chat_path":"/x","content_type":"application/json","extra_headers":{},"streaming":false,"wire":"responses"},"provider":"p","type":"proprietary"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.in), c.out) << c.in;
}

TEST(ModelSourceJson, RefusesWithTheReaderTexts) {
  const std::vector<Case> cases = {
      {R"("local")", "error: invalid type: string \"local\", expected internally tagged enum ModelSource"},
      {R"({"hf_repo":"a"})", "error: missing field `type`"},
      {R"({"type":"Local","hf_repo":"a"})",
       "error: unknown variant `Local`, expected one of `local`, `remote_api`, `codex_cli`, `ollama`, `mlx`, "
       "`whisper_cpp`, `windows_speech`, `vllm_mlx`, `managed_vllm_mlx`, `apple_foundation_models`, "
       "`proprietary`, `delegated`"},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K"})", "error: missing field `protocol`"},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":"K","protocol":"openai"})",
       "error: unknown variant `openai`, expected one of `open_ai_compat`, `open_router`, `open_ai_responses`, "
       "`anthropic`, `google`, `azure_open_ai`, `vertex_ai`, `bedrock`"},
      {R"({"type":"remote_api","endpoint":"e","api_key_env":null,"protocol":"google"})",
       "error: invalid type: null, expected a string"},
      // The count is the position at which the first missing required field stood.
      {R"(["remote_api","e","K"])",
       "error: invalid length 4, expected struct variant ModelSource::RemoteApi with 5 elements"},
      {R"(["codex_cli","m","extra"])", "error: invalid length 2, expected 1 element in sequence"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"oauth2_pkce","authority":"a","client_id":"c"},"protocol":{}})",
       "error: missing field `scopes`"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"oauth"},"protocol":{}})",
       "error: unknown variant `oauth`, expected one of `o_auth2_pkce`, `oauth2_pkce`, `api_key_env`, "
       "`bearer_token_env`, `chatgpt_subscription`"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":"api_key_env","protocol":{}})",
       "error: invalid type: string \"api_key_env\", expected internally tagged enum ProprietaryAuth"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"chatgpt_subscription"},"protocol":{"wire":"grpc"}})",
       "error: unknown variant `grpc`, expected `responses` or `vorrel`"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"chatgpt_subscription"},"protocol":"x"})",
       "error: invalid type: string \"x\", expected struct ProprietaryProtocol"},
      {R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"chatgpt_subscription"},"protocol":{"extra_headers":{"A":1}}})",
       "error: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.in), c.out) << c.in;
}

// A catalogue row must not be able to add header lines of its own to a provider request.
TEST(ModelSourceJson, RefusesHeaderNamesAndValuesThatBreakLines) {
  const std::string head =
      R"({"type":"proprietary","provider":"p","endpoint":"e","auth":{"type":"chatgpt_subscription"},"protocol":{"extra_headers":)";
  EXPECT_EQ(canonical(head + R"({"X-A":"1\r\nEvil: 2"}}})"),
            "error: invalid value: string \"1\\r\\nEvil: 2\", expected a header value without CR or LF");
  EXPECT_EQ(canonical(head + R"({"X-A\nEvil":"1"}}})"),
            "error: invalid value: string \"X-A\\nEvil\", expected a header name without CR or LF");
  EXPECT_EQ(canonical(head + R"({"X-A":"1\r"}}})"),
            "error: invalid value: string \"1\\r\", expected a header value without CR or LF");
  // Other control-free values still read.
  EXPECT_NE(canonical(head + R"({"X-A":"a:b; c"}}})").rfind("error", 0), 0u);
}

TEST(ModelSourceKinds, LocalAndRemoteSplit) {
  const std::vector<std::pair<SourceKind, std::pair<bool, bool>>> kinds = {
      {SourceKind::Local, {true, false}},
      {SourceKind::RemoteApi, {false, true}},
      {SourceKind::CodexCli, {false, true}},
      {SourceKind::Ollama, {false, false}},
      {SourceKind::Mlx, {true, false}},
      {SourceKind::WhisperCpp, {true, false}},
      {SourceKind::WindowsSpeech, {true, false}},
      {SourceKind::VllmMlx, {false, true}},
      {SourceKind::ManagedVllmMlx, {true, false}},
      {SourceKind::AppleFoundationModels, {true, false}},
      {SourceKind::Proprietary, {false, true}},
      {SourceKind::Delegated, {false, false}},
  };
  for (const auto& [k, lr] : kinds) {
    EXPECT_EQ(is_local(k), lr.first) << to_string(k);
    EXPECT_EQ(is_remote(k), lr.second) << to_string(k);
  }
}

}  // namespace source_cases
}  // namespace
}  // namespace gax_inference
