#include "gax_inference/engine/shaping.hpp"

#include <gtest/gtest.h>

#include "gax_inference/engine/internal/test_support.hpp"
#include "gax_testing/log_capture.hpp"

namespace gax_inference {
namespace {

using namespace gax_inference::testing;

ModelSchema with_source(ModelSource source) {
  auto r = remote_row("row-id");
  r.source = std::move(source);
  return r;
}

TEST(RemoteEndpoint, EachRemoteSourceAndTheRefusalOfTheOthers) {
  const auto env = env_from({});
  struct Case {
    const char* name;
    ModelSource source;
    RemoteEndpoint want;
  };
  const std::vector<Case> cases = {
      {"remote api",
       source::RemoteApi{"https://api.example/v1", "K", {}, {}, ApiProtocol::Anthropic},
       {"https://api.example/v1", ApiProtocol::Anthropic}},
      {"ollama",
       source::Ollama{"qwen3:8b", "http://127.0.0.1:11434"},
       {"http://127.0.0.1:11434", ApiProtocol::OpenAiCompat}},
      {"vllm-mlx",
       source::VllmMlx{"http://127.0.0.1:8000", "mlx/q"},
       {"http://127.0.0.1:8000", ApiProtocol::OpenAiCompat}},
      {"proprietary",
       source::Proprietary{"tindlow", "https://maker.example", auth::ApiKeyEnv{"K"}, {}},
       {"https://maker.example", ApiProtocol::OpenAiCompat}},
      {"subscription",
       source::Proprietary{"openai-codex", "https://chatgpt.example", auth::ChatGptSubscription{}, {}},
       {"https://chatgpt.example", ApiProtocol::OpenAiResponses}},
  };
  for (const auto& c : cases) {
    auto got = extract_remote_endpoint(with_source(c.source), *env);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  for (ModelSource local :
       {ModelSource(source::Local{"org/w", "q.gguf", "org/t"}), ModelSource(source::CodexCli{"gpt"}),
        ModelSource(source::ManagedVllmMlx{"org/m", std::nullopt})}) {
    auto got = extract_remote_endpoint(with_source(local), *env);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "inference failed: model row-id is not remote");
  }
}

TEST(RemoteEndpoint, OpenRouterTestBaseOnlyWithTheSwitchSetToOne) {
  const auto row = with_source(source::RemoteApi{"https://openrouter.ai/api/v1", "K", {}, {}, ApiProtocol::OpenRouter});
  const auto other = with_source(source::RemoteApi{"https://api.example/v1", "K", {}, {}, ApiProtocol::OpenAiCompat});
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"GAX_OPENROUTER_TEST_MODE", "1"}, {"OPENROUTER_API_BASE", "http://127.0.0.1:9/api"}},
       "http://127.0.0.1:9/api"},
      {{{"GAX_OPENROUTER_TEST_MODE", "true"}, {"OPENROUTER_API_BASE", "http://127.0.0.1:9/api"}},
       "https://openrouter.ai/api/v1"},
      {{{"OPENROUTER_API_BASE", "http://127.0.0.1:9/api"}}, "https://openrouter.ai/api/v1"},
      {{{"GAX_OPENROUTER_TEST_MODE", "1"}}, "https://openrouter.ai/api/v1"},
  };
  for (const auto& c : cases) {
    const auto env = env_from(c.env);
    EXPECT_EQ(extract_remote_endpoint(row, *env)->endpoint, c.want);
    // Rows of other protocols never take the test base.
    EXPECT_EQ(extract_remote_endpoint(other, *env)->endpoint, "https://api.example/v1");
  }
}

TEST(RequestModelName, ServedNameOfAVllmRowElseTheRowsName) {
  EXPECT_EQ(request_model_name(with_source(source::VllmMlx{"http://127.0.0.1:1", "mlx-community/Q"})),
            "mlx-community/Q");
  EXPECT_EQ(request_model_name(remote_row("a")), "a-name");
}

std::string fit(std::string_view prompt, std::uint64_t max_tokens, std::uint64_t window,
                std::optional<std::string> context = std::nullopt, std::uint64_t history = 0) {
  return fit_prompt_to_window(prompt, context, std::nullopt, max_tokens, history, window);
}

TEST(PromptFit, APromptThatFitsIsKeptAndTheCountsIncludeTheMargin) {
  // 3 bytes count as 1 token, 8 as 2: a window of 102 leaves 2 after the margin.
  EXPECT_EQ(fit("abc", 0, 101), "abc");
  EXPECT_EQ(fit("abcdefgh", 0, 102), "abcdefgh");
  EXPECT_EQ(fit("abcdefgh", 0, 101), "[...truncated...]\nefgh");
  // The context, the output limit and the history count against the window.
  EXPECT_EQ(fit("abcdefgh", 1, 102), "[...truncated...]\nefgh");
  EXPECT_EQ(fit("abcdefgh", 0, 103, std::string("ctx")), "abcdefgh");
  EXPECT_EQ(fit("abcdefgh", 0, 103, std::nullopt, 2), "[...truncated...]\nefgh");
}

TEST(PromptFit, TheEndSurvivesFromALineStart) {
  std::string prompt;
  for (int i = 0; prompt.size() < 10000; ++i) prompt += "line " + std::to_string(i) + " of the history\n";
  prompt += "the question?";
  gax_testing::LogCapture log(gax_base::log_target::inference);
  // 700 - 100 output - 100 margin: 500 tokens, the last 2000 bytes at most.
  const auto out = fit(prompt, 100, 700);
  ASSERT_TRUE(out.starts_with("[...truncated...]\nline ")) << out.substr(0, 40);
  EXPECT_TRUE(out.ends_with("the question?"));
  EXPECT_LE(out.size(), 18u + 2000u);
  EXPECT_TRUE(prompt.ends_with(out.substr(18)));
  EXPECT_NE(log.text().find("warning truncating prompt to fit context window (prefer compaction via gax-roderor) "
                            "prompt_tokens=" +
                            std::to_string(prompt.size() / 4) + " available_tokens=500 context_window=700"),
            std::string::npos)
      << log.text();
}

TEST(PromptFit, OneLongWordKeepsItsLastBytesFromACharacterBoundary) {
  std::string word(40, 'a');
  word += "\u00e9\u00e9\u00e9\u00e9";  // two bytes each
  // One token available: the last 4 bytes, two whole characters.
  EXPECT_EQ(fit(word, 0, 101), "[...truncated...]\n\u00e9\u00e9");
  // The cut falls inside a character and moves forward to the next one.
  std::string odd(40, 'a');
  odd += "\u00e9\u00e9\u00e9b";
  EXPECT_EQ(fit(odd, 0, 101), "[...truncated...]\n\u00e9b");
}

TEST(PromptFit, NoRoomLeavesTheMarkerAlone) {
  // A window of 4096 with 4000 output tokens: 96 - 100 is below zero.
  EXPECT_EQ(fit("a real question?", 4000, 4096), "[...truncated...]\n");
}

TEST(PromptFit, ABlankPromptIsSentAsItIsWithTheHistoryWarning) {
  gax_testing::LogCapture log(gax_base::log_target::inference);
  EXPECT_EQ(fit("   \n ", 4000, 4096, std::string("context!"), 50), "   \n ");
  const auto text = log.text();
  EXPECT_NE(text.find("warning message history exceeds the context window; nothing to truncate on this path \u2014 "
                      "the caller's history compaction must trim it request_tokens=54 history_and_media_tokens=50 "
                      "tools_tokens=0 context_tokens=2 max_tokens=4000 context_window=4096"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("truncating prompt"), std::string::npos);
}

}  // namespace
}  // namespace gax_inference
