/*
 * Runs the registry, its drain task and the event broadcast together, with chunks fed through real
 * channels. Most cases fill or open a channel, start a drain on it and poll snapshots until the
 * entry leaves Running, because the drain runs apart from the test's thread. Completion times come
 * from a manual clock, so expiry is tested without waiting, while the polling loops sleep in real
 * time. Reaping is also tested directly on hand-built maps.
 */
#include "gax_engine/tools/internal/tool_handles.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "gax_async/runtime.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_engine::tools {
namespace {
// The file's own names, apart from those of the test files batched with it.
namespace tool_handles_cases {

using namespace std::chrono_literals;
using Chunk = gax_ir::ToolStreamChunk;

Chunk text(std::string t) { return Chunk{Chunk::Text{std::move(t)}}; }
Chunk result(gax_json::Value v) { return Chunk{Chunk::Result{std::move(v)}}; }
Chunk error(std::string m) { return Chunk{Chunk::Error{std::move(m)}}; }

struct Handles : ::testing::Test {
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  std::shared_ptr<ToolHandleRegistry> registry = ToolHandleRegistry::create(clock);

  // Registration is complete before the drain is spawned; a chunk pushed with no entry in the map
  // would be lost.
  std::pair<std::string, gax_async::CancellationToken> start(ChunkReceiver chunks) {
    auto [id, token] = gax_async::block_on(registry->register_handle("long_tool", "action-1"));
    spawn_drain(registry, id, std::move(chunks), token);
    return {id, token};
  }

  // Waits until the entry has left Running (or the deadline passes) and returns it.
  HandleEntry settled(const std::string& id) {
    // 500 rounds of 10 ms give the drain about five seconds.
    for (int i = 0; i < 500; ++i) {
      auto e = gax_async::block_on(registry->snapshot(id));
      if (e && e->status != HandleStatus::Running) return *e;
      std::this_thread::sleep_for(10ms);
    }
    // A non-fatal failure, since fatal assertions cannot be used in a function that returns a
    // value.
    ADD_FAILURE() << "handle " << id << " never settled";
    return {};
  }
};

TEST_F(Handles, IdsAreHyphenlessLowerHexUuids) {
  const auto id = new_handle_id();
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Without hyphens the version digit follows the first 8 + 4 characters, at index 12, and is 4
  // for a random UUID.
  EXPECT_EQ(id[12], '4');
  EXPECT_NE(id, new_handle_id());
}

TEST_F(Handles, KeepsTheLast1024ChunksAndTheResult) {
  auto chunks = std::make_shared<gax_async::Channel<Chunk>>();
  // The channel is given no capacity here and accepts all 1501 chunks before any drain is running.
  for (int i = 0; i < 1500; ++i) ASSERT_TRUE(chunks->send(text("c" + std::to_string(i))));
  ASSERT_TRUE(chunks->send(result(gax_json::Value(42))));
  auto [id, token] = start(chunks);
  auto e = settled(id);
  EXPECT_EQ(e.status, HandleStatus::Completed);
  EXPECT_EQ(e.chunks.size(), 1024u);
  // 1500 texts and one result make 1501 chunks; keeping 1024 drops 477, numbered 0 to 476, so the
  // oldest one kept is c477.
  EXPECT_EQ(e.dropped, 477u);
  ASSERT_TRUE(e.result);
  EXPECT_EQ(e.result->as_int64(), 42);
  EXPECT_EQ(std::get<Chunk::Text>(e.chunks.front().data).text, "c477");
  EXPECT_TRUE(e.chunks.back().is_terminal());
  EXPECT_TRUE(e.completed_at);
  EXPECT_EQ(e.tool, "long_tool");
  EXPECT_EQ(e.action_id, "action-1");
}

TEST_F(Handles, StreamClosedWithoutTerminalChunkFails) {
  auto chunks = std::make_shared<gax_async::Channel<Chunk>>();
  chunks->send(text("a"));
  chunks->send(Chunk{Chunk::Progress{0.5, "half"}});
  // Closing does not discard queued chunks: the drain still stores both before it sees the end.
  // The failure itself adds no chunk, which is why the count stays at two.
  chunks->close();
  auto [id, token] = start(chunks);
  auto e = settled(id);
  EXPECT_EQ(e.status, HandleStatus::Failed);
  EXPECT_EQ(e.error, std::string(kStreamClosedError));
  EXPECT_EQ(e.chunks.size(), 2u);
}

TEST_F(Handles, ErrorChunkEndsTheDrainAndLaterSendsFail) {
  auto chunks = std::make_shared<gax_async::Channel<Chunk>>(8);
  auto [id, token] = start(chunks);
  ASSERT_TRUE(chunks->send(error("boom")));
  auto e = settled(id);
  EXPECT_EQ(e.status, HandleStatus::Failed);
  EXPECT_EQ(e.error, "boom");
  // The entry turns Failed while the chunk is being stored, before the drain task closes the
  // channel. The test has to wait for the close separately, for up to 200 rounds of 5 ms.
  for (int i = 0; i < 200 && !chunks->is_closed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(chunks->send(text("late")));
}

TEST_F(Handles, CancelledHandleLeavesRunningAndCanBeReaped) {
  auto chunks = std::make_shared<gax_async::Channel<Chunk>>();
  auto [id, token] = start(chunks);
  chunks->send(text("partial"));
  // Waits until the partial chunk is stored. Cancelling sooner could stop the drain before it took
  // the chunk, and the count of one below would not hold.
  for (int i = 0; i < 200; ++i) {
    auto e = gax_async::block_on(registry->snapshot(id));
    if (e && !e->chunks.empty()) break;
    std::this_thread::sleep_for(5ms);
  }
  token.cancel();
  auto e = settled(id);
  EXPECT_EQ(e.status, HandleStatus::Cancelled);
  EXPECT_TRUE(e.completed_at);
  EXPECT_EQ(e.chunks.size(), 1u);
  for (int i = 0; i < 200 && !chunks->is_closed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(chunks->send(text("after cancel")));

  ToolHandleRegistry::HandleMap map;
  map.emplace(id, e);
  // An age of exactly the time limit is already enough for removal.
  ToolHandleRegistry::reap_expired(map, *e.completed_at + kFinishedHandleTtl);
  EXPECT_TRUE(map.empty());
}

TEST_F(Handles, ReapingRemovesOnlyEntriesFinishedAtLeast900SecondsAgo) {
  // Starting 2000 s ahead keeps the times below, up to 1500 s earlier, from falling before the
  // clock's epoch on a machine that has just booted.
  const auto now = std::chrono::steady_clock::now() + 2000s;
  ToolHandleRegistry::HandleMap map;
  auto finished = [&](std::chrono::steady_clock::duration ago) {
    HandleEntry e;
    e.status = HandleStatus::Completed;
    e.completed_at = now - ago;
    return e;
  };
  map.emplace("old", finished(900s));
  map.emplace("older", finished(1500s));
  // One millisecond short of 900 s: truncated to 899 whole seconds, so it survives.
  map.emplace("young", finished(899s + 999ms));
  // Has no completion time, so its age is not considered.
  HandleEntry running;
  map.emplace("running", running);
  ToolHandleRegistry::reap_expired(map, now);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_TRUE(map.contains("young"));
  EXPECT_TRUE(map.contains("running"));
}

TEST_F(Handles, AFinishedHandleAgesByTheRegistrysClock) {
  auto chunks = std::make_shared<gax_async::Channel<Chunk>>();
  ASSERT_TRUE(chunks->send(result(gax_json::Value(1))));
  auto [id, token] = start(chunks);
  const auto e = settled(id);
  ASSERT_TRUE(e.completed_at);
  // Exact equality holds because the manual clock has not been advanced since the test began.
  EXPECT_EQ(*e.completed_at, clock->monotonic_now());
  // A registration reaps what finished long enough ago on the registry's clock, not the real one.
  clock->advance(kFinishedHandleTtl - 1s);
  (void)gax_async::block_on(registry->register_handle("other", "action-2"));
  // One second short of the limit, the registration just above leaves the entry in place.
  EXPECT_TRUE(gax_async::block_on(registry->snapshot(id)).has_value());
  // The total advance now equals the limit, so the next registration removes the entry.
  clock->advance(1s);
  (void)gax_async::block_on(registry->register_handle("other", "action-3"));
  EXPECT_FALSE(gax_async::block_on(registry->snapshot(id)).has_value());
}

TEST_F(Handles, ChunksForRemovedEntriesAreDroppedAndNotBroadcast) {
  auto sub = ToolEventBroadcast::subscribe(registry->events());
  // The id was not registered, so push_chunk returns before it reaches the broadcast.
  gax_async::block_on(registry->push_chunk("no-such-handle", text("x")));
  EXPECT_FALSE(sub->try_recv());
}

TEST_F(Handles, EveryStoredChunkIsBroadcastInOrderAndLaggingSubscribersLoseTheOldest) {
  // Subscribed before the drain starts; a later subscription would miss the chunks already sent.
  auto sub = ToolEventBroadcast::subscribe(registry->events());
  auto chunks = std::make_shared<gax_async::Channel<Chunk>>();
  for (int i = 0; i < 300; ++i) chunks->send(text(std::to_string(i)));
  chunks->send(result(nullptr));
  auto [id, token] = start(chunks);
  // A snapshot needs the registry's lock, which push_chunk holds from the status change through
  // the send. Once the entry is seen as finished, the result has been broadcast too.
  settled(id);
  auto first = sub->try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<ToolEventBroadcast::Lagged>(*first));
  // 300 texts and one result make 301 events, and all but the newest kEventCapacity are gone.
  EXPECT_EQ(std::get<ToolEventBroadcast::Lagged>(*first).missed, 301u - kEventCapacity);
  auto next = sub->try_recv();
  ASSERT_TRUE(next && std::holds_alternative<ToolStreamEvent>(*next));
  const auto& ev = std::get<ToolStreamEvent>(*next);
  EXPECT_EQ(ev.handle_id, id);
  // Each text is its own index counted from zero, so the first event still held has the same
  // number as the count missed.
  EXPECT_EQ(std::get<Chunk::Text>(ev.chunk.data).text, std::to_string(301 - kEventCapacity));
  int rest = 0;
  while (auto more = sub->try_recv()) ++rest;
  // One of the kEventCapacity buffered events was read above. The remainder includes the result,
  // which came last.
  EXPECT_EQ(rest, static_cast<int>(kEventCapacity) - 1);

  // Without subscribers nothing is kept.
  sub.reset();
  EXPECT_FALSE(registry->events()->send(ToolStreamEvent{"h", text("dropped")}));
  // Events from the first part are still buffered, but a new subscription begins after them.
  auto late = ToolEventBroadcast::subscribe(registry->events());
  EXPECT_FALSE(late->try_recv());
}

TEST_F(Handles, RegistrationReapsExpiredEntriesOnly) {
  auto chunks = std::make_shared<gax_async::Channel<Chunk>>();
  chunks->send(result(1));
  auto [done_id, t1] = start(chunks);
  settled(done_id);
  auto [running_id, t2] = gax_async::block_on(registry->register_handle("t", "a2"));
  // Finished moments ago: survives the registration.
  EXPECT_TRUE(gax_async::block_on(registry->snapshot(done_id)));
  // This handle was registered without a drain, so it stays Running with no completion time.
  EXPECT_TRUE(gax_async::block_on(registry->snapshot(running_id)));
}

}  // namespace tool_handles_cases
}  // namespace
}  // namespace gax_engine::tools
