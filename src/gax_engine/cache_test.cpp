#include "gax_engine/cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gax_engine/tools/internal/read_ledger.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_engine::cache {
namespace {

using namespace std::chrono_literals;
using gax_json::Value;

Value params(std::initializer_list<std::pair<std::string_view, Value>> kv) {
  gax_json::Object o;
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

std::uint64_t constant_hash(std::string_view) { return 0x2a; }

TEST(CacheKey, IsToolColonHexHashOfCompactSortedJsonWithTerminator) {
  const auto p = params({{"path", "notes"}, {"content", "x"}});
  const std::string text = R"({"content":"x","path":"notes"})";
  const std::uint64_t h = tools::ReadLedger::hash(text);
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(h));
  EXPECT_EQ(cache_key("fs.write", p), std::string("fs.write:") + hex);
  EXPECT_EQ(parameters_hash(text), h);
}

TEST(CacheKey, HashIsSipHash13WithZeroKeyOverTextAndTerminator) {
  // Reference values from an independent SipHash-1-3 (zero key) over the text followed by 0xFF.
  EXPECT_EQ(parameters_hash(""), 0x30406ea523c53defULL);
  EXPECT_EQ(parameters_hash("{}"), 0x5477a4babbc26733ULL);
  EXPECT_EQ(parameters_hash(R"({"content":"x","path":"notes"})"), 0x8231d4bf1844734cULL);
  EXPECT_EQ(parameters_hash(std::string(100, 'a')), 0x5c4d00aef4d91df1ULL);
  EXPECT_EQ(cache_key("t", gax_json::Value(gax_json::Object{})), "t:5477a4babbc26733");
}

TEST(CacheKey, MemberOrderDoesNotMatterButValuesAndToolsDo) {
  gax_json::Object a;
  a["b"] = 1;
  a["a"] = gax_json::Object{{"y", 2}, {"x", 1}};
  gax_json::Object b;
  b["a"] = gax_json::Object{{"x", 1}, {"y", 2}};
  b["b"] = 1;
  EXPECT_EQ(cache_key("t", a), cache_key("t", b));
  gax_json::Object c = b;
  c["b"] = 2;
  EXPECT_NE(cache_key("t", a), cache_key("t", c));
  EXPECT_NE(cache_key("t", a), cache_key("u", a));
}

TEST(ResultCache, ToolWithoutLifetimeIsNeverCached) {
  ResultCache cache(gax_testing::ManualClock::make());
  cache.store("t", params({{"q", 1}}), Value("out"));
  EXPECT_FALSE(cache.lookup("t", params({{"q", 1}})));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.lifetime("t"));
}

TEST(ResultCache, StoredOutputAnswersTheSameCallOnly) {
  ResultCache cache(gax_testing::ManualClock::make());
  cache.set_lifetime("t", 60);
  cache.set_lifetime("u", 60);
  cache.store("t", params({{"q", 1}}), Value("out"));
  auto hit = cache.lookup("t", params({{"q", 1}}));
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, Value("out"));
  EXPECT_FALSE(cache.lookup("t", params({{"q", 2}})));
  EXPECT_FALSE(cache.lookup("u", params({{"q", 1}})));    // another tool, same parameters
  EXPECT_FALSE(cache.lookup("t", params({{"q", 1.0}})));  // 1 and 1.0 are different values
}

TEST(ResultCache, LaterStoreReplacesEntry) {
  ResultCache cache(gax_testing::ManualClock::make());
  cache.set_lifetime("t", 60);
  cache.store("t", params({{"q", 1}}), Value(1));
  cache.store("t", params({{"q", 1}}), Value(2));
  EXPECT_EQ(*cache.lookup("t", params({{"q", 1}})), Value(2));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(ResultCache, HashCollisionIsAMissNotAnotherCallsOutput) {
  ResultCache cache(gax_testing::ManualClock::make(), CacheOptions{.capacity = 16, .hash = &constant_hash});
  cache.set_lifetime("t", 60);
  cache.store("t", params({{"q", 1}}), Value("for q=1"));
  // Same key, other parameters: not answered with the stored output.
  EXPECT_FALSE(cache.lookup("t", params({{"q", 2}})));
  EXPECT_EQ(*cache.lookup("t", params({{"q", 1}})), Value("for q=1"));
  // A store for the colliding call replaces the slot; the first call then misses.
  cache.store("t", params({{"q", 2}}), Value("for q=2"));
  EXPECT_EQ(*cache.lookup("t", params({{"q", 2}})), Value("for q=2"));
  EXPECT_FALSE(cache.lookup("t", params({{"q", 1}})));
}

struct LifetimeCase {
  const char* name;
  std::uint64_t ttl_secs;
  std::chrono::nanoseconds after;
  bool served;
};

TEST(ResultCache, EntriesExpireStrictlyAfterTheirLifetime) {
  const LifetimeCase cases[] = {
      {"half a second into one", 1, 500ms, true},
      {"exactly one second", 1, 1s, true},
      {"one and a half seconds", 1, 1500ms, false},
      {"zero lifetime, no time passed", 0, 0ns, true},
      {"zero lifetime, one nanosecond", 0, 1ns, false},
      {"huge lifetime never ends", ~0ULL, std::chrono::hours(24 * 365 * 100), true},
  };
  for (const auto& c : cases) {
    auto clk = gax_testing::ManualClock::make();
    ResultCache cache(clk, CacheOptions{.capacity = 8});
    cache.set_lifetime("t", c.ttl_secs);
    cache.store("t", params({{"q", 1}}), Value("v"));
    clk->advance(c.after);
    EXPECT_EQ(cache.lookup("t", params({{"q", 1}})).has_value(), c.served) << c.name;
    // An expired entry is removed by the lookup.
    EXPECT_EQ(cache.size(), c.served ? 1u : 0u) << c.name;
  }
}

TEST(ResultCache, NewLifetimeAppliesToLaterEntriesOnly) {
  auto clk = gax_testing::ManualClock::make();
  ResultCache cache(clk, CacheOptions{.capacity = 8});
  cache.set_lifetime("t", 10);
  cache.store("t", params({{"q", "old"}}), Value(1));
  cache.set_lifetime("t", 100);
  cache.store("t", params({{"q", "new"}}), Value(2));
  clk->advance(50s);
  EXPECT_FALSE(cache.lookup("t", params({{"q", "old"}})));
  EXPECT_TRUE(cache.lookup("t", params({{"q", "new"}})));
  EXPECT_EQ(cache.lifetime("t"), 100u);
}

TEST(ResultCache, BoundedByEvictingTheOldestStore) {
  ResultCache cache(gax_testing::ManualClock::make(), CacheOptions{.capacity = 3});
  EXPECT_EQ(cache.capacity(), 3u);
  cache.set_lifetime("t", 60);
  for (int i = 0; i < 3; ++i) cache.store("t", params({{"q", i}}), Value(i));
  // Refreshing entry 0 makes it the newest, so entry 1 is the oldest now.
  cache.store("t", params({{"q", 0}}), Value(10));
  cache.store("t", params({{"q", 3}}), Value(3));
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.lookup("t", params({{"q", 1}})));
  EXPECT_EQ(*cache.lookup("t", params({{"q", 0}})), Value(10));
  EXPECT_TRUE(cache.lookup("t", params({{"q", 2}})));
  EXPECT_TRUE(cache.lookup("t", params({{"q", 3}})));
  for (int i = 4; i < 100; ++i) cache.store("t", params({{"q", i}}), Value(i));
  EXPECT_EQ(cache.size(), 3u);
}

TEST(ResultCache, TaskFormsAgreeWithTheDirectOnes) {
  auto cache = ResultCache::create(gax_testing::ManualClock::make());
  gax_async::block_on(cache->enable_caching("t", 60));
  EXPECT_EQ(cache->lifetime("t"), 60u);
  gax_async::block_on(cache->put("t", params({{"q", 1}}), Value("v")));
  EXPECT_EQ(gax_async::block_on(cache->get("t", params({{"q", 1}}))), Value("v"));
  EXPECT_EQ(cache->lookup("t", params({{"q", 1}})), Value("v"));
  EXPECT_FALSE(gax_async::block_on(cache->get("t", params({{"q", 2}}))));
}

TEST(ResultCache, CapacityZeroStillHoldsOneEntry) {
  ResultCache cache(gax_testing::ManualClock::make(), CacheOptions{.capacity = 0});
  cache.set_lifetime("t", 60);
  cache.store("t", params({{"q", 1}}), Value(1));
  EXPECT_TRUE(cache.lookup("t", params({{"q", 1}})));
}

}  // namespace
}  // namespace gax_engine::cache
