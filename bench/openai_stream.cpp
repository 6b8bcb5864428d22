// The OpenAI chat-completions road: reading a streamed reply (event-stream splitting, chunk reading
// and the fold into one reply) and building a request body.
//
//   bench_openai_stream --stream <file> <rounds>
//       Reads the event-stream file in 16 KiB chunks, as a socket would deliver it, and prints
//       {"best_s", "text_len", "text_sha256", "tool_calls": [[id, name, items]...],
//        "usage": [input, output], "finish_reason"}.
//   bench_openai_stream --request <conversation.json> <rounds> <body-out>
//       Builds the messages and the body text of a conversation (Message JSON) for gpt-4o, writes the
//       body once, and prints {"best_s", "body_bytes", "large_allocs": {...}} where large_allocs
//       counts the allocations of 1 MiB or more in each step (a copy of the image shows up there).
//   bench_openai_stream        Google Benchmark runs of both over generated input.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "gax_base/hash.hpp"
#include "gax_inference/messages.hpp"
#include "gax_inference/protocol/handler.hpp"
#include "gax_inference/protocol/sse.hpp"
#include "gax_inference/protocol/stream.hpp"
#include "gax_json/json.hpp"
#include "gax_json/value.hpp"

// The counting allocator pairs malloc with free throughout.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every allocation of 1 MiB or more is counted: on the request road the only strings that large
// are the image and the body.
namespace {
std::atomic<std::size_t> g_large_allocs{0};
constexpr std::size_t kLarge = 1u << 20;
}  // namespace

void* operator new(std::size_t n) {
  if (n >= kLarge) g_large_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace gax_inference;

constexpr std::size_t kChunk = 16 * 1024;

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

stream::AccumulatedResponse read_stream(std::string_view body) {
  const auto& handler = protocol::handler_for(ApiProtocol::OpenAiCompat);
  stream::StreamAccumulator acc;
  stream::SseDecoder decoder([&](std::string_view event, std::string_view data) {
    for (auto& e : handler.parse_stream_event(event, data)) acc.push(std::move(e));
  });
  for (std::size_t i = 0; i < body.size(); i += kChunk) decoder.feed(body.substr(i, kChunk));
  decoder.finish();
  return std::move(acc).finish_with_usage();
}

std::string json_text(std::string_view s) { return gax_json::to_string(std::string(s)); }

int stream_mode(const char* file, int rounds) {
  const std::string body = read_file(file);
  double best = 1e99;
  stream::AccumulatedResponse last;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = read_stream(body);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    last = std::move(out);
  }
  std::string calls;
  for (const auto& c : last.tool_calls) {
    std::size_t items = 0;
    if (auto it = c.arguments.find("items"); it != c.arguments.end() && it->second.is_array())
      items = it->second.get_array().size();
    calls += std::string(calls.empty() ? "" : ",") + "[" + json_text(c.id.value_or("")) + "," + json_text(c.name) +
             "," + std::to_string(items) + "]";
  }
  const std::string_view text = last.text;
  std::printf(
      "{\"best_s\":%.9f,\"text_len\":%zu,\"text_sha256\":\"%s\",\"tool_calls\":[%s],"
      "\"usage\":[%llu,%llu],\"finish_reason\":%s}\n",
      best, text.size(), gax_base::sha256_hex(text).c_str(), calls.c_str(),
      static_cast<unsigned long long>(last.usage ? last.usage->input_tokens : 0),
      static_cast<unsigned long long>(last.usage ? last.usage->output_tokens : 0),
      json_text(last.finish_reason.value_or("")).c_str());
  return 0;
}

struct Built {
  std::string body;
  std::size_t allocs_messages = 0, allocs_body = 0, allocs_text = 0;
};

Built build_body(const std::vector<Message>& conversation) {
  const auto& handler = protocol::handler_for(ApiProtocol::OpenAiCompat);
  Built out;
  auto a0 = g_large_allocs.load();
  auto built = handler.build_messages(conversation, "", std::nullopt, std::nullopt);
  auto a1 = g_large_allocs.load();
  protocol::ApiRequest request;
  request.model = "gpt-4o";
  request.messages = std::move(built.messages);
  request.system = std::move(built.system);
  request.temperature = 0.2;
  request.max_tokens = 1024;
  auto body = handler.build_request_body(std::move(request));
  auto a2 = g_large_allocs.load();
  out.body = protocol::body_text(body);
  auto a3 = g_large_allocs.load();
  out.allocs_messages = a1 - a0;
  out.allocs_body = a2 - a1;
  out.allocs_text = a3 - a2;
  return out;
}

int request_mode(const char* file, int rounds, const char* body_out) {
  auto conversation = gax_json::from_str<std::vector<Message>>(read_file(file));
  if (!conversation) {
    std::cerr << "conversation: " << conversation.error().message() << "\n";
    return 1;
  }
  double best = 1e99;
  Built last;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    auto b = build_body(*conversation);
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    last = std::move(b);
  }
  std::ofstream(body_out, std::ios::binary) << last.body;
  std::printf(
      "{\"best_s\":%.9f,\"body_bytes\":%zu,\"large_allocs\":{\"build_messages\":%zu,\"build_request_body\":%zu,"
      "\"body_text\":%zu}}\n",
      best, last.body.size(), last.allocs_messages, last.allocs_body, last.allocs_text);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Generated input for the Google Benchmark runs.

std::string generated_stream(std::size_t target) {
  std::string out;
  std::size_t i = 0;
  while (out.size() < target / 2) {
    out +=
        R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"gpt-4o","choices":[{"index":0,"delta":{"content":"word )" +
        std::to_string(i++) + R"( and more"},"finish_reason":null}]})" + "\n\n";
  }
  for (int call = 0; call < 4; ++call) {
    out += R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(call) +
           R"(,"id":"call_)" + std::to_string(call) +
           R"(","type":"function","function":{"name":"f","arguments":"{\"items\":["}}]}}]})" + "\n\n";
    for (std::size_t k = 0; out.size() < target / 2 + (call + 1) * target / 8; ++k)
      out += R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(call) +
             R"(,"function":{"arguments":")" + (k ? std::string(",") : std::string()) + R"(\"item )" +
             std::to_string(k) + R"(\""}}]}}]})" + "\n\n";
    out += R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":)" + std::to_string(call) +
           R"(,"function":{"arguments":"]}"}}]}}]})" + "\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

void BM_ChatStream(benchmark::State& state) {
  const std::string body = generated_stream(10u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(read_stream(body));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ChatStream)->Unit(benchmark::kMillisecond);

void BM_RequestBody(benchmark::State& state) {
  std::vector<Message> conversation = {message::System{"You are a careful assistant."}};
  for (int i = 0; i < 99; ++i) {
    conversation.push_back(message::User{"question " + std::to_string(i)});
    conversation.push_back(message::Assistant{"answer " + std::to_string(i), {}, {}, {}, false});
  }
  conversation.push_back(message::UserMultimodal{
      {content::Text{"what is this?"}, content::ImageBase64{std::string(5u << 20, 'A'), "image/png"}}});
  std::size_t large = 0;
  for (auto _ : state) {
    auto b = build_body(conversation);
    large = b.allocs_messages + b.allocs_body + b.allocs_text;
    benchmark::DoNotOptimize(b.body.data());
  }
  state.counters["large_allocs"] = static_cast<double>(large);
}
BENCHMARK(BM_RequestBody)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--stream") return stream_mode(argv[2], std::atoi(argv[3]));
  if (argc == 5 && std::string(argv[1]) == "--request") return request_mode(argv[2], std::atoi(argv[3]), argv[4]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
