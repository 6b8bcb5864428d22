#include "gax_engine/executor/internal/builtin_routing.hpp"

#include <gtest/gtest.h>

#include "gax_engine/cache.hpp"
#include "gax_engine/internal/rate_limit.hpp"
#include "gax_engine/substrate/internal/test_processes.hpp"
#include "gax_engine/tools/internal/tool_handles.hpp"
#include "gax_eventlog/event_log.hpp"
#include "gax_memory/test_support.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_engine::executor {
namespace {

using gax_eventlog::EventKind;
using gax_json::Value;

// An inference engine that records its tool calls and answers with a fixed value or error.
class RecordingEngine final : public gax_memory::testing::ScriptedHandle {
 public:
  Task<std::expected<Value, gax_inference_types::InferenceError>> execute_tool(std::string tool,
                                                                               Value params) override {
    calls.emplace_back(tool, params);
    if (error) co_return std::unexpected(*error);
    co_return Value("answer of " + tool);
  }
  std::vector<std::pair<std::string, Value>> calls;
  std::optional<gax_inference_types::InferenceError> error;
};

class RecordingSink final : public MessageSink {
 public:
  Task<std::expected<tools::MessageReceipt, std::string>> send(tools::OutboundMessage message) override {
    sent.push_back(message);
    if (error) co_return std::unexpected(*error);
    co_return tools::MessageReceipt{message.channel, message_id, false};
  }
  std::vector<tools::OutboundMessage> sent;
  std::optional<std::string> error;
  std::optional<std::string> message_id;
};

gax_ir::Action call(std::string tool, gax_ir::ToolInvocationMode mode = gax_ir::ToolInvocationMode::one_shot) {
  gax_ir::Action a;
  a.id = "a1";
  a.type = gax_ir::ActionType::tool_call;
  a.tool = std::move(tool);
  a.invocation_mode = mode;
  return a;
}

Value obj(std::initializer_list<std::pair<std::string_view, Value>> kv) {
  gax_json::Object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

std::expected<Value, gax_ir::ToolFailure> route(const Runtime& rt, std::string tool, Value params) {
  return gax_async::block_on(route_builtin_tool(rt, call(std::move(tool)), std::move(params)));
}

std::shared_ptr<MutexLocked<std::unique_ptr<gax_memory::RoderorEngine>>> memory_with_fact() {
  auto m = std::make_shared<MutexLocked<std::unique_ptr<gax_memory::RoderorEngine>>>();
  m->value = std::make_unique<gax_memory::RoderorEngine>(gax_memory::testing::test_config(),
                                                         gax_memory::testing::test_clock(), nullptr);
  m->value->ingest_fact("f1", "deploy", "deploys happen on tuesdays", "t", "user", gax_memory::testing::at_seconds(1),
                        "global", std::nullopt, {}, false);
  return m;
}

TEST(BuiltinRouting, WhichNamesAreAnsweredHere) {
  auto bare = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  auto with_engine = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  with_engine->with_inference(std::make_shared<RecordingEngine>());
  struct Case {
    const char* tool;
    bool bare;
    bool with_engine;
  };
  const Case cases[] = {{"messaging.send", true, true}, {"memory.consolidate", true, true},
                        {"infer", false, true},         {"infer.grounded", false, true},
                        {"embed", false, true},         {"classify", false, true},
                        {"transcribe", false, true},    {"synthesize", false, true},
                        {"search", false, false},       {"web_fetch", false, false},
                        {"Infer", false, false},        {"read_file", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_runtime_builtin_tool(*bare, c.tool), c.bare) << c.tool;
    EXPECT_EQ(is_runtime_builtin_tool(*with_engine, c.tool), c.with_engine) << c.tool;
  }
}

TEST(BuiltinRouting, InferenceCallsTheEngineAndCachesUnderTheLookupParameters) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  auto engine = std::make_shared<RecordingEngine>();
  rt->with_inference(engine);
  rt->result_cache->set_lifetime("infer.grounded", 60);
  rt->result_cache->set_lifetime("embed", 60);
  const Value params = obj({{"prompt", "hi"}});

  // Without a memory engine the parameters go unchanged, and infer.grounded is sent as infer.
  auto r = route(*rt, "infer.grounded", params);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Value("answer of infer"));
  ASSERT_EQ(engine->calls.size(), 1u);
  EXPECT_EQ(engine->calls[0].first, "infer");
  EXPECT_EQ(engine->calls[0].second, params);
  EXPECT_EQ(rt->result_cache->lookup("infer.grounded", params), Value("answer of infer"));

  ASSERT_TRUE(route(*rt, "embed", obj({{"texts", gax_json::Array{"a"}}})));
  EXPECT_EQ(engine->calls[1].first, "embed");

  engine->error = gax_inference_types::InferenceError(gax_inference_types::error::InferenceFailed{"down"});
  auto failed = route(*rt, "embed", obj({{"texts", gax_json::Array{"b"}}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "inference failed: down");
  EXPECT_FALSE(failed.error().terminal);
  EXPECT_FALSE(rt->result_cache->lookup("embed", obj({{"texts", gax_json::Array{"b"}}})));
}

TEST(BuiltinRouting, MemoryContextReplacesTheCallersAndTheEntryAnswersTheLookup) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  auto engine = std::make_shared<RecordingEngine>();
  rt->with_inference(engine);
  auto memory = memory_with_fact();
  const std::string context = gax_async::block_on(memory->value->build_context("deploy"));
  rt->with_learning(memory);
  rt->result_cache->set_lifetime("infer", 60);
  const Value params = obj({{"prompt", "deploy"}, {"context", "mine"}});
  ASSERT_TRUE(route(*rt, "infer", params));
  ASSERT_EQ(engine->calls.size(), 1u);
  const auto& sent = engine->calls[0].second.as_object();
  ASSERT_FALSE(context.empty()) << "the memory holds a fact about deploys";
  EXPECT_EQ(sent.at("context"), Value(context));
  EXPECT_EQ(sent.at("prompt"), Value("deploy"));
  // The answer is stored under the parameters the call is looked up with.
  EXPECT_EQ(rt->result_cache->lookup("infer", params), Value("answer of infer"));

  // A prompt that is not text, and "embed", get no context.
  ASSERT_TRUE(route(*rt, "infer", obj({{"prompt", 5}})));
  EXPECT_FALSE(engine->calls[1].second.as_object().contains("context"));
  ASSERT_TRUE(route(*rt, "embed", obj({{"prompt", "deploy"}})));
  EXPECT_FALSE(engine->calls[2].second.as_object().contains("context"));
}

TEST(BuiltinRouting, MessagingTable) {
  const Value good = obj({{"kind", "direct"}, {"to", "ann"}, {"channel", "chat"}, {"body", "hello"}});
  {
    auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
    auto r = route(*rt, "messaging.send", Value(nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kMessagingNotConfigured);
  }
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  auto sink = std::make_shared<RecordingSink>();
  rt->with_message_sink(sink);
  auto bad = route(*rt, "messaging.send", obj({{"kind", "direct"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("messaging.send: ", 0), 0u) << bad.error().message;
  EXPECT_TRUE(sink->sent.empty());

  auto ok = route(*rt, "messaging.send", good);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(gax_json::write(*ok), R"({"channel":"chat","deduplicated":false,"message_id":null})");
  sink->message_id = "m1";
  EXPECT_EQ(gax_json::write(*route(*rt, "messaging.send", good)),
            R"({"channel":"chat","deduplicated":false,"message_id":"m1"})");
  sink->error = "channel closed";
  auto refused = route(*rt, "messaging.send", good);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "channel closed");
  EXPECT_EQ(sink->sent.size(), 3u);
}

TEST(BuiltinRouting, ConsolidationNeedsMemoryAndReportsItsPass) {
  {
    auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
    auto r = route(*rt, "memory.consolidate", Value(nullptr));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kConsolidateWithoutMemory);
  }
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  rt->with_learning(memory_with_fact());
  auto r = route(*rt, "memory.consolidate", obj({{"ignored", true}}));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(r->is_object());
  EXPECT_TRUE(r->as_object().contains("total_nodes"));
  const auto& events = rt->log->value.events();
  ASSERT_GE(events.size(), 1u);
  EXPECT_EQ(events[0].kind, EventKind::consolidated);
  EXPECT_FALSE(events[0].action_id);
  EXPECT_FALSE(events[0].proposal_id);
  EXPECT_EQ(events[0].data.at("total_nodes"), r->as_object().at("total_nodes"));
  EXPECT_EQ(events[0].data.size(), 7u);
}

TEST(BuiltinRouting, ConsolidationEventsListEveryCandidate) {
  gax_memory::ConsolidationReport report;
  report.candidates_promoted = {"p1", "p2"};
  report.candidates_rejected = {"r1"};
  report.domains_evolved = {"billing"};
  report.total_nodes = 4;
  const auto events = consolidation_events(report);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].first, EventKind::consolidated);
  EXPECT_EQ(gax_json::write(events[0].second.at("domains_evolved")), R"(["billing"])");
  EXPECT_EQ(events[0].second.at("total_nodes"), Value(4u));
  EXPECT_EQ(events[1].first, EventKind::candidate_promoted);
  EXPECT_EQ(events[1].second.at("candidate"), Value("p1"));
  EXPECT_EQ(events[2].second.at("candidate"), Value("p2"));
  EXPECT_EQ(events[3].first, EventKind::candidate_rejected);
  EXPECT_EQ(events[3].second.at("candidate"), Value("r1"));
}

// An executor whose streams hand back a channel the test keeps.
class StreamingExecutor final : public ToolExecutor {
 public:
  Task<std::expected<Value, std::string>> execute(std::string, Value) override { co_return Value(nullptr); }
  Task<std::expected<ChunkReceiver, std::string>> execute_stream(std::string tool, Value params,
                                                                 std::string action_id) override {
    started.push_back({tool, action_id});
    (void)params;
    auto ch = std::make_shared<gax_async::Channel<gax_ir::ToolStreamChunk>>(8);
    channels.push_back(ch);
    co_return ch;
  }
  std::vector<std::pair<std::string, std::string>> started;
  std::vector<ChunkReceiver> channels;
};

class OneShotExecutor final : public ToolExecutor {
 public:
  Task<std::expected<Value, std::string>> execute(std::string, Value) override { co_return Value(nullptr); }
};

std::expected<Value, gax_ir::ToolFailure> detach(const Runtime& rt, std::string tool) {
  return gax_async::block_on(
      dispatch_detached(rt, call(std::move(tool), gax_ir::ToolInvocationMode::long_running), obj({})));
}

TEST(DetachedInvocation, NeedsAnExecutorThatStreams) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  auto none = detach(*rt, "job");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "tool 'job': detached invocation requires a tool executor");
  rt->with_executor(std::make_shared<OneShotExecutor>());
  auto unsupported = detach(*rt, "job");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message,
            "tool 'job': this executor does not support streaming/long-running invocation");
  EXPECT_FALSE(unsupported.error().terminal);
}

TEST(DetachedInvocation, AnswersAtOnceWithAHandleThatTheDrainFills) {
  auto rt = Runtime::create(gax_testing::ManualClock::make(), ::gax_engine::testing::test_processes());
  auto exec = std::make_shared<StreamingExecutor>();
  rt->with_executor(exec);
  ASSERT_TRUE(rt->rate_limiter->set_limit_now("infer", 5, 1000.0));
  auto a = detach(*rt, "infer");  // an inference name too: detached calls go to the executor
  auto b = detach(*rt, "infer");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->as_object().at("status"), Value("running"));
  const std::string id_a(a->as_object().at("tool_handle").as_string());
  const std::string id_b(b->as_object().at("tool_handle").as_string());
  EXPECT_EQ(id_a.size(), 32u);
  EXPECT_EQ(id_a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id_a, id_b);
  EXPECT_EQ(exec->started.size(), 2u);
  EXPECT_EQ(exec->started[0], (std::pair<std::string, std::string>{"infer", "a1"}));
  // Each detached call took one token.
  EXPECT_NEAR(rt->rate_limiter->bucket("infer")->tokens(), 3.0, 1e-3);

  auto entry = gax_async::block_on(rt->tool_handles->snapshot(id_a));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->tool, "infer");
  EXPECT_EQ(entry->action_id, "a1");
  // What the tool sends later reaches only its handle.
  ASSERT_TRUE(exec->channels[0]->send(gax_ir::ToolStreamChunk{gax_ir::ToolStreamChunk::Result{Value(42)}}));
  EXPECT_TRUE(gax_testing::eventually([&] {
    auto e = gax_async::block_on(rt->tool_handles->snapshot(id_a));
    return e && e->status == tools::HandleStatus::Completed && e->result == Value(42);
  }));
}

}  // namespace
}  // namespace gax_engine::executor
