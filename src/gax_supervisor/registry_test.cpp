#include "gax_supervisor/registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "gax_testing/temp_dir.hpp"

namespace gax_supervisor {
namespace {
namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  gax_testing::TempDir d_;
  std::atomic<std::uint64_t> now_{1000};
  AgentRegistry reg_{d_.path(), [this] { return now_.load(); }};
  AgentEntry entry(std::string name) {
    AgentEntry e;
    e.name = std::move(name);
    e.dashboard_url = "http://127.0.0.1:1";
    return e;
  }
};

TEST_F(RegistryTest, RegisterStampsTimesAndWritesAllNineKeys) {
  ASSERT_TRUE(reg_.register_entry(entry("a")));
  EXPECT_EQ(gax_testing::read_file(d_ / "a.json"),
            "{\n  \"name\": \"a\",\n  \"dashboard_url\": \"http://127.0.0.1:1\",\n  \"status\": \"idle\",\n"
            "  \"display_name\": null,\n  \"capability\": null,\n  \"port\": null,\n  \"pid\": null,\n"
            "  \"registered_at\": 1000,\n  \"last_heartbeat_at\": 1000\n}");
  auto e = entry("b");
  e.registered_at = 100;
  ASSERT_TRUE(reg_.register_entry(e));
  EXPECT_EQ(reg_.list()->back().last_heartbeat_at, 100u);
}

TEST_F(RegistryTest, NamesAreChecked) {
  for (std::string_view ok : {"a", "agent-1.b_c"}) EXPECT_TRUE(reg_.entry_path(ok));
  for (std::string_view bad : {"", ".", "..", "a/b", "a b", "é"}) {
    auto r = reg_.register_entry(entry(std::string(bad)));
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid agent name (must be non-empty, alphanumeric + `-_.`): \""));
  }
}

TEST_F(RegistryTest, ListSkipsWhatIsNotAnEntryAndSortsByInnerName) {
  ASSERT_TRUE(reg_.register_entry(entry("b")));
  ASSERT_TRUE(reg_.register_entry(entry("a")));
  ASSERT_TRUE(reg_.register_entry(entry("B")));
  d_.write("notes.txt", "x");
  d_.write(".a.json.tmp", "{}");
  d_.write("c.json", R"({"name":"c"})");  // no dashboard_url: malformed
  d_.write("x.json", R"({"name":"y","dashboard_url":"u"})");
  auto list = reg_.list();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "y"}));
  EXPECT_EQ((*list)[1].status, RegistryStatus::idle);
}

TEST_F(RegistryTest, HeartbeatRefreshesOnlyWhatExists) {
  EXPECT_EQ(*reg_.heartbeat("ghost"), false);
  EXPECT_FALSE(fs::exists(d_ / "ghost.json"));
  ASSERT_TRUE(reg_.register_entry(entry("a")));
  now_ = 2000;
  EXPECT_EQ(*reg_.heartbeat("a"), true);
  EXPECT_EQ(reg_.list()->front().last_heartbeat_at, 2000u);
  EXPECT_EQ(reg_.list()->front().registered_at, 1000u);
  d_.write("broken.json", "{");
  auto r = reg_.heartbeat("broken");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("registry JSON error: "));
  EXPECT_EQ(gax_testing::read_file(d_ / "broken.json"), "{");
  EXPECT_TRUE(reg_.unregister("ghost"));
  EXPECT_TRUE(reg_.unregister("a"));
  EXPECT_FALSE(fs::exists(d_ / "a.json"));
}

TEST_F(RegistryTest, ReapRemovesOnlyEntriesOlderThanTheCutOff) {
  auto fresh = entry("fresh");
  fresh.registered_at = 940;  // exactly 60 s old
  auto stale = entry("stale");
  stale.registered_at = 939;  // 61 s old
  ASSERT_TRUE(reg_.register_entry(fresh));
  ASSERT_TRUE(reg_.register_entry(stale));
  d_.write("x.json", R"({"name":"y","dashboard_url":"u","last_heartbeat_at":1})");
  EXPECT_EQ(*reg_.reap_stale(60), std::vector<std::string>{"stale"});
  EXPECT_TRUE(fs::exists(d_ / "x.json"));  // its inner name points elsewhere
  EXPECT_TRUE(reg_.reap_stale(5000)->empty());
}

TEST(AgentCadence, RendersNullTimezoneAndBareTrigger) {
  AgentCadence c{AgentCadenceTrigger::cron, "0 9 * * *", std::nullopt, "daily at 09:00"};
  EXPECT_EQ(to_json(c), R"({"trigger":"cron","schedule":"0 9 * * *","timezone":null,"phrase":"daily at 09:00"})");
}

}  // namespace
}  // namespace gax_supervisor
