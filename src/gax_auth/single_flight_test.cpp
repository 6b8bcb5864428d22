#include "gax_auth/single_flight.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "gax_async/coro.hpp"
#include "gax_async/sync.hpp"
#include "gax_secrets/secret_store.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_auth {
namespace {

const ResolvedTindlowCredential kCred{"bearer-1", "https://api.example.com", 0};

// Answers each read from a queue of scripted results (the last one repeats), optionally holding
// every read until the test opens the gate.
class ScriptedReader final : public CredentialReader {
 public:
  std::atomic<int> reads{0};
  std::shared_ptr<gax_async::Event> gate;
  std::mutex mu;
  std::deque<CredentialReadResult> script{CredentialReadCompletion::resolved(kCred)};
  std::vector<CredentialReadMode> modes;

  gax_async::Task<CredentialReadResult> read(CredentialReadMode mode) override {
    ++reads;
    {
      std::lock_guard lock(mu);
      modes.push_back(mode);
    }
    if (gate) co_await gate->wait();
    std::lock_guard lock(mu);
    CredentialReadResult r = script.front();
    if (script.size() > 1) script.pop_front();
    co_return r;
  }
};

struct FlightFixture {
  std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  CredentialReadCoordinator coordinator{reader, clock};
};

TEST(SingleFlight, ThousandConcurrentReadsShareOneFlight) {
  FlightFixture f;
  f.reader->gate = std::make_shared<gax_async::Event>();
  constexpr int kReads = 1000;
  std::atomic<int> finished{0}, resolved{0};
  auto one = [](CredentialReadCoordinator& c, std::atomic<int>& fin, std::atomic<int>& ok) -> gax_async::Task<void> {
    auto r = co_await c.resolve_credential(false);
    if (r && *r && **r == kCred) ++ok;
    ++fin;
  };
  for (int i = 0; i < kReads; ++i) gax_async::spawn(one(f.coordinator, finished, resolved));
  ASSERT_TRUE(gax_testing::eventually([&] { return f.coordinator.waiting() == kReads; }, std::chrono::seconds(30)));
  EXPECT_EQ(f.coordinator.status(), (CredentialReadStatus{1, CredentialReadPhase::Started}));
  f.reader->gate->set();
  ASSERT_TRUE(gax_testing::eventually([&] { return finished == kReads; }, std::chrono::seconds(30)));
  EXPECT_EQ(f.reader->reads, 1);
  EXPECT_EQ(f.coordinator.flights_started(), 1u);
  EXPECT_EQ(resolved, kReads);
  EXPECT_EQ(f.coordinator.status(), (CredentialReadStatus{1, CredentialReadPhase::Completed}));
}

TEST(SingleFlight, ACachedRequestJoiningARejectionFlightReadsAgainWhenItGivesNoCredential) {
  FlightFixture f;
  f.reader->gate = std::make_shared<gax_async::Event>();
  f.reader->script = {CredentialReadCompletion::of(CredentialReadCompletion::Kind::SignInRequired, 5),
                      CredentialReadCompletion::resolved(kCred)};
  std::optional<CredentialReadResult> rejected;
  std::optional<std::expected<std::optional<ResolvedTindlowCredential>, CredentialReadError>> cached;
  auto reject = [](CredentialReadCoordinator& c, std::optional<CredentialReadResult>& out) -> gax_async::Task<void> {
    out = co_await c.refresh_credential_after_rejection("bearer-0");
  };
  auto plain = [](CredentialReadCoordinator& c,
                  std::optional<std::expected<std::optional<ResolvedTindlowCredential>, CredentialReadError>>& out)
      -> gax_async::Task<void> { out = co_await c.resolve_credential(false); };
  gax_async::spawn(reject(f.coordinator, rejected));
  ASSERT_TRUE(gax_testing::eventually([&] { return f.coordinator.waiting() == 1; }));
  gax_async::spawn(plain(f.coordinator, cached));
  ASSERT_TRUE(gax_testing::eventually([&] { return f.coordinator.waiting() == 2; }));
  EXPECT_EQ(f.coordinator.flights_started(), 1u) << "joined, not a flight of its own yet";
  f.reader->gate->set();
  ASSERT_TRUE(gax_testing::eventually([&] { return rejected && cached; }));
  EXPECT_EQ(rejected->value().kind, CredentialReadCompletion::Kind::SignInRequired);
  ASSERT_TRUE(*cached);
  EXPECT_EQ(**cached, kCred);
  EXPECT_EQ(f.reader->reads, 2);
  EXPECT_EQ(f.reader->modes.back(), CredentialReadMode::cached());
}

TEST(SingleFlight, AFailedReadCoolsDownUntilAnExplicitRetryOrTheLimit) {
  FlightFixture f;
  f.reader->script = {
      std::unexpected(CredentialReadError{"secret store access denied: no", CredentialReadErrorKind::Denied}),
      CredentialReadCompletion::resolved(kCred)};
  auto first = gax_async::block_on(f.coordinator.resolve_credential(false));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, CredentialReadErrorKind::Denied);
  EXPECT_EQ(f.coordinator.status()->phase, CredentialReadPhase::Refused);
  auto cooled = gax_async::block_on(f.coordinator.resolve_credential(false));
  ASSERT_FALSE(cooled);
  EXPECT_EQ(cooled.error(),
            (CredentialReadError{"credential access is in cooldown after access was denied; explicitly retry Keychain "
                                 "access",
                                 CredentialReadErrorKind::CoolingDown}));
  EXPECT_EQ(f.reader->reads, 1) << "nothing read during the cooldown";
  auto retried = gax_async::block_on(f.coordinator.resolve_credential(true));
  ASSERT_TRUE(retried);
  EXPECT_EQ(*retried, kCred);
  EXPECT_EQ(f.reader->reads, 2);
  EXPECT_EQ(f.reader->modes.back(), CredentialReadMode::authoritative());

  // Without a retry the cooldown ends by itself.
  FlightFixture g;
  g.reader->script = {std::unexpected(CredentialReadError{"locked", CredentialReadErrorKind::Unreadable}),
                      CredentialReadCompletion::resolved(kCred)};
  ASSERT_FALSE(gax_async::block_on(g.coordinator.resolve_credential(false)));
  g.clock->advance(CredentialReadCoordinator::kCooldownLimit - std::chrono::seconds(1));
  auto still = gax_async::block_on(g.coordinator.resolve_credential(false));
  ASSERT_FALSE(still);
  EXPECT_NE(still.error().message.find("the credential store was unreadable"), std::string::npos);
  g.clock->advance(std::chrono::seconds(1));
  auto after = gax_async::block_on(g.coordinator.resolve_credential(false));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, kCred);
}

TEST(SingleFlight, RejectionsOfOneBearerShareTheRunningFlightOnly) {
  FlightFixture f;
  f.reader->gate = std::make_shared<gax_async::Event>();
  std::vector<std::optional<CredentialReadResult>> out(2);
  auto reject = [](CredentialReadCoordinator& c, std::optional<CredentialReadResult>& o) -> gax_async::Task<void> {
    o = co_await c.refresh_credential_after_rejection("bearer-0");
  };
  gax_async::spawn(reject(f.coordinator, out[0]));
  gax_async::spawn(reject(f.coordinator, out[1]));
  ASSERT_TRUE(gax_testing::eventually([&] { return f.coordinator.waiting() == 2; }));
  f.reader->gate->set();
  ASSERT_TRUE(gax_testing::eventually([&] { return out[0] && out[1]; }));
  EXPECT_EQ(f.reader->reads, 1);
  ASSERT_TRUE(gax_async::block_on(f.coordinator.refresh_credential_after_rejection("bearer-0")));
  EXPECT_EQ(f.reader->reads, 2) << "issued after the flight finished: a flight of its own";
  ASSERT_TRUE(gax_async::block_on(f.coordinator.resolve_credential(true)));
  EXPECT_EQ(f.reader->reads, 3) << "an explicit read never takes an earlier result";
}

TEST(SingleFlight, CompletionsOtherThanResolvedAreNoCredential) {
  FlightFixture f;
  f.reader->script = {CredentialReadCompletion::of(CredentialReadCompletion::Kind::SignedOut)};
  auto r = gax_async::block_on(f.coordinator.resolve_credential(false));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(f.coordinator.status()->phase, CredentialReadPhase::NoCredential);
}

TEST(SingleFlight, WhichFlightsAnswerWhichRequests) {
  using K = CredentialReadCompletion::Kind;
  const auto cached = CredentialReadMode::cached();
  const auto auth = CredentialReadMode::authoritative();
  const auto rej = CredentialReadMode::after_rejection(rejected_bearer_key("b"));
  const auto other = CredentialReadMode::after_rejection(rejected_bearer_key("c"));
  const CredentialReadResult ok = CredentialReadCompletion::resolved(kCred);
  const CredentialReadResult none = CredentialReadCompletion::of(K::SignInRequired);
  const CredentialReadResult err = std::unexpected(CredentialReadError{"x", CredentialReadErrorKind::Unreadable});
  struct Case {
    CredentialReadMode q, m;
    CredentialReadResult r;
    bool want;
  };
  const std::vector<Case> cases{
      {rej, rej, none, true},  {rej, other, ok, false},    {rej, cached, ok, false},   {cached, rej, err, true},
      {cached, rej, ok, true}, {cached, rej, none, false}, {cached, auth, none, true}, {auth, cached, ok, false},
      {auth, rej, ok, true},   {auth, rej, none, false},   {auth, auth, none, true},   {auth, cached, err, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(flight_result_satisfies(cases[i].q, cases[i].m, cases[i].r), cases[i].want) << "case " << i;
  }
}

// A forked child that starts threads cannot run under AddressSanitizer (see fork_child.hpp).
using gax_testing::kForkedChildrenCannotStartThreads;
using gax_testing::kForkedThreadsSkip;

TEST(SingleFlight, AForkedChildReadsForItselfWhereTheParentsReadWasRunningAtTheFork) {
  if (kForkedChildrenCannotStartThreads) GTEST_SKIP() << kForkedThreadsSkip;
  FlightFixture f;
  f.reader->gate = std::make_shared<gax_async::Event>();
  std::optional<std::expected<std::optional<ResolvedTindlowCredential>, CredentialReadError>> parents;
  auto plain = [](CredentialReadCoordinator& c,
                  std::optional<std::expected<std::optional<ResolvedTindlowCredential>, CredentialReadError>>& out)
      -> gax_async::Task<void> { out = co_await c.resolve_credential(false); };
  gax_async::spawn(plain(f.coordinator, parents));
  ASSERT_TRUE(gax_testing::eventually([&] { return f.coordinator.waiting() == 1; }));
  const int status = gax_testing::child_status([&] {
    // The child's own read is not held at the gate, which stays the parent's.
    new std::shared_ptr<gax_async::Event>(std::move(f.reader->gate));  // leaked: the parent's read waits on it
    auto r = gax_async::block_on(f.coordinator.resolve_credential(false));
    if (!r || !*r || **r != kCred) return 1;
    return f.coordinator.flights_started() == 2 ? 0 : 2;
  });
  EXPECT_EQ(status, 0) << "1: no credential, 2: no flight of its own, -1: it joined the parent's and hung";
  f.reader->gate->set();
  ASSERT_TRUE(gax_testing::eventually([&] { return parents.has_value(); }));
  ASSERT_TRUE(*parents && **parents);
  EXPECT_EQ(***parents, kCred);
  EXPECT_EQ(f.coordinator.flights_started(), 1u);
}

TEST(CredentialRead, ModesKeysAndStoreErrors) {
  EXPECT_EQ(CredentialReadMode::after_rejection(rejected_bearer_key("tok")),
            CredentialReadMode::after_rejection(rejected_bearer_key("tok")));
  EXPECT_FALSE(CredentialReadMode::after_rejection(rejected_bearer_key("tok")) ==
               CredentialReadMode::after_rejection(rejected_bearer_key("tol")));
  using E = gax_secrets::SecretError;
  EXPECT_EQ(credential_read_error_from_secret(E::not_found("gax", "K")),
            (CredentialReadError{"no entry for service=\"gax\" key=\"K\"", CredentialReadErrorKind::Unreadable}));
  EXPECT_EQ(credential_read_error_from_secret(E::access_denied("no")).kind, CredentialReadErrorKind::Denied);
  EXPECT_EQ(credential_read_error_from_secret(E::cancelled("no")).kind, CredentialReadErrorKind::Cancelled);
  EXPECT_EQ(credential_read_error_from_secret(E::helper_timeout("get")).kind, CredentialReadErrorKind::TimedOut);
  EXPECT_EQ(credential_read_error_from_secret(E::unavailable("x")).kind, CredentialReadErrorKind::Unreadable);
}

}  // namespace
}  // namespace gax_auth
