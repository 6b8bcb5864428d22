#include "gax_eventlog/event.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "gax_json/value.hpp"

namespace gax_eventlog {
namespace {

using namespace std::chrono;

gax_base::Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

TEST(EventKinds, AllFiftyThreeNamesRoundTripInDeclarationOrder) {
  EXPECT_EQ(event_kind_name(EventKind::run_started), "run_started");
  EXPECT_EQ(event_kind_name(EventKind::admission_gate_decision), "admission_gate_decision");
  EXPECT_EQ(static_cast<int>(EventKind::run_completed), 52);
  EXPECT_EQ(static_cast<int>(EventKind::inference_metered), 46);
  for (std::size_t i = 0; i < kEventKindCount; ++i) {
    auto k = static_cast<EventKind>(i);
    auto back = event_kind_from_name(event_kind_name(k));
    ASSERT_TRUE(back.has_value()) << i;
    EXPECT_EQ(*back, k);
    EXPECT_EQ(gax_json::to_string(k), "\"" + std::string(event_kind_name(k)) + "\"");
  }
  EXPECT_FALSE(event_kind_from_name("Run_started").has_value());
}

// The details behave as a map sorted by key bytes, whatever order entries arrive in.
TEST(EventDataMap, KeepsEntriesSortedByKeyBytesWithMapSemantics) {
  EventData d;
  d["b"] = 1;
  d.emplace("a", gax_json::Value("x"));
  d.insert_or_assign("B", gax_json::Value(true));
  d["\xc3\xa9"] = 2;  // a byte above 0x7f sorts after every ASCII key
  d.emplace("", gax_json::Value(nullptr));
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"", "B", "a", "b", "\xc3\xa9"}));

  EXPECT_FALSE(d.emplace("a", gax_json::Value("second")).second);  // emplace keeps the first value
  EXPECT_EQ(d.at("a"), gax_json::Value("x"));
  EXPECT_FALSE(d.insert_or_assign("a", gax_json::Value("third")).second);  // insert_or_assign replaces it
  EXPECT_EQ(d.at("a"), gax_json::Value("third"));
  EXPECT_TRUE(d["new"].is_null());  // [] adds a null entry
  EXPECT_EQ(d.size(), 6u);
  EXPECT_TRUE(d.contains("B"));
  EXPECT_FALSE(d.contains("c"));
  EXPECT_EQ(d.find("c"), d.end());
  EXPECT_THROW((void)d.at("c"), std::out_of_range);
  EXPECT_EQ(d.erase("B"), 1u);
  EXPECT_EQ(d.erase("B"), 0u);
  EXPECT_EQ(d.size(), 5u);

  EventData same{{"", nullptr}, {"a", "third"}, {"b", 1}, {"new", nullptr}, {"\xc3\xa9", 2}};
  EXPECT_EQ(d, same);
  const std::map<std::string, gax_json::Value> as_map = d;
  EXPECT_EQ(as_map.size(), d.size());
  EXPECT_EQ(EventData(as_map), d);
  EventData first_wins{{"k", 1}, {"k", 2}};
  EXPECT_EQ(first_wins.size(), 1u);
  EXPECT_EQ(first_wins.at("k"), gax_json::Value(1));
}

TEST(EventDataMap, FindsEveryKeyFewOrManyAndWhateverTheInsertOrder) {
  // Small maps are scanned and larger ones searched; keys arrive in order, reversed or shuffled,
  // and near misses (same length, a prefix, one byte longer) are not found.
  for (const std::size_t n : {1u, 3u, 8u, 9u, 40u}) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back("key" + std::to_string(100 + i));
    for (const int order : {0, 1, 2}) {
      std::vector<std::string> given = keys;
      if (order == 1) std::reverse(given.begin(), given.end());
      if (order == 2) {
        for (std::size_t i = 0; i < given.size(); ++i) std::swap(given[i], given[(i * 7 + 3) % given.size()]);
      }
      EventData d;
      for (const std::string& k : given) d[k] = static_cast<std::int64_t>(std::stoi(k.substr(3)));
      std::vector<std::string> held;
      for (const auto& [k, v] : d) held.push_back(k);
      EXPECT_EQ(held, keys) << n << " order " << order;
      for (const std::string& k : keys) {
        auto it = d.find(k);
        ASSERT_NE(it, d.end()) << k;
        EXPECT_EQ(it->second, gax_json::Value(static_cast<std::int64_t>(std::stoi(k.substr(3)))));
      }
      for (const std::string miss : {"key099", "key", "key1000", "key10", "kez100", ""}) {
        EXPECT_EQ(d.find(miss), d.end()) << n << " " << miss;
      }
      d.find(keys.back())->second = "changed";  // the mutable find names the same entry
      EXPECT_EQ(d.at(keys.back()), gax_json::Value("changed"));
    }
  }
}

TEST(EventDataMap, ReadsAndWritesAsASortedJsonObject) {
  // A repeated key keeps its last value on reading, as the map it replaces did.
  auto e = gax_json::from_str<Event>(
      R"({"kind":"run_started","data":{"z":1,"a":{"y":2,"x":1},"m":"first","m":"last"},"timestamp":"2025-03-01T09:30:00Z"})");
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->data.size(), 3u);
  EXPECT_EQ(e->data.at("m"), gax_json::Value("last"));
  EXPECT_EQ(gax_json::to_string(*e),
            R"({"kind":"run_started","data":{"a":{"x":1,"y":2},"m":"last","z":1},"timestamp":"2025-03-01T09:30:00Z"})");
  auto bad = gax_json::from_str<Event>(R"({"kind":"run_started","data":[1],"timestamp":"2025-03-01T09:30:00Z"})");
  EXPECT_FALSE(bad.has_value());
}

TEST(EventJson, PlainEventWritesOnlyKindDataTimestampInOrder) {
  Event e;
  e.kind = EventKind::proposal_received;
  e.timestamp = at(2025, 3, 1, 9, 30, 0);
  EXPECT_EQ(gax_json::to_string(e), R"({"kind":"proposal_received","data":{},"timestamp":"2025-03-01T09:30:00Z"})");
}

TEST(EventJson, FullEventWritesEveryKeyInFieldOrder) {
  Event e;
  e.kind = EventKind::action_failed;
  e.run_id = "r";
  e.client_id = "c";
  e.policy_session_id = "p";
  e.action_id = "a";
  e.proposal_id = "pr";
  e.data["error"] = "boom";
  e.timestamp = at(2025, 3, 1, 9, 30, 0, 250000000);
  e.prev_hash = "";
  e.hash = std::string(64, 'f');
  EXPECT_EQ(gax_json::to_string(e),
            R"({"kind":"action_failed","run_id":"r","client_id":"c","policy_session_id":"p","action_id":"a",)"
            R"("proposal_id":"pr","data":{"error":"boom"},"timestamp":"2025-03-01T09:30:00.250Z","prev_hash":"",)"
            R"("hash":")" +
                std::string(64, 'f') + R"("})");
  auto back = gax_json::from_str<Event>(gax_json::to_string(e));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->prev_hash, std::optional<std::string>(""));
  EXPECT_EQ(back->timestamp, e.timestamp);
  EXPECT_EQ(gax_json::to_string(*back), gax_json::to_string(e));
}

TEST(EventJson, TimestampFractionsUseFewestExactDigits) {
  struct Case {
    long long ns;
    const char* text;
  };
  for (const Case& c : {Case{0, "2025-03-01T09:30:00Z"}, Case{500000000, "2025-03-01T09:30:00.500Z"},
                        Case{250125000, "2025-03-01T09:30:00.250125Z"}, Case{1, "2025-03-01T09:30:00.000000001Z"}}) {
    Event e;
    e.timestamp = at(2025, 3, 1, 9, 30, 0, c.ns);
    std::string json = gax_json::to_string(e);
    EXPECT_NE(json.find(c.text), std::string::npos) << json;
  }
}

TEST(EventJson, ReadingDefaultsAndErrors) {
  // Only kind: empty details, current time.
  auto before = gax_base::now_utc();
  auto only_kind = gax_json::from_str<Event>(R"({"kind":"run_started"})");
  ASSERT_TRUE(only_kind.has_value());
  EXPECT_TRUE(only_kind->data.empty());
  EXPECT_GE(only_kind->timestamp, before);
  EXPECT_FALSE(only_kind->hash.has_value());

  // Null optional and unknown keys.
  auto nulls = gax_json::from_str<Event>(R"({"kind":"run_started","run_id":null,"extra":[1,2]})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->run_id.has_value());

  // Offsets are converted to UTC and written back with Z.
  auto offset = gax_json::from_str<Event>(R"({"kind":"run_started","timestamp":"2025-03-01T11:30:00+02:00"})");
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(offset->timestamp, at(2025, 3, 1, 9, 30, 0));

  struct Bad {
    const char* json;
    const char* error_prefix;
  };
  for (const Bad& b :
       {Bad{R"({"data":{}})", "missing field `kind`"},
        Bad{R"({"kind":"nope"})", "unknown variant `nope`, expected one of `run_started`"},
        Bad{R"({"kind":"run_started","kind":"run_started"})", "duplicate field `kind`"},
        Bad{R"({"kind":"run_started","data":null})", "invalid type: null, expected a map"},
        Bad{R"({"kind":"run_started","action_id":5})", "invalid type: integer `5`, expected a string"}}) {
    auto r = gax_json::from_str<Event>(b.json);
    ASSERT_FALSE(r.has_value()) << b.json;
    EXPECT_TRUE(r.error().message().starts_with(b.error_prefix)) << r.error().message();
  }
}

TEST(EventUsageAccessors, NumbersOfAnyFormButTokensOnlyAsNonNegativeIntegers) {
  Event e;
  e.data["duration_ms"] = 12;
  EXPECT_EQ(e.duration_ms(), 12.0);
  e.data["duration_ms"] = "12";
  EXPECT_FALSE(e.duration_ms().has_value());
  e.data["cost_usd"] = -2;
  EXPECT_EQ(e.cost_usd(), -2.0);
  e.data["cost_usd"] = 0.25;
  EXPECT_EQ(e.cost_usd(), 0.25);

  e.data["tokens_in"] = 3.0;
  e.data["tokens_out"] = -1;
  EventUsage u = e.metrics();
  EXPECT_FALSE(u.tokens_in.has_value());
  EXPECT_FALSE(u.tokens_out.has_value());
  EXPECT_EQ(u.cost_usd, 0.25);

  e.data["tokens_in"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(e.metrics().tokens_in, std::numeric_limits<std::uint64_t>::max());
}

TEST(EventLines, BlankLinesSkippedBadLinesCounted) {
  std::string text = "\n{\"kind\":\"run_started\"}\r\n   \nnot json\n\u3000\n{\"kind\":\"bogus\"}";
  EventLines r = read_event_lines(text);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(r.events[0].kind, EventKind::run_started);
  EXPECT_EQ(r.parse_errors, 2u);
}

TEST(EventLines, TrailingTextAfterTheObjectIsAParseError) {
  EventLines r = read_event_lines("{\"kind\":\"run_started\"} x\n");
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.parse_errors, 1u);
}

}  // namespace
}  // namespace gax_eventlog
