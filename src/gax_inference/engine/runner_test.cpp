// Delegated rows: the runner slot, the bounded event channel, aborting the runner task, and the
// pipeline's delegated road.
#include "gax_inference/engine/internal/runner.hpp"

#include <gtest/gtest.h>

#include "gax_inference/engine/internal/test_support.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_inference {
namespace {

using namespace gax_inference::testing;
using runner::EventEmitter;
using runner::RunnerError;
using runner::RunnerOutcome;
using runner::RunnerResult;

// Emits its events, then returns its outcome.
class ScriptedRunner : public runner::InferenceRunner {
 public:
  std::vector<stream::StreamEvent> events;
  RunnerOutcome outcome = RunnerResult{};
  std::atomic<int> emitted{0};
  std::atomic<bool> throws{false};
  gax_async::Task<RunnerOutcome> run(GenerateRequest, EventEmitter emitter) override {
    for (auto& e : events) {
      const bool sent = co_await emitter.emit(e);
      if (!sent) break;
      ++emitted;
    }
    if (throws) throw std::runtime_error("runner blew up");
    co_return outcome;
  }
};

// Waits until released; notes when its frame is destroyed.
class BlockedRunner : public runner::InferenceRunner {
 public:
  std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
  gax_async::Event never;
  gax_async::Task<RunnerOutcome> run(GenerateRequest, EventEmitter) override {
    struct Flag {
      std::shared_ptr<std::atomic<bool>> f;
      ~Flag() { *f = true; }
    } flag{destroyed};
    *started = true;
    co_await never.wait();
    co_return RunnerResult{};
  }
};

struct RunnerSlot : ::testing::Test {
  void TearDown() override { runner::register_inference_runner(nullptr); }
};

TEST_F(RunnerSlot, ErrorsCarryTheirPrefix) {
  EXPECT_EQ((RunnerError{RunnerError::Kind::Declined, "busy"}.message()), "runner declined: busy");
  EXPECT_EQ((RunnerError{RunnerError::Kind::Failed, "crashed"}.message()), "runner failed: crashed");
  EXPECT_EQ(runner::current_inference_runner(), nullptr);
  auto r = std::make_shared<ScriptedRunner>();
  EXPECT_EQ(runner::register_inference_runner(r), nullptr);
  EXPECT_EQ(runner::current_inference_runner(), r);
}

TEST_F(RunnerSlot, AFullChannelHoldsTheRunnerBack) {
  auto r = std::make_shared<ScriptedRunner>();
  for (int i = 0; i < 70; ++i) r->events.push_back(stream::TextDelta{"x"});
  auto channel = std::make_shared<gax_async::Channel<stream::StreamEvent>>(runner::kRunnerEventCapacity);
  auto task = runner::AbortOnDropTask::spawn(r, GenerateRequest{}, EventEmitter(channel));
  ASSERT_TRUE(gax_testing::eventually([&] { return channel->size() == 64 && channel->waiters() == 1; }));
  EXPECT_EQ(r->emitted.load(), 64);
  int received = 0;
  while (auto e = channel->recv_blocking()) ++received;  // drains; closes when the runner ends
  EXPECT_EQ(received, 70);
  auto out = gax_async::block_on(task.join());
  ASSERT_TRUE(out);
  EXPECT_TRUE(*out);
}

TEST_F(RunnerSlot, DroppingTheTaskAbortsTheRunner) {
  auto r = std::make_shared<BlockedRunner>();
  auto channel = std::make_shared<gax_async::Channel<stream::StreamEvent>>(runner::kRunnerEventCapacity);
  {
    auto task = runner::AbortOnDropTask::spawn(r, GenerateRequest{}, EventEmitter(channel));
    ASSERT_TRUE(gax_testing::eventually([&] { return r->started->load(); }));
  }
  EXPECT_TRUE(gax_testing::eventually([&] { return r->destroyed->load(); }));
  EXPECT_TRUE(gax_testing::eventually([&] { return channel->is_closed(); }));
}

struct DelegatedFixture : RunnerSlot {
  gax_testing::TempDir dir;
  std::shared_ptr<ScriptedRemote> remote = std::make_shared<ScriptedRemote>();
  std::unique_ptr<InferenceEngine> engine;

  static ModelSchema delegated_row(std::string id) {
    auto r = remote_row(std::move(id), "host");
    r.source = source::Delegated{};
    return r;
  }
  void make(std::vector<ModelSchema> rows) {
    EngineParts p;
    p.config.state_dir = dir.path() / "state";
    p.registry = std::make_shared<const UnifiedRegistry>(std::move(rows));
    p.remote = remote;
    p.env = env_from({});
    p.clock = gax_testing::ManualClock::make();
    p.files = gax_testing::FaultFileEnv::make();
    engine = std::make_unique<InferenceEngine>(std::move(p));
  }
  GenerateResult run(std::string model) {
    GenerateRequest r;
    r.prompt = "abcdefgh";
    r.model = std::move(model);
    return gax_async::block_on(engine->generate_tracked(std::move(r)));
  }
};

TEST_F(DelegatedFixture, StreamedTextStandsInForABlankResult) {
  make({delegated_row("d")});
  auto r = std::make_shared<ScriptedRunner>();
  r->events = {stream::TextDelta{"Hel"}, stream::TextDelta{"lo"}};
  r->outcome = RunnerResult{"  ", {}};
  runner::register_inference_runner(r);
  auto out = run("d");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->text, "Hello");
  const auto* p = engine->tracker().profile("d");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->total_output_tokens, 1u);
  EXPECT_EQ(p->total_input_tokens, 2u);
  EXPECT_TRUE(out->boxes.empty());
  EXPECT_FALSE(out->local_last_resort);
}

TEST_F(DelegatedFixture, RunnerFailuresFallBackWithoutTouchingTheBreakers) {
  struct Case {
    const char* name;
    std::optional<RunnerError> error;
    bool throws;
    std::string text;
    std::uint64_t fail_count;
  } cases[] = {
      {"declined", RunnerError{RunnerError::Kind::Declined, "busy"}, false, "inference failed: runner declined: busy",
       0},
      {"failed", RunnerError{RunnerError::Kind::Failed, "oom"}, false, "inference failed: runner failed: oom", 1},
      {"threw", std::nullopt, true, "inference failed: runner task panicked: runner blew up", 1},
  };
  for (const auto& c : cases) {
    make({delegated_row("d")});
    auto r = std::make_shared<ScriptedRunner>();
    if (c.error) r->outcome = std::unexpected(*c.error);
    r->throws = c.throws;
    runner::register_inference_runner(r);
    auto out = run("d");
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.text) << c.name;
    const auto* profile = engine->tracker().profile("d");
    EXPECT_EQ(profile ? profile->fail_count : 0, c.fail_count) << c.name;
    std::lock_guard l(engine->breakers()->mutex);
    const auto* b = engine->breakers()->registry.find("d");
    EXPECT_TRUE(b == nullptr || b->failures == 0) << c.name;
  }
}

TEST_F(DelegatedFixture, WithoutARunnerTheRowFailsWithTheRegistrationText) {
  make({delegated_row("d")});
  auto out = run("d");
  ASSERT_FALSE(out);
  // The exhausted chain carries the recovery hint around the runner's text.
  EXPECT_NE(out.error().message().find(
                "(underlying error: inference failed: model declares ModelSource::Delegated but no inference runner "
                "is registered)"),
            std::string::npos)
      << out.error().message();
  EXPECT_EQ(engine->tracker().profile("d"), nullptr);  // not the model's failure
}

}  // namespace
}  // namespace gax_inference
