/*
 * Checks the key pool's choice of key, its counters and its saved form against variables held in a
 * map and a clock moved by hand, so rest periods pass without waiting. Pool tests register
 * variables, lease and report outcomes, then read the effect from the next lease or from the
 * statistics. The last two fork: one while the parent is inside a registration and so holds the
 * lock, the other while the lock is free. Both draw on one table of calls.
 */
#include "gax_secrets/key_pool.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "gax_json/value.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_secrets {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct PoolFixture {
  std::map<std::string, std::string> vars;
  // Counts every lookup, unset names included, so tests can show that a name was not resolved.
  int reads = 0;
  // Called when a variable named "PARK..." is resolved, inside the registration's section.
  std::function<void()> on_park;
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();
  // Members are initialised in the order declared, so the clock must stay above the pool that is
  // given it. The resolver captures this, so the fixture must not be copied or moved.
  KeyPool pool{[this](const std::string& n) -> std::optional<std::string> {
                 ++reads;
                 // These names resolve without an entry in vars, and give control to the test
                 // while the pool's lock is held.
                 if (n.starts_with("PARK")) {
                   if (on_park) on_park();
                   return "k-" + n;
                 }
                 auto it = vars.find(n);
                 if (it == vars.end()) return std::nullopt;
                 return it->second;
               },
               clock};
};

TEST(KeyPool, ExpandsCommaSeparatedValues) {
  EXPECT_EQ(expand_multi_key("K", " abc "), (Pairs{{"K", "abc"}}));
  EXPECT_EQ(expand_multi_key("K", "a,b"), (Pairs{{"K[0]", "a"}, {"K[1]", "b"}}));
  EXPECT_EQ(expand_multi_key("OPENAI_API_KEY", "a, ,c"),
            (Pairs{{"OPENAI_API_KEY[0]", "a"}, {"OPENAI_API_KEY[2]", "c"}}));
  EXPECT_EQ(expand_multi_key("K", "   "), (Pairs{{"K", ""}})) << "a blank value is one empty key";
  // Two blank pieces, both dropped, so a lone comma gives no key while a blank value gives one.
  EXPECT_EQ(expand_multi_key("K", ","), Pairs{});
}

TEST(KeyPool, RoundRobinOverFreshKeysThenLowestScore) {
  PoolFixture f;
  f.vars = {{"A", "ka"}, {"B", "kb"}, {"C", "kc"}};
  f.pool.register_endpoint("ep", {"A", "B", "C"});
  // Unreported leases: fresh keys score 0 and ties go to the lowest index.
  EXPECT_EQ(f.pool.lease("ep"), (KeyLease{"ka", "A"}));
  // The first lease went by round robin. A now counts as used, so from here scores decide: B and C
  // at 0 beat A at 1000.
  EXPECT_EQ(f.pool.lease("ep"), (KeyLease{"kb", "B"}));
  EXPECT_EQ(f.pool.lease("ep"), (KeyLease{"kc", "C"}));
  // All three have one lease in flight (score 1000 each): the lowest index wins.
  EXPECT_EQ(f.pool.lease("ep")->env_var, "A");
  // A was leased twice, so two reports clear its in-flight count and bring it to 2 times 150 = 300
  // tokens.
  f.pool.report_success("ep", "A", 10, 100, 50);
  f.pool.report_success("ep", "A", 10, 100, 50);
  f.pool.report_success("ep", "B", 10, 10, 5);
  f.pool.report_success("ep", "C", 10, 500, 500);
  // Scores now follow the tokens used: B (15) before A (300) before C (1000).
  EXPECT_EQ(f.pool.lease("ep")->env_var, "B");
  auto stats = f.pool.stats("ep");
  EXPECT_EQ(stats[0].total_requests, 2u);
  EXPECT_EQ(stats[0].successes, 2u);
  EXPECT_EQ(stats[0].in_flight, 0u);
  EXPECT_EQ(stats[0].total_input_tokens, 200u);
  EXPECT_EQ(stats[0].total_latency_ms, 20u);
  // The lease that chose B above has not been reported.
  EXPECT_EQ(stats[1].in_flight, 1u);
}

TEST(KeyPool, FreshKeysRotateWhenEveryLeaseIsReported) {
  PoolFixture f;
  f.vars = {{"K", "k1,k2"}};
  f.pool.register_endpoint("ep", {"K"});
  EXPECT_EQ(f.pool.lease("ep")->env_var, "K[0]");
  // K[0] is now used (score 1000) and K[1] fresh (score 0).
  EXPECT_EQ(f.pool.lease("ep")->env_var, "K[1]");
}

TEST(KeyPool, RateLimitedKeyRestsAMinute) {
  PoolFixture f;
  f.vars = {{"A", "ka"}, {"B", "kb"}};
  f.pool.register_endpoint("ep", {"A", "B"});
  auto a = f.pool.lease("ep");
  ASSERT_EQ(a->env_var, "A");
  f.pool.report_failure("ep", "A", true);
  f.clock->advance(std::chrono::seconds(59));
  for (int i = 0; i < 3; ++i) {
    auto l = f.pool.lease("ep");
    EXPECT_EQ(l->env_var, "B") << "A rests for 60 s";
    // Each round adds 2000 tokens to B, yet it is chosen every time: a resting key is no
    // candidate, whatever the scores.
    f.pool.report_success("ep", "B", 1, 1000, 1000);
  }
  // The rest ends once 60 seconds have passed, not a second later: 60 is no longer below the limit
  // of 60.
  f.clock->advance(std::chrono::seconds(1));
  // At 60 s A is a candidate again, and its score (no tokens) beats B's.
  EXPECT_EQ(f.pool.lease("ep")->env_var, "A");
}

TEST(KeyPool, AllKeysRestingLeasesTheOldestCooldown) {
  PoolFixture f;
  f.vars = {{"A", "ka"}, {"B", "kb"}};
  f.pool.register_endpoint("ep", {"A", "B"});
  f.pool.lease("ep");
  f.pool.lease("ep");
  f.pool.report_failure("ep", "B", true);
  f.clock->advance(std::chrono::seconds(5));
  f.pool.report_failure("ep", "A", true);
  // The limits are 5 and 0 seconds old, so both keys rest and the earlier stamp wins, although A
  // has the lower index.
  EXPECT_EQ(f.pool.lease("ep")->env_var, "B");
}

TEST(KeyPool, ReportsNeverDriveInFlightBelowZero) {
  PoolFixture f;
  f.vars = {{"A", "ka"}};
  f.pool.register_endpoint("ep", {"A"});
  f.pool.lease("ep");
  f.pool.report_failure("ep", "A", false);
  // One lease, two reports: the second finds nothing in flight but is still counted as a failure.
  f.pool.report_failure("ep", "A", false);
  auto st = f.pool.stats("ep").at(0);
  EXPECT_EQ(st.in_flight, 0u);
  EXPECT_EQ(st.failures, 2u);
  // Unknown endpoints and names are ignored.
  f.pool.report_failure("nope", "A", true);
  f.pool.report_success("ep", "nope", 1, 1, 1);
  EXPECT_EQ(f.pool.stats("ep").at(0).successes, 0u);
}

TEST(KeyPool, RegisteringAgainKeepsKeysAndStatistics) {
  PoolFixture f;
  f.vars = {{"A", "ka"}};
  f.pool.register_endpoint("ep", {"A"});
  f.pool.lease("ep");
  f.pool.report_success("ep", "A", 5, 1, 1);
  int reads = f.reads;
  // The new value must stay unseen: A is skipped before its variable is resolved, so the last
  // lease still gives the first key.
  f.vars["A"] = "changed";
  f.pool.register_endpoint("ep", {"A", "MISSING"});
  EXPECT_EQ(f.reads, reads + 1) << "a registered variable is not read again; the missing one is";
  auto st = f.pool.stats("ep");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].successes, 1u);
  EXPECT_EQ(f.pool.lease("ep")->key, "ka");
}

TEST(KeyPool, LeaseOrEnvRegistersTheMainVariableOnDemand) {
  PoolFixture f;
  EXPECT_EQ(f.pool.lease("ep"), std::nullopt);
  EXPECT_EQ(f.pool.lease_or_env("ep", "MAIN"), std::nullopt);
  f.vars["MAIN"] = "m1,m2";
  EXPECT_EQ(f.pool.lease_or_env("ep", "MAIN"), (KeyLease{"m1", "MAIN[0]"}));
}

TEST(KeyPool, SavesTheSnapshotWithoutInFlightCounts) {
  PoolFixture f;
  f.vars = {{"A", "ka"}};
  f.pool.register_endpoint("ep", {"A"});
  f.pool.lease("ep");
  f.pool.report_failure("ep", "A", true);
  gax_testing::TempDir tmp;
  auto path = tmp.path() / "models" / "key_pool_stats.json";
  ASSERT_TRUE(f.pool.save_stats(path));
  std::string text = gax_testing::read_file(path);
  // Compares the raw text, since parsing would accept any indentation.
  EXPECT_NE(text.find("\n  \"ep\": [\n    {\n      \"env_var\": \"A\",\n"), std::string::npos) << text;
  auto doc = gax_json::parse(text);
  ASSERT_TRUE(doc);
  const auto& o = doc->as_object().at("ep").as_array().at(0).as_object();
  // KeyStats has eleven fields; the in-flight count is the one left out.
  EXPECT_EQ(o.size(), 10u);
  EXPECT_FALSE(o.contains("in_flight"));
  EXPECT_EQ(o.at("rate_limits").as_uint64(), 1u);
  EXPECT_EQ(o.at("last_rate_limit_at").as_uint64(), 1704067200u) << "2024-01-01T00:00:00Z";
}

TEST(KeyPool, TrackedKeysAreCountedAndReportedButNeverLeased) {
  PoolFixture f;
  f.pool.track_request("or", "OPENROUTER_API_KEY:env");
  f.pool.track_request("or", "OPENROUTER_API_KEY:env");
  // Tracking made an entry in the statistics but none among the keys, and lease() gives nothing
  // without keys.
  EXPECT_EQ(f.pool.lease("or"), std::nullopt) << "no key of its own to hand out";
  f.pool.report_success("or", "OPENROUTER_API_KEY:env", 40, 12, 3);
  f.pool.report_failure("or", "OPENROUTER_API_KEY:env", true);
  auto stats = f.pool.stats("or");
  ASSERT_EQ(stats.size(), 1u);
  // In field order: 2 requests, 1 success, 0 other failures, 1 rate limit, 40 ms, 12 and 3 tokens,
  // 0 in flight after two reports, then both times at the clock's start.
  EXPECT_EQ(stats[0], (KeyStats{"OPENROUTER_API_KEY:env", 2, 1, 0, 1, 40, 12, 3, 0, 1704067200, 1704067200}));
  EXPECT_EQ(f.reads, 0) << "nothing is looked up for a tracked name";

  // Beside pooled keys: listed after them, and the pool's keys are leased as before.
  f.vars = {{"A", "ka"}};
  f.pool.register_endpoint("or", {"A"});
  f.pool.track_request("or", "OPENROUTER_API_KEY:pasted");
  EXPECT_EQ(f.pool.lease("or"), (KeyLease{"ka", "A"}));
  stats = f.pool.stats("or");
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].env_var, "A");
  EXPECT_EQ(stats[1].env_var, "OPENROUTER_API_KEY:env");
  EXPECT_EQ(stats[2].env_var, "OPENROUTER_API_KEY:pasted");
  EXPECT_NE(f.pool.stats_json().find("\"env_var\": \"OPENROUTER_API_KEY:pasted\""), std::string::npos);
}

// Every kind of call a forked child may make on a pool it inherited.
const std::vector<std::pair<const char*, std::function<void(KeyPool&)>>>& pool_calls() {
  // save_stats has no row: it takes the pool's lock only inside stats_json, which has one.
  static const std::vector<std::pair<const char*, std::function<void(KeyPool&)>>> calls = {
      {"register_endpoint", [](KeyPool& p) { p.register_endpoint("e", {"B"}); }},
      {"lease", [](KeyPool& p) { (void)p.lease("e"); }},
      {"lease_or_env", [](KeyPool& p) { (void)p.lease_or_env("other", "A"); }},
      {"report_success", [](KeyPool& p) { p.report_success("e", "A", 10, 1, 1); }},
      {"report_failure", [](KeyPool& p) { p.report_failure("e", "A", true); }},
      {"track_request", [](KeyPool& p) { p.track_request("e", "T"); }},
      {"stats", [](KeyPool& p) { (void)p.stats("e"); }},
      {"stats_json", [](KeyPool& p) { (void)p.stats_json(); }},
  };
  return calls;
}

TEST(KeyPoolFork, EveryCallOfAChildFailsAtOnceWhereAThreadOfTheParentHeldThePool) {
  PoolFixture f;
  f.vars = {{"A", "ka"}, {"B", "kb"}};
  f.pool.register_endpoint("e", {"A"});
  int round = 0;
  for (const auto& [name, call] : pool_calls()) {
    // Each round's registration parks in a variable not registered yet, holding the pool's lock.
    const std::string parked = "PARK" + std::to_string(round++);
    const int status = gax_testing::child_status_while_held(
        [&](const std::function<void()>& park) {
          // The resolver runs this inside register_endpoint, so the lock stays held for as long as
          // it blocks.
          f.on_park = park;
          // A name already registered would be skipped before the resolver ran, and nothing would
          // park.
          f.pool.register_endpoint("e", {parked});
        },
        [&] { return gax_testing::refused_across_fork([&] { call(f.pool); }); });
    EXPECT_EQ(status, 0) << name << " (3: it answered, 4: it failed otherwise, -1: it hung)";
  }
  // The parent's pool went on: every parked registration finished, and it leases and counts.
  f.on_park = nullptr;
  // A plus one parked key a round: 8 calls make 9. The calls have so far run only in children; run
  // here they would also add B and T.
  EXPECT_EQ(f.pool.stats("e").size(), 1 + pool_calls().size());
  EXPECT_TRUE(f.pool.lease("e"));
  for (const auto& [name, call] : pool_calls()) EXPECT_NO_THROW(call(f.pool)) << name;
}

TEST(KeyPoolFork, AChildUsesAPoolWhoseLockWasFreeAndLeavesTheParentsCountsAlone) {
  PoolFixture f;
  f.vars = {{"A", "ka"}, {"B", "kb"}};
  f.pool.register_endpoint("e", {"A"});
  const int status = gax_testing::child_status([&] {
    // Each failing step returns its own number, so the status tells which one broke.
    if (f.pool.lease("e") != KeyLease{"ka", "A"}) return 1;
    f.pool.report_success("e", "A", 10, 1, 1);
    f.pool.register_endpoint("e", {"B"});
    const auto stats = f.pool.stats("e");
    if (stats.size() != 2 || stats[0].successes != 1) return 2;
    for (const auto& [name, call] : pool_calls()) call(f.pool);
    return 0;
  });
  EXPECT_EQ(status, 0);
  // A forked child works on its own copy of memory, so its lease, report and registration must not
  // show here.
  const auto stats = f.pool.stats("e");
  ASSERT_EQ(stats.size(), 1u) << "the child's registration is its own";
  EXPECT_EQ(stats[0].total_requests, 0u);
}

}  // namespace
}  // namespace gax_secrets
