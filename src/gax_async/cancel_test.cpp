#include "gax_async/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gax_async/channel.hpp"
#include "gax_testing/eventually.hpp"

namespace gax_async {
namespace {

using namespace std::chrono_literals;

TEST(Cancellation, WakesTaskAndThreadWaiters) {
  CancellationToken tok;
  auto copy = tok;  // copies share the state
  std::atomic<int> woke{0};
  spawn([](CancellationToken t, std::atomic<int>& w) -> Task<void> {
    co_await t.wait_cancelled();
    ++w;
  }(tok, woke));
  std::thread th([&] {
    tok.wait_cancelled_blocking();
    ++woke;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(woke.load(), 0);
  copy.cancel();
  th.join();
  EXPECT_TRUE(gax_testing::eventually([&] { return woke.load() == 2; }));
  EXPECT_TRUE(tok.cancelled());
  EXPECT_TRUE(tok == copy);
  tok.cancel();  // again: no effect
}

TEST(Cancellation, ChildrenFollowParentsNotTheOtherWay) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();
  sibling.cancel();
  EXPECT_FALSE(root.cancelled());
  EXPECT_FALSE(child.cancelled());
  root.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  // A child made from a cancelled token starts cancelled.
  EXPECT_TRUE(root.child_token().cancelled());
}

TEST(Cancellation, UntilCancelledStopsWork) {
  CancellationToken tok;
  auto ch = std::make_shared<Channel<int>>();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    tok.cancel();
  });
  auto r = block_on(until_cancelled(tok, ch->recv()));
  t.join();
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(ch->waiters(), 0u);  // the receive was withdrawn
  // Not cancelled: the work's result comes through.
  CancellationToken fresh;
  ch->send(8);
  auto r2 = block_on(until_cancelled(fresh, ch->recv()));
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(*r2, std::optional<int>(8));
}

}  // namespace
}  // namespace gax_async
