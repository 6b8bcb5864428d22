// The voice-session registry: listing, stopping, the idle sweep against an
// injected clock, and the sweeper's start rules.
#include "gax_runtime/voice_registry.hpp"

#include <gtest/gtest.h>

#include "gax_testing/eventually.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_runtime {
namespace {

struct FakeSession : VoiceSession {
  // `fail`: the error text its stop reports ("" for none).
  explicit FakeSession(std::uint64_t at, std::string fail = "") : fail_(std::move(fail)) { last_activity = at; }
  gax_async::Task<std::expected<void, std::string>> stop() override {
    ++stops;
    if (!fail_.empty()) co_return std::unexpected(fail_);
    co_return std::expected<void, std::string>();
  }
  std::atomic<int> stops{0};
  std::string fail_;
};

TEST(VoiceRegistry, SweepStopsOnlySessionsIdlePastTheTimeout) {
  auto clock = gax_testing::ManualClock::make();
  clock->set_system(std::chrono::sys_seconds{std::chrono::seconds(10'000)});
  auto reg = VoiceSessionRegistry::create(clock, 300, std::chrono::seconds(60));
  EXPECT_TRUE(reg->list().empty());
  auto edge = std::make_shared<FakeSession>(10'000 - 300);
  auto idle = std::make_shared<FakeSession>(10'000 - 301);
  auto failing = std::make_shared<FakeSession>(1, "device busy");
  reg->insert("edge", edge);
  reg->insert("idle", idle);
  reg->insert("failing", failing);
  gax_async::block_on(reg->reap_idle());
  EXPECT_EQ(reg->list(), std::vector<std::string>{"edge"});
  EXPECT_EQ(idle->stops.load(), 1);
  EXPECT_EQ(failing->stops.load(), 1);  // removed even though its stop failed
  EXPECT_EQ(edge->stops.load(), 0);
  EXPECT_TRUE(reg->contains("edge"));
  auto missing = gax_async::block_on(reg->stop("nope"));
  EXPECT_EQ(missing.error(), "voice listener not running");
  EXPECT_TRUE(gax_async::block_on(reg->stop("edge")));
  EXPECT_FALSE(reg->contains("edge"));
}

TEST(VoiceRegistry, SweeperStartsOnceAndOnlyInsideTheRuntime) {
  auto clock = gax_testing::ManualClock::make();
  clock->set_system(std::chrono::sys_seconds{std::chrono::seconds(1'000)});
  auto reg = VoiceSessionRegistry::create(clock, 10, std::chrono::milliseconds(1));
  reg->start_sweeper();  // on a plain thread: warns, starts nothing
  EXPECT_FALSE(reg->sweeper_running());
  auto start = [](std::shared_ptr<VoiceSessionRegistry> r) -> gax_async::Task<void> {
    r->start_sweeper();
    r->start_sweeper();
    co_return;
  };
  gax_async::block_on(start(reg));
  EXPECT_TRUE(reg->sweeper_running());
  auto s = std::make_shared<FakeSession>(1'000);
  reg->insert("s", s);
  clock->advance(std::chrono::seconds(11));  // idle past the timeout: the running sweeper reaps it
  // The sweep takes the session out of the registry, then stops it outside the lock: wait for
  // the stop itself, not only for the removal.
  EXPECT_TRUE(gax_testing::eventually([&] { return !reg->contains("s") && s->stops.load() >= 1; }));
  EXPECT_EQ(s->stops.load(), 1);
  std::weak_ptr<VoiceSessionRegistry> weak = reg;
  reg.reset();
  // The sweeper holds the registry only while one sweep runs, so it goes once that sweep ends.
  EXPECT_TRUE(gax_testing::eventually([&] { return weak.expired(); }));
}

TEST(VoiceRegistry, ProcessRegistryIsBuiltOnceWithItsSweeper) {
  auto a = voice_registry();
  auto b = voice_registry();
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a->sweeper_running());
}

}  // namespace
}  // namespace gax_runtime
