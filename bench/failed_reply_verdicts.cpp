// What the verdicts of a failed reply cost now that they read the error object's codes: whether the
// key pool rests the key (rate_limited_reply), whether OpenRouter's 400 names a gone model
// (model_gone_reply) and whether a Codex 429 is a usage limit (classify_codex_http_failure), for a
// 200-byte error and one whose message is 60 KiB. Beside them run the tree before's rules (kept
// below as they were: substring searches of the whole body, and a parse for the gone model that
// reads the message), and the failed reply's text (provider_error_text), which every failed reply
// pays anyway. Prints each pair's ratio and the new verdicts' share of the failed reply's text.
// Then the failed reply as the back-end reads it now, once for its text and the status of every
// verdict (read_failed_reply), beside the text and the key pool's rest read apart, as the back-end
// read them before. Successful replies run none of this.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "best_of.hpp"
#include "gax_base/unicode.hpp"
#include "gax_inference/engine/http_remote.hpp"
#include "gax_inference/engine/openrouter.hpp"
#include "gax_inference/engine/remote_failure.hpp"
#include "gax_inference/engine/responses_wire.hpp"
#include "gax_json/reply.hpp"
#include "gax_json/value.hpp"

namespace {

// ---- The tree before: its three rules, as they were ----------------------------------------------
namespace before {

bool rate_limited_reply(int status, std::string_view body) {
  return status == 429 || body.find("RESOURCE_EXHAUSTED") != std::string_view::npos ||
         body.find("rate_limit_exceeded") != std::string_view::npos;
}

bool model_gone_reply(int status, std::string_view body) {
  if (status == 404) return true;
  if (status != 400) return false;
  auto doc = gax_json::parse_peer(body);
  if (!doc || !doc->is_object()) return false;
  const auto* error = doc->as_object().if_contains("error");
  if (!error || !error->is_object()) return false;
  const auto* message = error->as_object().if_contains("message");
  if (!message || !message->is_string()) return false;
  const std::string lower = gax_base::ascii_lower(std::string_view(message->as_string()));
  for (std::string_view marker :
       {"no endpoints found", "model not found", "invalid model", "does not exist", "deprecated"})
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

bool codex_usage_limit(int status, std::string_view body) {
  if (status != 429) return false;
  const std::string lower = gax_base::ascii_lower(body);
  for (std::string_view w : {"usage_limit", "usage limit", "monthly limit", "plan limit"})
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

}  // namespace before

std::string openai_error(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) +
         R"(","type":"invalid_request_error","param":null,"code":"invalid_value"}})";
}

struct Bodies {
  std::string short_body = openai_error("The tool 'get_weather' named in tool_choice does not exist in tools.");
  std::string long_body = openai_error(std::string(60 * 1024 - 120, 'w'));
};

constexpr std::string_view kSecrets[] = {"sk-live-4f9a8b7c6d5e4f3a2b1c"};

template <class F>
double per_call_ns(F f, std::size_t bytes) {
  return best_per_call<std::nano>(f, bytes > 1024 ? 2000 : 200000);
}

void report() {
  const Bodies b;
  for (const std::string* body : {&b.short_body, &b.long_body}) {
    const std::string_view text = *body;
    const double text_ns = per_call_ns(
        [&] {
          return gax_inference::provider_error_text(text, gax_inference::ApiProtocol::OpenAiCompat, kSecrets,
                                                    std::nullopt);
        },
        text.size());
    const double rest_new = per_call_ns(
        [&] { return gax_inference::rate_limited_reply(400, text, gax_inference::ServiceCodes::chat); }, text.size());
    const double rest_old = per_call_ns([&] { return before::rate_limited_reply(400, text); }, text.size());
    const double gone_new =
        per_call_ns([&] { return gax_inference::openrouter::model_gone_reply(400, text); }, text.size());
    const double gone_old = per_call_ns([&] { return before::model_gone_reply(400, text); }, text.size());
    const double codex_new =
        per_call_ns([&] { return gax_inference::classify_codex_http_failure(429, text).kind; }, text.size());
    const double codex_old = per_call_ns([&] { return before::codex_usage_limit(429, text); }, text.size());
    std::printf("body of %zu bytes: the failed reply's text %.0f ns\n", text.size(), text_ns);
    std::printf("  key pool rest: %.0f ns (before %.0f ns, %.2fx; %.2f of the text)\n", rest_new, rest_old,
                rest_new / rest_old, rest_new / text_ns);
    std::printf("  OpenRouter gone model: %.0f ns (before %.0f ns, %.2fx)\n", gone_new, gone_old, gone_new / gone_old);
    std::printf("  Codex usage limit: %.0f ns (before %.0f ns, %.2fx)\n", codex_new, codex_old, codex_new / codex_old);
    std::printf("  a failed OpenAI-style reply in all (text + rest): %.2fx the tree before\n",
                (text_ns + rest_new) / (text_ns + rest_old));
    const double once_ns = per_call_ns(
        [&] { return gax_inference::read_failed_reply(400, text, gax_inference::ServiceCodes::chat, kSecrets).status; },
        text.size());
    std::printf("  read once for its text and verdicts: %.0f ns (text and rest apart %.0f ns, %.2fx)\n", once_ns,
                text_ns + rest_new, once_ns / (text_ns + rest_new));
  }
}

void BM_RestShort(benchmark::State& state) {
  const Bodies b;
  for (auto _ : state)
    benchmark::DoNotOptimize(gax_inference::rate_limited_reply(400, b.short_body, gax_inference::ServiceCodes::chat));
}
BENCHMARK(BM_RestShort);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  report();
  return 0;
}
