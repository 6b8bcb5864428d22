// Helpers shared by this component's tests: a scripted model service and a way to run a task.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <future>
#include <memory>

#include "gax_inference_types/engine_handle.hpp"
#include "gax_memory/engine.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_memory::testing {

// A clock of the test's own, set to a fixed moment; stamps move only when the test advances it.
inline std::shared_ptr<gax_testing::ManualClock> test_clock() { return std::make_shared<gax_testing::ManualClock>(); }

using gax_inference_types::EmbedRequest;
using gax_inference_types::GenerateRequest;
using gax_inference_types::InferenceError;

// Replies with queued texts and vectors in order and records every request. An empty queue
// answers with an error.
class ScriptedHandle : public gax_inference_types::InferenceHandle {
 public:
  std::deque<std::expected<std::string, InferenceError>> replies;
  std::deque<std::expected<std::vector<std::vector<float>>, InferenceError>> vectors;
  std::vector<GenerateRequest> generate_requests;
  std::vector<EmbedRequest> embed_requests;

  boost::asio::awaitable<std::expected<std::string, InferenceError>> generate(GenerateRequest request) override {
    generate_requests.push_back(request);
    if (replies.empty())
      co_return std::unexpected(InferenceError(gax_inference_types::error::InferenceFailed{"no reply"}));
    auto r = std::move(replies.front());
    replies.pop_front();
    co_return r;
  }

  boost::asio::awaitable<std::expected<std::vector<std::vector<float>>, InferenceError>> embed(
      EmbedRequest request) override {
    embed_requests.push_back(request);
    if (vectors.empty())
      co_return std::unexpected(InferenceError(gax_inference_types::error::InferenceFailed{"no vectors"}));
    auto r = std::move(vectors.front());
    vectors.pop_front();
    co_return r;
  }

  // The memory engine calls no tools.
  boost::asio::awaitable<std::expected<gax_json::Value, InferenceError>> execute_tool(std::string tool,
                                                                                      gax_json::Value) override {
    co_return std::unexpected(InferenceError(gax_inference_types::error::InferenceFailed{"no tool " + tool}));
  }
};

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context ctx;
  auto future = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
  ctx.run();
  return future.get();
}

inline RoderorConfig test_config() {
  RoderorConfig c;
  c.context_token_budget = 1000;
  c.fact_share = 0.6;
  c.conversation_share = 0.2;
  c.compaction_trigger = 0.8;
  c.summary_promotion_trigger = 10.0;
  c.environment_limit = 5;
  c.skill_limit = 5;
  c.success_rate_floor = 0.5;
  c.min_trials = 5;
  c.wilson_z = 1.96;
  c.stats_carry_over = 0.5;
  c.token_divisor_default = 1.0;
  c.token_divisor_structured = 1.0;
  c.conversation_keep_recent = 2;
  c.max_cluster_size = 4;
  c.window_reserve_tokens = 1000;
  c.window_fraction = 0.1;
  c.usage_weight = 0.0;
  c.exploration = 0.0;
  return c;
}

inline MemNode make_node(std::string key, std::string content, MemKind kind, std::uint8_t layer_code,
                         gax_base::Timestamp ts = gax_base::Timestamp{}) {
  MemNode n;
  n.key = std::move(key);
  n.content = std::move(content);
  n.kind = kind;
  n.layer = layer_code;
  n.ts = ts;
  return n;
}

inline gax_base::Timestamp at_seconds(std::int64_t s) { return gax_base::Timestamp{std::chrono::seconds(s)}; }

}  // namespace gax_memory::testing
