#include "gax_voice/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "gax_async/coro.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_voice/providers_info.hpp"
#include "gax_voice/push_listener.hpp"

#include <thread>

namespace gax_voice {
namespace {

using namespace std::chrono_literals;

struct Events {
  std::mutex m;
  std::vector<std::string> log;
  void add(std::string e) {
    std::lock_guard l(m);
    log.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return log;
  }
};

class FakeListener final : public Listener {
 public:
  FakeListener(std::string name, std::shared_ptr<Events> ev, std::optional<VoiceError> fail = {})
      : name_(std::move(name)), ev_(std::move(ev)), fail_(std::move(fail)) {}
  gax_async::Task<std::expected<void, VoiceError>> stop() override {
    ev_->add(name_ + ":listener");
    if (fail_) co_return std::unexpected(*fail_);
    co_return std::expected<void, VoiceError>{};
  }

 private:
  std::string name_;
  std::shared_ptr<Events> ev_;
  std::optional<VoiceError> fail_;
};

std::uint64_t secs(const gax_testing::ManualClock& c) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(c.system_now().time_since_epoch()).count());
}

VoiceSession session(const std::string& name, std::shared_ptr<Events> ev, std::uint64_t last,
                     std::optional<VoiceError> fail = {}) {
  VoiceSession s;
  s.last_activity->store(last);
  s.listener = std::make_shared<FakeListener>(name, ev, std::move(fail));
  s.stop_signal = [ev, name] { ev->add(name + ":signal"); };
  s.join = [ev, name]() -> gax_async::Task<void> {
    ev->add(name + ":joined");
    co_return;
  };
  return s;
}

TEST(VoiceSessions, ListContainsAndStop) {
  auto clock = gax_testing::ManualClock::make();
  auto reg = std::make_shared<VoiceSessionRegistry>(clock);
  auto ev = std::make_shared<Events>();
  EXPECT_TRUE(reg->list().empty());
  EXPECT_FALSE(reg->contains("a"));
  EXPECT_EQ(gax_async::block_on(reg->stop("a")).error().message(), "voice listener not running");
  reg->insert("a", session("a", ev, 0));
  reg->insert("b", session("b", ev, 0, VoiceError::not_running()));
  EXPECT_TRUE(reg->contains("a"));
  EXPECT_EQ(reg->list().size(), 2u);
  EXPECT_TRUE(gax_async::block_on(reg->stop("a")));
  EXPECT_EQ(ev->get(), (std::vector<std::string>{"a:signal", "a:listener", "a:joined"}));
  // A listener that is not running counts as stopped, and the task is still awaited.
  EXPECT_TRUE(gax_async::block_on(reg->stop("b")));
  EXPECT_EQ(ev->get().back(), "b:joined");
  EXPECT_TRUE(reg->list().empty());
}

TEST(VoiceSessions, SweepStopsOnlySessionsIdleBeyondTheTimeOut) {
  auto clock = gax_testing::ManualClock::make();
  auto reg = std::make_shared<VoiceSessionRegistry>(clock);
  auto ev = std::make_shared<Events>();
  const std::uint64_t now = secs(*clock);
  reg->insert("fresh", session("fresh", ev, now));
  reg->insert("edge", session("edge", ev, now - 300));
  reg->insert("idle", session("idle", ev, now - 301));
  reg->insert("broken", session("broken", ev, now - 1000, VoiceError{VoiceError::Kind::playback, "device gone"}));
  reg->insert("idle2", session("idle2", ev, 0));
  gax_async::block_on(reg->reap_idle());
  auto left = reg->list();
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"edge", "fresh"}));
  const auto log = ev->get();
  // A failing listener is removed anyway and its task is not awaited; the others are.
  EXPECT_NE(std::ranges::find(log, "broken:listener"), log.end());
  EXPECT_EQ(std::ranges::find(log, "broken:joined"), log.end());
  EXPECT_NE(std::ranges::find(log, "idle:joined"), log.end());
  EXPECT_NE(std::ranges::find(log, "idle2:joined"), log.end());
}

TEST(VoiceSessions, SweeperRunsEachPeriodOnTheInjectedClockAndEndsWithItsRegistry) {
  auto clock = gax_testing::ManualClock::make();
  auto reg = std::make_shared<VoiceSessionRegistry>(clock);
  auto ev = std::make_shared<Events>();
  reg->insert("s", session("s", ev, secs(*clock)));
  reg->start_sweeper();
  reg->start_sweeper();  // once
  ASSERT_TRUE(gax_testing::eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(60s);  // a sweep: nothing idle yet
  ASSERT_TRUE(gax_testing::eventually([&] { return clock->sleepers() == 1; }));
  EXPECT_TRUE(reg->contains("s"));
  clock->advance(250s);  // past the five minutes: the next tick reaps it
  ASSERT_TRUE(gax_testing::eventually([&] { return !reg->contains("s"); }));
  ASSERT_TRUE(gax_testing::eventually([&] { return clock->sleepers() == 1; }));
  std::weak_ptr<VoiceSessionRegistry> weak = reg;
  reg.reset();
  EXPECT_TRUE(weak.expired());  // the sweeper holds no strong reference
  clock->advance(60s);
  EXPECT_TRUE(gax_testing::eventually([&] { return clock->sleepers() == 0; }));
}

// A forked child that starts threads cannot run under AddressSanitizer (see fork_child.hpp).
using gax_testing::kForkedChildrenCannotStartThreads;
using gax_testing::kForkedThreadsSkip;

// Calls `f` when the last reference to it goes.
struct OnDrop {
  explicit OnDrop(std::function<void()> g) : f(std::move(g)) {}
  ~OnDrop() { f(); }
  std::function<void()> f;
};

// A session replaced while a thread of the parent was inside the replacement (a session's state
// is dropped under its shard's lock): in the child, every call that needs that lock fails at
// once, one under another lock works, and the sweep passes the refused lock by. The child starts
// no thread.
TEST(VoiceSessionsFork, ALockAParentThreadHeldAtTheForkRefusesAtOnceAndTheOthersWork) {
  auto clock = gax_testing::ManualClock::make();
  auto reg = std::make_shared<VoiceSessionRegistry>(clock);
  auto ev = std::make_shared<Events>();
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& park) {
        VoiceSession parking = session("a", ev, secs(*clock));
        parking.stop_signal = [drop = std::make_shared<OnDrop>([&park] { park(); })] {};
        reg->insert("a", std::move(parking));
        parking = VoiceSession{};
        reg->insert("a", session("a", ev, secs(*clock)));  // drops the parking one under the lock
      },
      [&] {
        using gax_testing::refused_across_fork;
        if (refused_across_fork([&] { (void)reg->contains("a"); }) != 0) return 10;
        if (refused_across_fork([&] { (void)reg->list(); }) != 0) return 11;
        if (refused_across_fork([&] { reg->insert("a", VoiceSession{}); }) != 0) return 12;
        if (refused_across_fork([&] { (void)gax_async::drive_here(reg->stop("a")); }) != 0) return 13;
        // An id under another lock: the first of these that is not refused.
        std::string other;
        for (int i = 0; i < 64 && other.empty(); ++i) {
          const std::string id = "s" + std::to_string(i);
          if (refused_across_fork([&] { (void)reg->contains(id); }) == 3) other = id;
        }
        if (other.empty()) return 14;
        reg->insert(other, session(other, ev, 0));  // idle since the epoch
        if (!reg->contains(other)) return 15;
        gax_async::drive_here(reg->reap_idle());
        if (reg->contains(other)) return 16;
        reg->insert(other, session(other, ev, secs(*clock)));
        if (!gax_async::drive_here(reg->stop(other))) return 17;
        return 0;
      });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(reg->list(), std::vector<std::string>{"a"});
  EXPECT_TRUE(gax_async::block_on(reg->stop("a")));
}

// The parent's sweeper did not come along to a forked child: the child's first start runs its own.
TEST(VoiceSessionsFork, AForkedChildStartsASweeperOfItsOwn) {
  if (kForkedChildrenCannotStartThreads) GTEST_SKIP() << kForkedThreadsSkip;
  auto clock = gax_testing::ManualClock::make();
  auto reg = std::make_shared<VoiceSessionRegistry>(clock);
  reg->start_sweeper();
  ASSERT_TRUE(reg->sweeper_started());
  ASSERT_TRUE(gax_testing::eventually([&] { return clock->sleepers() == 1; }));
  const int status = gax_testing::child_status([&] {
    if (reg->sweeper_started()) return 10;
    reg->start_sweeper();
    if (!reg->sweeper_started()) return 11;
    // It waits for its first period beside the wake-up the parent's left in the copied clock.
    if (!gax_testing::eventually([&] { return clock->sleepers() == 2; })) return 12;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(reg->sweeper_started());
  EXPECT_EQ(clock->sleepers(), 1);
}

TEST(VoiceProviders, TableAndJson) {
  const auto all = list_voice_providers();
  ASSERT_EQ(all.size(), 8u);
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(all[i].kind, i < 4 ? VoiceProviderInfo::Kind::stt : VoiceProviderInfo::Kind::tts);
  const std::string json = list_voice_providers_json();
  EXPECT_TRUE(json.starts_with(
      R"J([{"id":"elevenlabs","kind":"stt","available":true,"description":"ElevenLabs Scribe cloud STT (requires API key)"},{"id":"whisper_cpp",)J"))
      << json;
  EXPECT_TRUE(json.ends_with(
      R"J({"id":"apple_speech","kind":"tts","available":false,"description":"macOS AVSpeechSynthesizer — built-in, no model download, no MLX dependency (macOS 10.14+)"}])J"))
      << json;
}

}  // namespace
}  // namespace gax_voice

namespace gax_voice {
namespace {

TEST(PushHandles, BoundedAndClosable) {
  auto h = std::make_shared<PushHandle>(1);
  EXPECT_TRUE(gax_async::block_on(h->push("a")));
  // The channel is full: a second push waits until the listener takes a frame.
  std::atomic<int> pushed{0};
  std::thread pusher([&] {
    auto r = gax_async::block_on(h->push("b"));
    pushed = r ? 1 : 2;
  });
  EXPECT_EQ(*gax_async::block_on(h->next()), "a");
  ASSERT_TRUE(gax_testing::eventually([&] { return pushed.load() == 1; }));
  pusher.join();
  EXPECT_EQ(*gax_async::block_on(h->next()), "b");
  // Closing ends the listener's input and fails every later push.
  h->close();
  EXPECT_FALSE(gax_async::block_on(h->next()));
  EXPECT_EQ(gax_async::block_on(h->push("c")).error().message(), "voice listener not running");
}

}  // namespace
}  // namespace gax_voice
