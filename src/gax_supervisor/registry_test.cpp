#include "gax_supervisor/registry.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>

#include "gax_home/home.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_supervisor {
namespace {
namespace fs = std::filesystem;

class RegistryTest : public ::testing::Test {
 protected:
  gax_testing::TempDir d_;
  std::shared_ptr<gax_testing::ManualClock> clock_ = at_second(1000);
  AgentRegistry reg_{d_.path(), clock_};
  static std::shared_ptr<gax_testing::ManualClock> at_second(std::int64_t s) {
    auto c = gax_testing::ManualClock::make();
    c->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(s)));
    return c;
  }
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
  clock_->set_system(std::chrono::system_clock::time_point(std::chrono::seconds(2000)));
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

mode_t registry_mode_bits(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A folder the caller names is the caller's: a write never re-modes it, refuses one others can
// write (anyone could swap the entries there), and only a folder it makes itself is set to 0700.
TEST(RegistryFolder, WritesNeverReModeTheFolderAndRefuseOneOthersCanWrite) {
  gax_testing::TempDir d;
  struct C {
    mode_t mode;
    bool accepted;
  };
  for (const C c : {C{0755, true}, C{0700, true}, C{0750, true}, C{01777, false}, C{0775, false}}) {
    const fs::path dir = d.mkdir("reg" + std::to_string(c.mode));
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    AgentRegistry reg(dir, gax_testing::ManualClock::make());
    AgentEntry e;
    e.name = "a";
    e.dashboard_url = "u";
    if (c.accepted) {
      ASSERT_TRUE(reg.register_entry(e)) << std::oct << c.mode;
      ASSERT_TRUE(reg.heartbeat("a")) << std::oct << c.mode;
      EXPECT_EQ(registry_mode_bits(dir / "a.json"), 0600u);
    } else {
      EXPECT_FALSE(reg.register_entry(e)) << std::oct << c.mode;
      EXPECT_FALSE(fs::exists(dir / "a.json"));
      // An entry someone put there: the heartbeat reads it but refuses to write into the folder.
      const std::string text = R"({"name":"a","dashboard_url":"u"})";
      d.write("reg" + std::to_string(c.mode) + "/a.json", text);
      EXPECT_FALSE(reg.heartbeat("a")) << std::oct << c.mode;
      EXPECT_EQ(gax_testing::read_file(dir / "a.json"), text);
    }
    EXPECT_EQ(registry_mode_bits(dir), c.mode) << std::oct << c.mode;
    // No temporary file is left behind, whatever the outcome.
    for (const auto& f : fs::directory_iterator(dir)) EXPECT_EQ(f.path().filename(), "a.json");
  }
}

// The user's registry is registry/ under the product home of the environment it is handed.
TEST(RegistryFolder, TheUsersRegistryLivesUnderTheGivenHome) {
  gax_testing::TempDir d;
  const gax_home::MapEnv env(std::map<std::string, std::string>{{"GAX_HOME", d.str("home")}});
  auto reg = AgentRegistry::user_default(env, gax_testing::ManualClock::make());
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->dir(), *gax_home::root(env) / "registry");
  auto none = AgentRegistry::user_default(gax_home::MapEnv{}, gax_testing::ManualClock::make());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), RegistryError::home_unresolved().message());
}

TEST(RegistryFolder, AReadMakesNothingAndAWriteMakesMissingFolders0700) {
  gax_testing::TempDir d;
  auto opened = AgentRegistry::open(d / "deep/registry", gax_testing::ManualClock::make());
  ASSERT_TRUE(opened);
  auto listed = opened->list();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(opened->heartbeat("a").value_or(true), false);
  EXPECT_FALSE(fs::exists(d / "deep"));
  AgentEntry e;
  e.name = "a";
  e.dashboard_url = "u";
  ASSERT_TRUE(opened->register_entry(e));
  EXPECT_EQ(registry_mode_bits(d / "deep"), 0700u);
  EXPECT_EQ(registry_mode_bits(d / "deep/registry"), 0700u);
  // A link in place of the folder is refused, not followed.
  const fs::path elsewhere = d.mkdir("elsewhere");
  ::chmod(elsewhere.c_str(), 0755);
  fs::create_directory_symlink(elsewhere, d / "linked");
  AgentRegistry linked(d / "linked", gax_testing::ManualClock::make());
  EXPECT_FALSE(linked.register_entry(e));
  EXPECT_FALSE(fs::exists(elsewhere / "a.json"));
  EXPECT_EQ(registry_mode_bits(elsewhere), 0755u);
}

TEST(AgentCadence, RendersNullTimezoneAndBareTrigger) {
  AgentCadence c{AgentCadenceTrigger::cron, "0 9 * * *", std::nullopt, "daily at 09:00"};
  EXPECT_EQ(to_json(c), R"({"trigger":"cron","schedule":"0 9 * * *","timezone":null,"phrase":"daily at 09:00"})");
}

}  // namespace
}  // namespace gax_supervisor
