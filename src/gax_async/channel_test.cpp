#include "gax_async/channel.hpp"
#include "gax_async/oneshot.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fork_child.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace gax_async {
namespace {

using namespace std::chrono_literals;

using gax_testing::eventually;

TEST(ChannelOrder, ItemsArriveInSendOrderThenDrainAfterClose) {
  auto ch = std::make_shared<Channel<int>>();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ch->send(i));
  ch->close();
  EXPECT_FALSE(ch->send(99));
  auto got = block_on([](std::shared_ptr<Channel<int>> ch) -> Task<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await ch->recv()) v.push_back(*x);
    co_return v;
  }(ch));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(ch->recv_blocking().has_value());
}

TEST(ChannelClose, WakesWaitingTaskAndThreadReceivers) {
  auto ch = std::make_shared<Channel<std::string>>();
  std::atomic<int> ended{0};
  spawn([](std::shared_ptr<Channel<std::string>> ch, std::atomic<int>& ended) -> Task<void> {
    auto v = co_await ch->recv();
    if (!v) ++ended;
  }(ch, ended));
  std::thread t([&] {
    if (!ch->recv_blocking()) ++ended;
  });
  ASSERT_TRUE(eventually([&] { return ch->waiters() == 2; }));
  ch->close();
  t.join();
  EXPECT_TRUE(eventually([&] { return ended.load() == 2; }));
}

TEST(ChannelClose, DestroyingTheChannelClosesIt) {
  auto ch = std::make_shared<Channel<int>>();
  std::atomic<int> ended{0};
  auto task = [](Channel<int>& ch, std::atomic<int>& ended) -> Task<void> {
    auto v = co_await ch.recv();
    if (!v) ++ended;
  };
  spawn(task(*ch, ended));
  ASSERT_TRUE(eventually([&] { return ch->waiters() == 1; }));
  ch.reset();
  EXPECT_TRUE(eventually([&] { return ended.load() == 1; }));
}

TEST(ChannelBlocking, PlainThreadReceivesFromTasks) {
  auto ch = std::make_shared<Channel<int>>();
  std::vector<int> got;
  std::thread consumer([&] {
    while (auto v = ch->recv_blocking()) got.push_back(*v);
  });
  block_on([](std::shared_ptr<Channel<int>> ch) -> Task<void> {
    for (int i = 0; i < 100; ++i) {
      ch->send(i);
      if (i % 10 == 0) co_await sleep_for(1ms);
    }
    ch->close();
  }(ch));
  consumer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(ChannelBlocking, RefusedOnRuntimeThread) {
  auto ch = std::make_shared<Channel<int>>();
  auto refused = block_on([](std::shared_ptr<Channel<int>> ch) -> Task<bool> {
    try {
      ch->recv_blocking();
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }(ch));
  EXPECT_TRUE(refused);
}

TEST(ChannelMpmc, EveryItemIsReceivedExactlyOnce) {
  auto ch = std::make_shared<Channel<int>>();
  constexpr int kProducers = 4, kPerProducer = 2000, kTaskConsumers = 6, kThreadConsumers = 2;
  std::mutex m;
  std::multiset<int> seen;
  std::atomic<int> consumers_done{0};
  for (int c = 0; c < kTaskConsumers; ++c) {
    spawn([](std::shared_ptr<Channel<int>> ch, std::mutex& m, std::multiset<int>& seen,
             std::atomic<int>& done) -> Task<void> {
      while (auto v = co_await ch->recv()) {
        std::lock_guard l(m);
        seen.insert(*v);
      }
      ++done;
    }(ch, m, seen, consumers_done));
  }
  std::vector<std::thread> threads;
  for (int c = 0; c < kThreadConsumers; ++c) {
    threads.emplace_back([&] {
      while (auto v = ch->recv_blocking()) {
        std::lock_guard l(m);
        seen.insert(*v);
      }
      ++consumers_done;
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ch->send(p * kPerProducer + i);
    });
  }
  for (auto& t : producers) t.join();
  ch->close();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(eventually([&] { return consumers_done.load() == kTaskConsumers + kThreadConsumers; }, 30s));
  std::lock_guard l(m);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  int expected = 0;
  for (int v : seen) EXPECT_EQ(v, expected++);
}

TEST(ChannelCancel, TimedOutReceiverLeavesNoGhost) {
  // A receive cancelled by a timeout must leave the queue; a later item then
  // goes to the next receiver instead of vanishing.
  auto ch = std::make_shared<Channel<int>>();
  auto r = block_on(timeout(20ms, ch->recv()));
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(ch->waiters(), 0u);
  ch->send(5);
  EXPECT_EQ(ch->try_recv(), std::optional<int>(5));
}

TEST(ChannelBounded, SendAsyncWaitsForRoomInOrder) {
  auto ch = std::make_shared<Channel<int>>(2);
  EXPECT_TRUE(ch->send(1));
  EXPECT_TRUE(ch->send(2));
  EXPECT_FALSE(ch->send(3));  // full: send never waits
  std::atomic<int> sent{0};
  for (int v : {3, 4}) {
    spawn([](std::shared_ptr<Channel<int>> ch, int v, std::atomic<int>& sent) -> Task<void> {
      bool ok = co_await ch->send_async(v);
      if (ok) ++sent;
    }(ch, v, sent));
    ASSERT_TRUE(eventually([&] { return ch->waiters() == static_cast<std::size_t>(v - 2); }));
  }
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(*ch->recv_blocking());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(eventually([&] { return sent.load() == 2; }));
}

TEST(ChannelBounded, CloseRefusesWaitingSenders) {
  auto ch = std::make_shared<Channel<int>>(1);
  ASSERT_TRUE(ch->send(1));
  std::atomic<int> result{-1};
  spawn([](std::shared_ptr<Channel<int>> ch, std::atomic<int>& result) -> Task<void> {
    bool ok = co_await ch->send_async(2);
    result = ok ? 1 : 0;
  }(ch, result));
  ASSERT_TRUE(eventually([&] { return ch->waiters() == 1; }));
  ch->close();
  EXPECT_TRUE(eventually([&] { return result.load() == 0; }));
  EXPECT_EQ(ch->recv_blocking(), std::optional<int>(1));
  EXPECT_FALSE(ch->recv_blocking().has_value());
}

TEST(ChannelMoveOnly, CarriesUniquePtr) {
  auto ch = std::make_shared<Channel<std::unique_ptr<int>>>();
  ch->send(std::make_unique<int>(3));
  auto v = block_on(ch->recv());
  ASSERT_TRUE(v && *v);
  EXPECT_EQ(**v, 3);
}

// An item whose move parks the moving thread when asked: the channel moves items in under its own
// lock, so a thread parked there holds the channel's lock at a fork.
struct Parking {
  static inline const std::function<void()>* park = nullptr;
  int value = 0;
  bool parks = false;
  explicit Parking(int v, bool p = false) : value(v), parks(p) {}
  Parking(Parking&& o) noexcept : value(o.value), parks(std::exchange(o.parks, false)) {
    if (parks && park) (*park)();
    parks = false;
  }
  Parking& operator=(Parking&& o) noexcept {
    value = o.value;
    return *this;
  }
};

TEST(ChannelFork, HeldByAParentThreadEveryCallFailsAtOnceInTheChildAndItsEndLeavesItAlone) {
  auto* ch = new Channel<Parking>();
  ASSERT_TRUE(ch->send(Parking(1)));
  Channel<Parking> free_one;
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& park) {
        Parking::park = &park;
        (void)ch->send(Parking(2, true));
        Parking::park = nullptr;
      },
      [&] {
        // Every call on the inherited one is refused, none waits.
        for (auto call :
             std::vector<std::function<void()>>{[&] { (void)ch->send(Parking(3)); }, [&] { (void)ch->try_recv(); },
                                                [&] { (void)ch->size(); }, [&] { ch->close(); }}) {
          if (const int r = gax_testing::refused_across_fork(call); r != 0) return 10 + r;
        }
        // Its destruction leaves it as it is instead of ending the process.
        delete ch;
        // One that was free at the fork works as usual.
        if (!free_one.send(Parking(4))) return 20;
        auto got = free_one.try_recv();
        return got && got->value == 4 ? 0 : 21;
      });
  // 13/14: a call went through or failed otherwise; -1: the child waited on the parent's lock.
  EXPECT_EQ(status, 0);
  // The parent's channel goes on: both items are there, in order.
  EXPECT_EQ(ch->try_recv()->value, 1);
  EXPECT_EQ(ch->try_recv()->value, 2);
  delete ch;
}

TEST(OneshotFork, HeldByAParentThreadTheChildsEndsOfItNeitherWaitNorEndTheProcess) {
  auto [tx, rx] = oneshot<Parking>();
  auto* sender = new OneshotSender<Parking>(std::move(tx));
  auto* receiver = new OneshotReceiver<Parking>(std::move(rx));
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& park) {
        Parking::park = &park;
        (void)sender->send(Parking(7, true));
        Parking::park = nullptr;
      },
      [&] {
        if (const int r = gax_testing::refused_across_fork([&] { (void)receiver->try_recv(); }); r != 0) return 10 + r;
        delete receiver;
        delete sender;
        return 0;
      });
  EXPECT_EQ(status, 0);
  auto got = receiver->try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, 7);
  delete receiver;
  delete sender;
}

}  // namespace
}  // namespace gax_async
