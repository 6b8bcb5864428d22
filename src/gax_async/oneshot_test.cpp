/*
 * Exercises a oneshot pair from both ends: a value sent before or during the receive, either side
 * dropped, and a receive cancelled by a timeout. Blocking receives and sends from plain threads
 * stand beside receives run with block_on.
 */
#include "gax_async/oneshot.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace gax_async {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, ValueReachesWaitingTask) {
  auto [tx, rx] = oneshot<std::string>();
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(tx.send("reply"));
    EXPECT_FALSE(tx.send("again"));  // one value only
  });
  auto v = block_on(rx.recv());
  t.join();
  EXPECT_EQ(v, std::optional<std::string>("reply"));
}

TEST(Oneshot, SentBeforeReceiveIsKept) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  // Nobody waits yet, so the core stores the value and recv_blocking takes it without blocking.
  EXPECT_TRUE(tx.send(std::make_unique<int>(9)));
  auto v = rx.recv_blocking();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 9);
}

TEST(Oneshot, DroppedSenderWakesReceiverWithNothing) {
  auto [tx, rx] = oneshot<int>();
  std::atomic<int> outcome{0};
  std::thread t([&rx, &outcome] { outcome = rx.recv_blocking().has_value() ? 1 : 2; });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome.load(), 0);
  { auto gone = std::move(tx); }
  t.join();
  EXPECT_EQ(outcome.load(), 2);
  // An async receive after that also ends at once.
  auto again = block_on(timeout(1s, rx.recv()));
  // The outer optional is empty on a timeout, the inner one when the sender is gone.
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
}

TEST(Oneshot, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send(1));
}

TEST(Oneshot, CancelledReceiveCanBeRetried) {
  auto [tx, rx] = oneshot<int>();
  // The timed-out waiter must leave the queue, or send would hand the 4 to it instead of keeping
  // it for the next receive.
  EXPECT_FALSE(block_on(timeout(10ms, rx.recv())).has_value());
  EXPECT_TRUE(tx.send(4));
  EXPECT_EQ(block_on(rx.recv()), std::optional<int>(4));
}

}  // namespace
}  // namespace gax_async
