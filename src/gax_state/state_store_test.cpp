/*
 * Exercises the state store through its public calls, from single writes and batches to tenant
 * scopes, the proposal lock, concurrent use and use in a forked child. Stores here are created
 * without a journal and with a manual clock, or one wrapping it, so timestamps move only when a
 * test moves them. The single-threaded tests compare the returned transitions with what the store
 * then reports. The lock and concurrency tests collect results in shared records or atomics and
 * judge them after waiting on futures or joining threads. The fork test stops a parent thread
 * inside a change by way of the clock, then probes the inherited store from the child.
 */
#include "gax_state/state_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "gax_async/runtime.hpp"
#include "gax_base/fork.hpp"
#include "gax_ir/precondition.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_state {
namespace {

using gax_json::Value;

TEST(StateStore, FreshStoreIsEmpty) {
  auto s = StateStore::create(gax_testing::ManualClock::make());
  EXPECT_TRUE(s->keys().empty());
  EXPECT_EQ(s->transition_count(), 0u);
  EXPECT_TRUE(s->transitions_since(0).empty());
  auto [values, versions] = s->versioned_snapshot();
  EXPECT_TRUE(values.empty());
  EXPECT_TRUE(versions.empty());
  EXPECT_FALSE(s->has_journal());
}

TEST(StateStore, SetRecordsVersionedTransitions) {
  auto s = StateStore::create(gax_testing::ManualClock::make());
  auto t1 = s->set("k", Value(1), "act-1");
  ASSERT_TRUE(t1.has_value());
  // The first write to a key yields version 1, not 0, and has no old value because nothing was
  // stored before it.
  EXPECT_EQ(t1->version, 1u);
  EXPECT_FALSE(t1->old_value.has_value());
  EXPECT_FALSE(t1->ttl_secs.has_value());
  std::string json = gax_json::to_string(*t1);
  // Prefix and suffix are matched separately so that the timestamp between them stays out of the
  // comparison. Field order is part of what is checked.
  EXPECT_TRUE(json.starts_with(R"({"key":"k","old_value":null,"new_value":1,"action_id":"act-1","timestamp":")"))
      << json;
  EXPECT_TRUE(json.ends_with(R"(,"version":1})")) << json;
  // An absent ttl_secs is left out of the JSON altogether, unlike an absent old_value, which is
  // written as null.
  EXPECT_EQ(json.find("ttl_secs"), std::string::npos);

  auto t2 = s->set("k", Value("two"), "act-2");
  EXPECT_EQ(t2->version, 2u);
  ASSERT_TRUE(t2->old_value.has_value());
  EXPECT_EQ(t2->old_value->as_int64(), 1);
  EXPECT_EQ(s->get("k")->as_string(), "two");
  EXPECT_EQ(s->transition_count(), 2u);
  EXPECT_EQ(s->version("k"), 2u);
}

// A stored JSON null counts as present: exists and get must tell it apart from a missing key, and
// the next write must report it as the old value.
TEST(StateStore, NullIsAValue) {
  auto s = StateStore::create(gax_testing::ManualClock::make());
  s->set("n", Value(nullptr), "a").value();
  EXPECT_TRUE(s->exists("n"));
  ASSERT_TRUE(s->get("n").has_value());
  EXPECT_TRUE(s->get("n")->is_null());
  auto t = s->set("n", Value(5), "a").value();
  ASSERT_TRUE(t.old_value.has_value());  // a JSON null, written exactly like an absent one
  EXPECT_TRUE(t.old_value->is_null());
  EXPECT_NE(gax_json::to_string(t).find(R"("old_value":null)"), std::string::npos);
}

// Entries of a batch apply in order, each seeing the one before: x takes versions 1, 2 and 3, and
// the second transition's old value is the 1 written by the first.
TEST(StateStore, BatchesShareATimestampAndBumpRepeatedKeys) {
  auto s = StateStore::create(gax_testing::ManualClock::make());
  auto ts = s->set_batch({{"x", Value(1)}, {"x", Value(2)}, {"x", Value(3)}}, "b").value();
  ASSERT_EQ(ts.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ts[i].version, i + 1);
    EXPECT_EQ(ts[i].timestamp, ts[0].timestamp);
  }
  EXPECT_EQ(ts[1].old_value->as_int64(), 1);
  EXPECT_EQ(s->version("x"), 3u);
  // An empty batch succeeds with no transitions, so the count stays at the three already recorded.
  EXPECT_TRUE(s->set_batch({}, "empty").value().empty());
  EXPECT_EQ(s->transition_count(), 3u);
}

TEST(StateStore, TransitionsAreStampedByTheStoresClock) {
  auto clock = gax_testing::ManualClock::make();
  // 2030-12-31 plus 24 hours is 2031-01-01T00:00:00, so a one-millisecond step across it changes
  // every date field.
  const auto midnight = std::chrono::sys_days{std::chrono::year{2030} / 12 / 31} + std::chrono::hours(24);
  clock->set_system(midnight - std::chrono::milliseconds(1));
  auto s = StateStore::create(clock);
  const auto before = s->set("k", Value(1), "a").value();
  clock->advance(std::chrono::milliseconds(1));
  const auto batch = s->set_batch({{"k", Value(2)}, {"j", Value(3)}}, "b").value();
  // The cast brings the expected time to the resolution that transitions store.
  EXPECT_EQ(before.timestamp,
            std::chrono::time_point_cast<gax_base::TimestampDuration>(midnight - std::chrono::milliseconds(1)));
  for (const auto& t : batch)
    EXPECT_EQ(t.timestamp, std::chrono::time_point_cast<gax_base::TimestampDuration>(midnight));
  // The first 19 characters run from the year to the seconds, which leaves out any fraction and
  // the zone suffix.
  EXPECT_EQ(gax_base::format_rfc3339(batch[0].timestamp).substr(0, 19), "2031-01-01T00:00:00");
}

// The argument is the number of leading transitions to skip: with k0 to k3 recorded, 2 leaves k2
// and k3. A number at or past the end gives an empty list, not an error.
TEST(StateStore, TransitionsSince) {
  auto s = StateStore::create(gax_testing::ManualClock::make());
  for (int i = 0; i < 4; ++i) s->set("k" + std::to_string(i), Value(i), "a").value();
  auto tail = s->transitions_since(2);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].key, "k2");
  EXPECT_TRUE(s->transitions_since(4).empty());
  EXPECT_TRUE(s->transitions_since(99).empty());
}

TEST(StateStore, StateViewAnswersFromValues) {
  auto s = StateStore::create(gax_testing::ManualClock::make());
  s->set("k", Value(true), "a").value();
  const gax_ir::StateView& view = *s;
  EXPECT_TRUE(view.key_exists("k"));
  EXPECT_TRUE(view.get_value("k")->as_bool());
  EXPECT_FALSE(view.get_value("missing").has_value());
  EXPECT_FALSE(view.is_unknown("k"));
  // A key without a value is known to be absent, so it is not reported as unknown either.
  EXPECT_FALSE(view.is_unknown("missing"));
}

TEST(TenantScopes, ScopedViewMapsKeys) {
  auto s = StateStore::create(gax_testing::ManualClock::make());
  auto acme = ScopedStateView::create(s, std::string("acme")).value();
  auto t = acme.set("x", Value(1), "a").value();
  EXPECT_EQ(t.key, "tenant:acme:x");
  EXPECT_EQ(acme.get("x")->as_int64(), 1);
  EXPECT_FALSE(s->exists("x"));

  // An empty tenant id behaves like no tenant: the key goes through unchanged and lands in the
  // unscoped part of the store.
  auto none = ScopedStateView::create(s, std::string("")).value();
  EXPECT_EQ(none.set("x", Value(2), "a").value().key, "x");
  auto batch = acme.set_batch({{"y", Value(1)}, {"z", Value(2)}}, "b").value();
  EXPECT_EQ(batch[0].key, "tenant:acme:y");
  EXPECT_EQ(batch[1].key, "tenant:acme:z");
}

// The keys sit at the edges of prefix matching. "tenant:acme2:x" starts with "tenant:acme" but not
// with "tenant:acme:", so it is outside acme's scope; "tenantless" and "tenant" lack the colon
// after "tenant" and therefore count as unscoped.
TEST(TenantScopes, SnapshotScoped) {
  auto s = StateStore::create(gax_testing::ManualClock::make());
  for (const char* k : {"tenant:acme:x", "tenant:acme2:x", "tenantless", "tenant", "plain"})
    s->set(k, Value(1), "a").value();
  auto global = s->snapshot_scoped(std::nullopt).value();
  std::set<std::string> gk;
  for (auto& [k, v] : global) gk.insert(k);
  EXPECT_EQ(gk, (std::set<std::string>{"tenantless", "tenant", "plain"}));
  auto acme = s->snapshot_scoped(std::string("acme")).value();
  ASSERT_EQ(acme.size(), 1u);
  EXPECT_TRUE(acme.contains("tenant:acme:x"));
  EXPECT_EQ(s->snapshot_scoped(std::string("")).value().size(), 3u);
}

// With colons allowed, "tenant:a:b:x" could be key "b:x" of tenant "a" or key "x" of tenant "a:b".
// The view, the scoped snapshot and the scoped restore must each refuse such an id, and the key
// must survive the refused restore to an empty snapshot.
TEST(TenantScopes, TenantIdsWithColonsAreRefused) {
  auto s = StateStore::create(gax_testing::ManualClock::make());
  s->set("tenant:a:b:x", Value(1), "a").value();
  auto view = ScopedStateView::create(s, std::string("a:b"));
  ASSERT_FALSE(view.has_value());
  EXPECT_EQ(view.error().kind, StateErrorKind::invalid_tenant);
  EXPECT_FALSE(s->snapshot_scoped(std::string("a:b")).has_value());
  EXPECT_FALSE(s->restore_scoped(std::string("a:b"), {}, 0).has_value());
  EXPECT_TRUE(s->exists("tenant:a:b:x"));
}

// Order in which the coroutines got the proposal lock. It has its own mutex, so the record does
// not depend on the lock under test to keep its vector intact.
struct LockRecord {
  std::mutex m;
  std::vector<int> order;
};

// Coroutine parameters are copied into the frame (a lambda's captures would not be).
gax_async::Task<void> take_lock(std::shared_ptr<StateStore> s, std::shared_ptr<LockRecord> rec, int i,
                                std::shared_ptr<std::promise<void>> done) {
  // The guard lives until the coroutine's locals are destroyed, so the push below happens while
  // the proposal lock is held and the recorded order is the order of acquisition.
  auto g = co_await s->lock_proposal_execution();
  {
    std::lock_guard lk(rec->m);
    rec->order.push_back(i);
  }
  // The promise is fulfilled before the guard is dropped: a ready future means the entry was
  // recorded, not that the lock is free again.
  done->set_value();
}

TEST(ProposalLock, WaitersAreServedInArrivalOrder) {
  auto s = StateStore::create(gax_testing::ManualClock::make());
  auto rec = std::make_shared<LockRecord>();
  // Held by the test itself so that all five coroutines have to queue.
  auto first = gax_async::block_on(s->lock_proposal_execution());
  std::vector<std::future<void>> done;
  for (int i = 0; i < 5; ++i) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    gax_async::spawn(take_lock(s, rec, i, p));
    // Waiter i is queued before waiter i + 1 arrives: the lock says so, no timing assumed.
    ASSERT_TRUE(gax_testing::eventually([&] { return s->proposal_lock_waiters() == static_cast<std::size_t>(i + 1); }));
  }
  // Lets waiter 0 in; each later waiter enters when the one before it drops its guard.
  first.unlock();
  // Every push comes before its promise is fulfilled, so once all futures are ready the order can
  // be read without taking its mutex.
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(rec->order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Concurrent writers and readers: versions never go backwards for any observer, and no update
// is lost (every key ends at exactly the number of writes made to it).
TEST(StateStoreConcurrency, VersionsMonotonicAndNoLostUpdates) {
  auto s = StateStore::create(gax_testing::ManualClock::make());
  constexpr int kWriters = 4;
  constexpr int kWrites = 2000;
  constexpr int kKeys = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // The last version this writer got from a single set, per key; 0 means none yet.
      std::vector<std::uint64_t> last(kKeys, 0);
      for (int i = 0; i < kWrites; ++i) {
        // Writers start one key apart and cycle through all eight, so they keep meeting on the
        // same keys.
        std::string key = "k" + std::to_string((i + w) % kKeys);
        std::expected<std::vector<StateTransition>, StateError> r;
        if (i % 10 == 0) {
          auto b = s->set_batch({{key, Value(i)}, {key, Value(i + 1)}}, "w" + std::to_string(w));
          // Both entries write the same key, so their versions must be adjacent; a gap would mean
          // another writer got in between.
          if (b && (*b)[1].version != *(*b)[0].version + 1) ++violations;
        } else {
          auto t = s->set(key, Value(i), "w" + std::to_string(w));
          std::size_t idx = static_cast<std::size_t>((i + w) % kKeys);
          // Other writers may have bumped the key meanwhile, so the version must be higher than
          // the last one but need not be the next. Batches do not update `last`, which leaves it a
          // valid lower bound.
          if (t && *t->version <= last[idx]) ++violations;
          if (t) last[idx] = *t->version;
        }
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      std::vector<std::uint64_t> seen(kKeys, 0);
      std::size_t last_count = 0;
      while (!stop) {
        auto [values, versions] = s->versioned_snapshot();
        for (int k = 0; k < kKeys; ++k) {
          std::string key = "k" + std::to_string(k);
          auto it = versions.find(key);
          // A key not written yet has no entry and counts as version 0.
          std::uint64_t v = it == versions.end() ? 0 : it->second;
          if (v < seen[static_cast<std::size_t>(k)]) ++violations;
          seen[static_cast<std::size_t>(k)] = v;
          if ((v > 0) != values.contains(key)) ++violations;  // value and version change together
        }
        std::size_t count = s->transition_count();
        // Nothing here restores the store, so the transition list can only grow.
        if (count < last_count) ++violations;
        last_count = count;
      }
    });
  }
  // The writers fill the first kWriters places. They are joined before `stop` is set, so the
  // readers keep observing for as long as writes go on.
  for (int w = 0; w < kWriters; ++w) threads[static_cast<std::size_t>(w)].join();
  stop = true;
  for (std::size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(violations.load(), 0);

  // Each writer made kWrites operations, a tenth of them batches of two writes.
  std::uint64_t expected_total = kWriters * (kWrites + kWrites / 10);
  // 4 * (2000 + 200) = 8800 transitions, one per value written.
  EXPECT_EQ(s->transition_count(), expected_total);
  std::uint64_t version_sum = 0;
  for (int k = 0; k < kKeys; ++k) version_sum += s->version("k" + std::to_string(k));
  // Each write raises one key's version by one, so the versions must add up to the same 8800; a
  // lost update would leave the sum short.
  EXPECT_EQ(version_sum, expected_total);
  // Per key, the recorded versions are exactly 1..n in list order.
  std::map<std::string, std::uint64_t> next;
  for (const StateTransition& t : s->transitions_since(0)) {
    // A missing map entry starts at 0, so the first transition of a key must carry version 1. This
    // also shows that transitions are listed in the order in which versions were given out.
    EXPECT_EQ(*t.version, ++next[t.key]) << t.key;
  }
}

// A clock whose next wall-time reading, once armed, runs `park` first: the store reads wall time
// inside its sections, so the reading thread stays there holding their locks.
class ParkingClock final : public gax_base::Clock {
 public:
  // Arms a single reading. `park_` has no lock of its own, so arm it while no other thread reads
  // this clock.
  void park_next_read(std::function<void()> park) { park_ = std::move(park); }
  std::chrono::system_clock::time_point system_now() const override {
    // The callback is taken out before it runs, so later readings pass straight through, including
    // those made in a child forked while this thread is parked.
    if (auto park = std::exchange(park_, nullptr)) park();
    return base_->system_now();
  }
  MonotonicTime monotonic_now() const override { return base_->monotonic_now(); }
  bool sleep_until(MonotonicTime deadline, const Stop& stop) override { return base_->sleep_until(deadline, stop); }

 private:
  // Mutable because the const system_now() uses it up.
  mutable std::function<void()> park_;
  std::shared_ptr<gax_testing::ManualClock> base_ = gax_testing::ManualClock::make();
};

bool refused_for_the_fork(const StateError& e) {
  return e.kind == StateErrorKind::held_across_fork && e.message.find("was forked") != std::string::npos;
}

// A thread of the parent inside a change at the fork: in the child, every call that needs a lock
// it held fails at once (the store's error where the call has one), the locks it did not hold work
// as usual, and the parent's store goes on once the change ends.
TEST(StateStoreFork, ALockHeldByAParentThreadRefusesTheChildAtOnce) {
  // One way of being inside a change at the fork. The flag selects which of two expectations the
  // child checks for the versions and journal locks.
  struct Case {
    const char* name;
    std::function<void(StateStore&)> parked;  // reads the clock inside its sections
    bool versions_and_journal_held;
  };
  const Case cases[] = {
      // Holds values and transitions while it reads the clock.
      {"set", [](StateStore& s) { (void)s.set("k", Value(2), "parked"); }, false},
      // Holds all four, the journal's last.
      {"restore",
       [](StateStore& s) {
         (void)s.restore(StateMap{{"k", Value(2)}}, 1);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ParkingClock>();
    auto store = StateStore::create(clock);
    // The clock is not armed yet, so this write completes and leaves "k" at version 1.
    ASSERT_TRUE(store->set("k", Value(1), "first").has_value());
    // The second callable runs in the child, where a failed gtest expectation would not reach the
    // parent's results. Each check therefore returns its own number, and the exit status names the
    // first that failed.
    const int status = gax_testing::child_status_while_held(
        [&](const std::function<void()>& park) {
          // Armed right before the call, so that the change's own clock reading is the one that
          // parks.
          clock->park_next_read(park);
          c.parked(*store);
        },
        [&] {
          if (auto r = store->set("k", Value(3), "child"); r || !refused_for_the_fork(r.error())) return 10;
          if (auto r = store->set_batch({{"x", Value(1)}, {"y", Value(2)}}, "child");
              r || !refused_for_the_fork(r.error()))
            return 11;
          if (auto r = store->restore(StateMap{}, 0); r || !refused_for_the_fork(r.error())) return 12;
          if (auto r = store->snapshot_scoped(std::nullopt); r || !refused_for_the_fork(r.error())) return 13;
          // get and transition_count have no error to return, so the refusal is observed through
          // the helper, which gives 0 when the call was refused.
          if (gax_testing::refused_across_fork([&] { (void)store->get("k"); }) != 0) return 14;
          if (gax_testing::refused_across_fork([&] { (void)store->transition_count(); }) != 0) return 15;
          if (c.versions_and_journal_held) {
            if (gax_testing::refused_across_fork([&] { (void)store->version("k"); }) != 0) return 16;
            if (gax_testing::refused_across_fork([&] { (void)store->has_journal(); }) != 0) return 17;
          } else {
            // Let go before the clock was read: the parked change's version is there.
            if (store->version("k") != 2 || store->has_journal()) return 18;
          }
          // The child's own store is the way on.
          auto own = StateStore::create(gax_testing::ManualClock::make());
          // A store created after the fork has locks that no parent thread ever held, so it works
          // in full.
          if (!own->set("k", Value(5), "child") || own->get("k") != Value(5)) return 19;
          return 0;
        });
    EXPECT_EQ(status, 0);
    // The parked call finished in the parent, whose store takes changes as before.
    EXPECT_EQ(store->get("k"), Value(2));
    // The armed reading is used up, so this write does not park, and it succeeds only if the
    // finished change released its locks.
    ASSERT_TRUE(store->set("k", Value(4), "after").has_value());
    EXPECT_EQ(store->get("k"), Value(4));
  }
}

}  // namespace
}  // namespace gax_state
