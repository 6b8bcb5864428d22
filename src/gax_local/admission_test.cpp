/*
 * Exercises the admission books from outside: tests build a coordinator over a scripted
 * live-memory reading, reserve loads of a chosen size, and then compare the in-flight total, the
 * resident rows and the refusal verdicts with hand-computed numbers. A load moves from reserved to
 * published or transferred, and then to evicted or torn down, and the tests check what stays
 * booked after these steps. Loads here split into weights plus a fixed 1536 MB, which is why 1536
 * recurs in the expectations. The later tests share one ledger between coordinators, reserve from
 * several threads, and use a coordinator in a forked child.
 */
#include "gax_local/admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gax_local/internal/test_support.hpp"
#include "gax_testing/fork_child.hpp"

namespace gax_local {
namespace {

using namespace gax_local::testing;
using V = LocalLoadVerdict;

// Tests keep a pointer to the probe the coordinator reads, so a reading can be changed between
// reservations. The fields are atomic because reserving threads may read them while a test holds
// the same object.
class FixedProbe : public LiveMemoryProbe {
 public:
  std::atomic<std::int64_t> mb{-1};  // negative: unknown
  std::atomic<bool> fail{false};
  std::expected<std::optional<std::uint64_t>, std::string> available_mb() override {
    // Failure wins over any value in mb, so a test can switch to the error path without clearing
    // the number.
    if (fail) return std::unexpected(std::string("probe failed"));
    const auto v = mb.load();
    if (v < 0) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
  }
};

// A row whose load adds exactly `incremental` MB (weights + 512 runtime + 1024 overhead, no KV).
ModelSchema needing(const std::string& id, std::uint64_t incremental) {
  // The subtraction is unsigned, so incremental must be at least 1536 or the size wraps to a huge
  // value. For example, 3000 gives 1464 MB of weights, and 1600 gives 64.
  auto r = gguf_row(id, id);
  r.cost.size_mb = incremental - 1536;
  return r;
}

// Builds a coordinator with its probe. The total, policy and probe given in extra are overwritten
// here, so extra serves for the other options, such as a shared ledger or maintenance marks. The
// defaults give a ceiling of 13107 MB, and live memory starts out unknown.
struct Books {
  std::shared_ptr<FixedProbe> probe = std::make_shared<FixedProbe>();
  std::shared_ptr<AdmissionCoordinator> c;
  explicit Books(ResourcePolicy policy = {ResourcePolicyKind::Share80, {}}, std::uint64_t total = 16384,
                 AdmissionCoordinator::Options extra = {}) {
    extra.hardware.total_memory_mb = total;
    extra.policy = policy;
    extra.probe = probe;
    c = AdmissionCoordinator::create(std::move(extra));
  }
};

// Counts living leases, so a test can see when the last owner lets go. The counter is held by
// reference and must outlive the lease.
class CountedLease : public gax_inference::ModelLease {
 public:
  explicit CountedLease(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  ~CountedLease() override { --alive_; }

 private:
  std::atomic<int>& alive_;
};

TEST(AdmissionCeiling, PolicyTable) {
  struct Case {
    std::uint64_t total;
    ResourcePolicy policy;
    std::uint64_t ceiling, reserve;
  };
  // The reserve is a tenth of the total but at least 2048: 32768 gives 3276, while 16384 would
  // give 1638 and so gets 2048. The ceiling is the policy's share, capped at total minus reserve.
  // At 8192, 80% is 6553 but only 8192 - 2048 = 6144 is left, and a custom 20000 on 16384 is cut
  // to 14336. A custom policy with no value gives 0, and so does a total smaller than the reserve,
  // where the subtraction stops at zero.
  const std::vector<Case> cases = {
      {16384, {ResourcePolicyKind::Share40, {}}, 6553, 2048},
      {16384, {ResourcePolicyKind::Share80, {}}, 13107, 2048},
      {32768, {ResourcePolicyKind::Share80, {}}, 26214, 3276},
      {8192, {ResourcePolicyKind::Share80, {}}, 6144, 2048},
      {16384, {ResourcePolicyKind::Custom, 20000}, 14336, 2048},
      {16384, {ResourcePolicyKind::Custom, {}}, 0, 2048},
      {1024, {ResourcePolicyKind::Share80, {}}, 0, 2048},
  };
  for (const auto& c : cases)
    EXPECT_EQ(configured_ceiling(c.total, c.policy), std::make_pair(c.ceiling, c.reserve)) << c.total;
}

TEST(AdmissionIdentity, BuiltInKokoroNames) {
  // Matching ignores the owner prefix and letter case. When both suffixes appear, 6bit decides,
  // and a name with neither has no built-in identity. The reservation below must carry the mapped
  // identity rather than the row's own id.
  EXPECT_EQ(built_in_model_identity("prince-canuma/Kokoro-82M-bf16"), "mlx/kokoro-82m:bf16");
  EXPECT_EQ(built_in_model_identity("kokoro-82m-6bit-bf16"), "mlx/kokoro-82m:6bit");
  EXPECT_EQ(built_in_model_identity("kokoro-82m"), std::nullopt);
  Books b;
  auto r = b.c->reserve_load(needing("Kokoro-82M-bf16", 2000), 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->model_id(), "mlx/kokoro-82m:bf16");
}

TEST(AdmissionReserve, VerdictsTable) {
  struct Case {
    const char* name;
    ResourcePolicy policy;
    std::int64_t live;   // -1 unknown
    std::uint64_t held;  // incremental already in flight
    std::uint64_t incremental;
    V verdict;
  };
  // The live check takes off what is in flight, then the new load, and must leave the 2048
  // reserve. 10000 - 3000 - 5000 = 2000 is refused, while 10048 leaves exactly 2048 and passes.
  // Both stay under the 13107 ceiling, so live memory alone decides. In the ceiling case 3000 +
  // 1600 = 4600 exceeds 4000.
  const std::vector<Case> cases = {
      {"allowed", {ResourcePolicyKind::Share80, {}}, 20000, 0, 3000, V::Allowed},
      {"policy disables", {ResourcePolicyKind::Custom, {}}, 20000, 0, 3000, V::DisabledByPolicy},
      {"over the ceiling", {ResourcePolicyKind::Custom, 4000}, 20000, 3000, 1600, V::ExceedsConfiguredCeiling},
      {"live memory short after in-flight",
       {ResourcePolicyKind::Share80, {}},
       10000,
       3000,
       5000,
       V::InsufficientLiveMemory},
      {"live memory just enough", {ResourcePolicyKind::Share80, {}}, 10048, 3000, 5000, V::Allowed},
      {"unknown live memory proceeds", {ResourcePolicyKind::Share80, {}}, -1, 0, 3000, V::LiveMemoryUnknown},
  };
  for (const auto& c : cases) {
    Books b(c.policy);
    b.probe->mb = c.live;
    std::unique_ptr<Reservation> held;
    if (c.held) {
      // The held load is admitted under Share80 so that the case's own policy has no say in the
      // setup. Changing the policy afterwards leaves its booking in place.
      b.c->set_policy({ResourcePolicyKind::Share80, {}});
      auto h = b.c->reserve_load(needing("held", c.held), 0);
      ASSERT_TRUE(h.has_value()) << c.name;
      held = std::move(*h);
      b.c->set_policy(c.policy);
    }
    auto r = b.c->reserve_load(needing("m", c.incremental), 0);
    // Unknown live memory still admits, and a granted reservation carries no verdict, so that case
    // is checked by the booked total.
    const bool admitted = c.verdict == V::Allowed || c.verdict == V::LiveMemoryUnknown;
    ASSERT_EQ(r.has_value(), admitted) << c.name;
    if (!admitted) {
      EXPECT_EQ(r.error().verdict, c.verdict) << c.name;
      EXPECT_EQ(r.error().incremental_mb, c.incremental) << c.name;
      EXPECT_EQ(b.c->in_flight_mb(), c.held) << c.name;  // a refusal books nothing
    } else {
      EXPECT_EQ(b.c->in_flight_mb(), c.held + c.incremental) << c.name;
    }
  }
}

TEST(AdmissionReserve, RefusalTextAndFirstIdAndMarks) {
  Books b({ResourcePolicyKind::Custom, 3000});
  auto refused = b.c->reserve(needing("m", 3584), 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().message(),
      "local model 'm' blocked by ExceedsConfiguredCeiling: needs 3584 MB incremental, unknown MB live available");
  b.c->set_policy({ResourcePolicyKind::Share80, {}});
  b.probe->fail = true;  // an error counts as unknown
  auto first = b.c->reserve_load(needing("m", 2000), 0);
  ASSERT_TRUE(first.has_value());
  // The refusal above used up no id, so the first admitted load gets 1.
  EXPECT_EQ((*first)->reservation_id(), 1u);
  EXPECT_EQ(b.c->in_flight_count("m"), 1u);

  Books marks({ResourcePolicyKind::Share80, {}}, 16384, {.maintenance = {"both", "kept"}});
  marks.c->mark_teardown_pending_allocation_with_charge("both", "vllm:both", 1);
  // With both marks set, the pending teardown is reported ahead of maintenance.
  EXPECT_EQ(marks.c->reserve_load(needing("both", 2000), 0).error().verdict, V::PendingTeardown);
  EXPECT_EQ(marks.c->reserve_load(needing("kept", 2000), 0).error().verdict, V::ModelMaintenance);
  EXPECT_TRUE(marks.c->teardown_pending("both"));
  EXPECT_EQ(marks.c->resident_allocation_ids("both"), std::vector<std::string>{"vllm:both"});
  marks.c->finish_teardown_allocation("both", "vllm:other");  // never marked: nothing
  EXPECT_TRUE(marks.c->teardown_pending("both"));
  marks.c->finish_teardown_allocation("both", "vllm:both");
  EXPECT_FALSE(marks.c->teardown_pending("both"));
  EXPECT_FALSE(marks.c->reserve_load(needing("both", 2000), 0).has_value());  // maintenance still applies
}

TEST(AdmissionBooks, PublishMovesWeightsToResidentAndChargeKeepsTheRest) {
  Books b;
  b.probe->mb = 100000;
  auto r = std::move(*b.c->reserve_load(needing("m", 3000), 0));  // weights 1464
  auto clone = r->charge();
  std::atomic<int> leases{0};
  r->attach_activity_lease(std::make_unique<CountedLease>(leases));
  // Publishing releases the estimated 1464 MB, not the measured size: 3000 - 1464 = 1536 stays in
  // flight. The resident row records the measured bytes rounded up, so one byte over 1 MiB becomes
  // 2 MB.
  r->publish_resident_weights(1048577);
  EXPECT_EQ(b.c->resident().at("m"), (ResidentAllocation{"m", 2, false}));
  EXPECT_EQ(b.c->in_flight_mb(), 1536u);  // the non-weight part stays in flight
  EXPECT_FALSE(r->new_model());
  // Already resident: charged its non-weight MB only.
  auto again = std::move(*b.c->reserve_load(needing("m", 3000), 0));
  EXPECT_EQ(again->incremental_mb(), 1536u);
  again.reset();
  r.reset();
  EXPECT_EQ(b.c->in_flight_mb(), 1536u);  // the cloned charge holds it
  EXPECT_EQ(leases.load(), 1);
  clone.reset();
  EXPECT_EQ(b.c->in_flight_mb(), 0u);
  EXPECT_EQ(b.c->in_flight_count("m"), 0u);
  EXPECT_EQ(leases.load(), 1);  // the resident allocation still holds the lease
  b.c->mark_evicted("m");
  EXPECT_EQ(leases.load(), 0);
  EXPECT_TRUE(b.c->resident().empty());
}

TEST(AdmissionBooks, PublishRoundsBytesUp) {
  for (auto [bytes, mb] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}, {1048576, 1}, {1048577, 2}, {0, 0}}) {
    Books b;
    b.probe->mb = 100000;
    auto r = std::move(*b.c->reserve_load(needing("m", 3000), 0));
    r->publish_resident_weights_as("vllm:m", bytes);
    // Zero bytes must still create a row, of size 0, because at() throws when the id is absent.
    EXPECT_EQ(b.c->resident().at("vllm:m").size_mb, mb) << bytes;
  }
}

TEST(AdmissionBooks, TransferThenPublishReleasesWeightsOnce) {
  Books b;
  b.probe->mb = 100000;
  auto r = std::move(*b.c->reserve_load(needing("m", 3000), 0));
  // The shift turns MiB into bytes. The whole 1464 MB estimate leaves flight although only 900 MB
  // moves to the pending row, and that 900 later outlasts both the smaller transfer and the
  // smaller publish.
  r->transfer_cold_weights_to_pending_allocation("vllm:m", 900ull << 20);
  EXPECT_EQ(b.c->in_flight_mb(), 1536u);
  EXPECT_TRUE(b.c->teardown_pending("m"));
  r->transfer_cold_weights_to_pending_allocation("vllm:m", 100ull << 20);  // releases nothing more
  EXPECT_EQ(b.c->in_flight_mb(), 1536u);
  // Publishing over the pending row keeps the larger size and clears the mark.
  r->publish_resident_weights_as("vllm:m", 700ull << 20);
  EXPECT_EQ(b.c->in_flight_mb(), 1536u);
  EXPECT_EQ(b.c->resident().at("vllm:m").size_mb, 900u);
  EXPECT_FALSE(b.c->teardown_pending("m"));
}

TEST(AdmissionBooks, ReconcileReadmitsOrRefusesWithoutChangingTheBooks) {
  Books b({ResourcePolicyKind::Custom, 6000});
  b.probe->mb = 100000;
  auto r = std::move(*b.c->reserve_load(needing("m", 3000), 0));
  // 5000 + 1536 = 6536 is over the 6000 ceiling. A refusal must leave both the booking and the
  // estimate at their old values.
  auto too_big = r->reconcile(5000ull << 20);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().verdict, V::ExceedsConfiguredCeiling);
  EXPECT_EQ(b.c->in_flight_mb(), 3000u);
  EXPECT_EQ(r->estimated_weight_mb(), 1464u);
  // The reservation's own 3000 MB must not count against it: 2000 + 1536 = 3536 fits under 6000,
  // but 3000 + 3536 would not. The new charge replaces the old one.
  auto fits = r->reconcile(2000ull << 20);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->incremental_mb, 3536u);
  EXPECT_EQ(b.c->in_flight_mb(), 3536u);
  EXPECT_EQ(r->charge()->incremental_mb(), 3536u);
  r->publish_resident_weights(2000ull << 20);
  const auto books = b.c->in_flight_mb();
  // This is 1 TiB, far past the ceiling, so it succeeds only because published weights are not
  // admitted again.
  EXPECT_TRUE(r->reconcile(1ull << 40).has_value());  // still resident: nothing changes
  EXPECT_EQ(b.c->in_flight_mb(), books);
}

TEST(AdmissionBooks, SharedLedgerCountsEveryCoordinatorUntilDropped) {
  auto ledger = std::make_shared<MachineAdmissionLedger>();
  Books a({ResourcePolicyKind::Custom, 5000}, 16384, {.ledger = ledger});
  Books other({ResourcePolicyKind::Custom, 5000}, 16384, {.ledger = ledger});
  a.probe->mb = other.probe->mb = 100000;
  auto r = std::move(*a.c->reserve_load(needing("x", 3000), 0));
  r->publish_resident_weights(3000ull << 20);
  // Coordinator a's 3000 MB resident row is enough to refuse this: 3000 + 3000 passes 5000 even
  // without the 1536 still in flight.
  EXPECT_EQ(other.c->reserve_load(needing("y", 3000), 0).error().verdict, V::ExceedsConfiguredCeiling);
  // The reservation and its charge each hold a pointer to the coordinator, so it must go first, or
  // resetting a.c would not destroy the coordinator and remove its rows.
  r.reset();
  a.c.reset();  // the last holder gone: its rows leave the ledger
  EXPECT_TRUE(other.c->reserve_load(needing("y", 3000), 0).has_value());
}

TEST(AdmissionConcurrency, ConcurrentReservationsNeverOverbook) {
  Books b({ResourcePolicyKind::Custom, 10000});
  b.probe->mb = 1000000;
  constexpr int kThreads = 8;
  // Sized up front, so threads write to separate slots without a lock and nothing reallocates
  // under them.
  std::vector<std::unique_ptr<Reservation>> granted(kThreads * 10);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = b.c->reserve_load(needing("m" + std::to_string(t) + "-" + std::to_string(i), 2000), 0);
        if (r) {
          granted[t * 10 + i] = std::move(*r);
          ++admitted;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 5);  // 5 × 2000 fit under 10000
  EXPECT_EQ(b.c->in_flight_mb(), 10000u);
  std::vector<std::uint64_t> ids;
  for (auto& g : granted)
    if (g) ids.push_back(g->reservation_id());
  std::sort(ids.begin(), ids.end());
  // Ids without gaps show that the 75 refused requests consumed none.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  granted.clear();
  EXPECT_EQ(b.c->in_flight_mb(), 0u);
}

// ----- A forked child -----------------------------------------------------------------------------

// A coordinator made before a fork, whose shared ledger a thread of the parent held at the fork:
// in the child every call that needs the ledger fails at once, before it changes anything; a
// reservation dropped there leaves the books whole rather than half released; the books' other
// locks and a coordinator with a ledger of its own work as usual. The child starts no thread.
TEST(AdmissionFork, ALedgerHeldByAParentThreadAtTheForkRefusesTheChildAtOnceAndChangesNothing) {
  auto ledger = std::make_shared<MachineAdmissionLedger>();
  Books held({ResourcePolicyKind::Share80, {}}, 16384, {.ledger = ledger});
  Books free;
  held.probe->mb = free.probe->mb = 100000;
  auto resident = std::move(*held.c->reserve_load(needing("r", 3000), 0));
  resident->publish_resident_weights(1464ull << 20);
  auto in_flight = std::move(*held.c->reserve_load(needing("m", 3000), 0));
  // 1536 left from the published load plus 3000 for the unpublished one, 4536 in all.
  const std::uint64_t booked = held.c->in_flight_mb();
  ASSERT_GT(booked, 0u);
  // The first callback holds the ledger's lock in a parent thread while the fork happens; the
  // second runs in the child. The child reports through its exit status, since a failed
  // expectation there would be recorded only in its own copy of memory. Each check returns its own
  // code, so the status names the step that failed.
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& park) {
        std::lock_guard l(ledger->mu);
        park();
      },
      [&] {
        if (gax_testing::refused_across_fork([&] { (void)held.c->reserve_load(needing("n", 3000), 0); }) != 0) return 3;
        if (gax_testing::refused_across_fork([&] { held.c->mark_evicted("r"); }) != 0) return 4;
        if (gax_testing::refused_across_fork([&] { in_flight->publish_resident_weights(1464ull << 20); }) != 0)
          return 5;
        // Nothing was changed by the refused calls; the state's own lock was free.
        if (!held.c->resident().contains("r") || held.c->in_flight_mb() != booked) return 6;
        // Dropped here, the reservation's charge stays booked: its ledger half cannot be released.
        in_flight.reset();
        if (held.c->in_flight_mb() != booked) return 7;
        auto own = free.c->reserve_load(needing("m", 3000), 0);
        if (!own || free.c->in_flight_mb() != 3000) return 8;
        own->reset();
        return free.c->in_flight_mb() == 0 ? 0 : 9;
      });
  EXPECT_EQ(status, 0);
  // The parent's books go on once the holder has let go.
  in_flight.reset();
  // The child's reset acted on its own copy, so the parent's reservation was still live until the
  // reset just above. Its 3000 MB goes, and the published load keeps its 1536.
  EXPECT_EQ(held.c->in_flight_mb(), booked - 3000);
  EXPECT_TRUE(held.c->reserve_load(needing("n", 3000), 0).has_value());
  held.c->mark_evicted("r");
  EXPECT_FALSE(held.c->resident().contains("r"));
}

}  // namespace
}  // namespace gax_local
