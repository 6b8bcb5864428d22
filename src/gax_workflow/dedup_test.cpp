#include "gax_workflow/dedup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "gax_testing/fault_file_env.hpp"
#include "gax_workflow/engine.hpp"
#include "gax_workflow/internal/checkpoint.hpp"
#include "gax_workflow/internal/run.hpp"
#include "gax_workflow/owner.hpp"

namespace gax_workflow {
namespace {

gax_json::Value js(std::string_view t) { return *gax_json::from_str<gax_json::Value>(t); }

struct TempDir {
  std::filesystem::path path = std::filesystem::temp_directory_path() / ("gax_dedup_" + new_run_id());
  ~TempDir() { std::filesystem::remove_all(path); }
};

gax_base::Timestamp at(const char* text) { return *gax_base::parse_rfc3339(text); }

// filter_unseen, then confirm: what a run that succeeded leaves.
std::expected<std::vector<gax_json::Value>, std::string> take_for_good(DedupStore& store,
                                                                       const std::vector<gax_json::Value>& items,
                                                                       std::optional<std::chrono::milliseconds> ttl,
                                                                       gax_base::Timestamp now) {
  SeenRecord rec;
  auto r = store.filter_unseen(items, {}, ttl, now, &rec);
  if (!r) return r;
  if (auto c = store.confirm(rec); !c) return std::unexpected(c.error());
  return r;
}

TEST(SeenSetStore, NamesMapToDistinctFiles) {
  const char* names[] = {"a/b", "a_b", "a b", "", "default", "_empty", "Inbox Poll/2", "ä", "..", "."};
  std::set<std::string> files;
  for (const char* n : names) {
    const auto s = sanitize(n);
    EXPECT_EQ(s.find('/'), std::string::npos) << n;
    EXPECT_NE(s, ".");
    EXPECT_NE(s, "..");
    EXPECT_TRUE(files.insert(s).second) << n << " shares " << s;
  }
  EXPECT_EQ(sanitize("Inbox-Poll2"), "Inbox-Poll2");
}

TEST(SeenSetStore, DigestsAreCanonical) {
  EXPECT_EQ(content_hash(js(R"({"b":1,"a":[1,2]})"), {}), content_hash(js(R"({"a":[1,2],"b":1})"), {}));
  EXPECT_NE(content_hash(js("1.0"), {}), content_hash(js("1"), {}));
  EXPECT_EQ(canonicalize(js(R"({"b":"x/é","a":null})")), R"({"a":null,"b":"x/é"})");
  // Projection on fields: other members do not count; non-objects share one digest.
  EXPECT_EQ(content_hash(js(R"({"id":1,"t":2})"), {"id"}), content_hash(js(R"({"id":1,"t":3})"), {"id"}));
  EXPECT_EQ(content_hash(js("5"), {"id"}), content_hash(js(R"("x")"), {"id"}));
}

TEST(SeenSetStore, FiltersAcrossCallsAndPrunesByAge) {
  TempDir d;
  auto store = DedupStore::open(d.path, "inbox");
  ASSERT_TRUE(store) << store.error();
  auto first =
      take_for_good(*store, {js(R"("A")"), js(R"("B")"), js(R"("A")")}, std::nullopt, at("2026-12-16T01:33:20.512Z"));
  ASSERT_TRUE(first);
  EXPECT_EQ(gax_json::to_string(*first), R"(["A","B"])");
  auto set = store->read();
  ASSERT_TRUE(set);
  ASSERT_EQ(set->hashes.size(), 2u);
  EXPECT_EQ(set->hashes.begin()->second, "2026-12-16T01:33:20.512+00:00");
  auto second = take_for_good(*store, {js(R"("B")"), js(R"("C")")}, std::nullopt, at("2026-12-16T02:00:00Z"));
  ASSERT_TRUE(second);
  EXPECT_EQ(gax_json::to_string(*second), R"(["C"])");
  // A one-hour window forgets A and B (seen at 01:33) by 03:00, keeps C (02:00).
  auto third = take_for_good(*store, {js(R"("A")"), js(R"("C")")}, std::chrono::hours(1), at("2026-12-16T03:00:00Z"));
  ASSERT_TRUE(third);
  EXPECT_EQ(gax_json::to_string(*third), R"(["A"])");
  // The file is owner-private and in the documented layout.
  struct stat st {};
  ASSERT_EQ(::stat(store->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(store->path());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text.rfind("{\n  \"hashes\": {\n    \"", 0), 0u);
}

TEST(SeenSetStore, UnrecordForgetsOnlyWhatTheRunAdded) {
  TempDir d;
  auto store = DedupStore::open(d.path, "s");
  ASSERT_TRUE(store);
  ASSERT_TRUE(take_for_good(*store, {js("1")}, std::nullopt, at("2026-01-01T00:00:00Z")));
  SeenRecord rec;
  auto r = store->filter_unseen({js("1"), js("2")}, {}, std::nullopt, at("2026-01-02T00:00:00Z"), &rec);
  ASSERT_TRUE(r);
  EXPECT_EQ(gax_json::to_string(*r), "[2]");
  // While the run that took it goes on, the item is not offered to another.
  auto meanwhile = store->filter_unseen({js("2")}, {}, std::nullopt, at("2026-01-02T00:00:01Z"));
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ(gax_json::to_string(*meanwhile), "[]");
  ASSERT_TRUE(store->unrecord(rec));
  auto again = store->filter_unseen({js("1"), js("2")}, {}, std::nullopt, at("2026-01-03T00:00:00Z"));
  ASSERT_TRUE(again);
  EXPECT_EQ(gax_json::to_string(*again), "[2]");
}

TEST(SeenSetStore, PendingItemsBecomeSeenOnlyWhenConfirmed) {
  TempDir d;
  auto store = DedupStore::open(d.path, "s");
  ASSERT_TRUE(store);
  SeenRecord rec;
  ASSERT_TRUE(store->filter_unseen({js("1"), js("2")}, {}, std::nullopt, at("2026-01-01T00:00:00Z"), &rec));
  auto set = store->read();
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->hashes.empty());
  ASSERT_EQ(set->pending.size(), 2u);
  EXPECT_EQ(set->pending.begin()->second.owner, detail::current_owner().text());
  ASSERT_TRUE(store->confirm(rec));
  set = store->read();
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->pending.empty());
  ASSERT_EQ(set->hashes.size(), 2u);
  EXPECT_EQ(set->hashes.begin()->second, "2026-01-01T00:00:00+00:00");
  // Confirmed items stay seen whatever becomes of the process.
  auto later = store->filter_unseen({js("1"), js("2")}, {}, std::nullopt, at("2026-01-02T00:00:00Z"));
  ASSERT_TRUE(later);
  EXPECT_EQ(gax_json::to_string(*later), "[]");
}

TEST(SeenSetStore, PendingItemsOfAProcessThatIsGoneAreUnseen) {
  TempDir d;
  auto store = DedupStore::open(d.path, "s");
  ASSERT_TRUE(store);
  SeenSet planted;
  const auto& me = detail::current_owner();
  planted.pending["x"] = PendingItem{"2026-01-01T00:00:00+00:00", "other-boot/1/1", "r1"};
  planted.pending[content_hash(js("1"), {})] = PendingItem{"2026-01-01T00:00:00+00:00", "other-boot/1/1", "r1"};
  planted.pending[content_hash(js("2"), {})] = PendingItem{"2026-01-01T00:00:00+00:00", me.text(), "r2"};
  ASSERT_TRUE(store->write(planted));
  auto r = store->filter_unseen({js("1"), js("2")}, {}, std::nullopt, at("2026-01-02T00:00:00Z"));
  ASSERT_TRUE(r);
  EXPECT_EQ(gax_json::to_string(*r), "[1]") << "2 is held by this live process";
  auto set = store->read();
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->pending.contains("x")) << "entries of a process that is gone are dropped";
}

TEST(SeenSetStore, LockWaitsEndOnStopAndTimeOut) {
  TempDir d;
  auto store = DedupStore::open(d.path, "s");
  ASSERT_TRUE(store);
  const int holder = ::open((store->path().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  gax_base::LockWait stopped;
  stopped.stop = [] { return true; };
  store->set_lock_wait(stopped);
  auto interrupted = store->filter_unseen({js("1")}, {}, std::nullopt, at("2026-01-01T00:00:00Z"));
  ASSERT_FALSE(interrupted);
  EXPECT_NE(interrupted.error().find("interrupted while waiting for the lock of the dedup store"), std::string::npos)
      << interrupted.error();
  gax_base::LockWait short_wait;
  short_wait.limit = std::chrono::milliseconds(30);
  store->set_lock_wait(short_wait);
  auto timed_out = store->filter_unseen({js("1")}, {}, std::nullopt, at("2026-01-01T00:00:00Z"));
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
  ::close(holder);
  store->set_lock_wait({});
  EXPECT_TRUE(store->filter_unseen({js("1")}, {}, std::nullopt, at("2026-01-01T00:00:00Z")));
}

TEST(SeenSetStore, AFailedWriteRecordsNothingAndKeepsTheFile) {
  TempDir d;
  auto env = gax_testing::FaultFileEnv::make();
  auto store = DedupStore::open(d.path, "s", env);
  ASSERT_TRUE(store);
  ASSERT_TRUE(take_for_good(*store, {js("1")}, std::nullopt, at("2026-01-01T00:00:00Z")));
  const auto before = store->read();
  ASSERT_TRUE(before);
  env->fail_writes(1);
  auto failed = store->filter_unseen({js("2")}, {}, std::nullopt, at("2026-01-02T00:00:00Z"));
  ASSERT_FALSE(failed);
  auto after = store->read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->hashes, before->hashes);
  env->fail_syncs(1);
  EXPECT_FALSE(store->filter_unseen({js("2")}, {}, std::nullopt, at("2026-01-02T00:00:00Z")));
  auto ok = store->filter_unseen({js("2")}, {}, std::nullopt, at("2026-01-03T00:00:00Z"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(gax_json::to_string(*ok), "[2]");
}

TEST(SeenSetStore, ACorruptFileIsAnErrorNotAnEmptySet) {
  TempDir d;
  auto store = DedupStore::open(d.path, "s");
  ASSERT_TRUE(store);
  {
    std::ofstream out(store->path());
    out << "{\"hashes\":";
  }
  ::chmod(store->path().c_str(), 0600);
  EXPECT_FALSE(store->filter_unseen({js("1")}, {}, std::nullopt, at("2026-01-01T00:00:00Z")));
}

TEST(CheckpointSealing, SealCheckAndClaimOnce) {
  TempDir d;
  CheckpointSeal seal(d.path);
  PausedWorkflow cp;
  cp.run_id = "0123456789abcdef0123456789abcdef";
  cp.paused_stage_id = "g";
  cp.wf_state["k"] = 1;
  ASSERT_TRUE(seal.seal(cp));
  // The sealed checkpoint survives a text round trip.
  auto back = gax_json::from_str<PausedWorkflow>(gax_json::to_string(cp));
  ASSERT_TRUE(back);
  EXPECT_TRUE(seal.check(*back));
  back->wf_state["k"] = 2;
  EXPECT_FALSE(seal.check(*back));
  EXPECT_FALSE(CheckpointSeal(d.path / "other").check(cp)) << "another key does not verify";
  auto first = seal.claim(cp);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->finish());
  auto second = seal.claim(cp);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("already resumed"), std::string::npos);
  EXPECT_FALSE(is_single_component("../x"));
  EXPECT_FALSE(is_single_component(".."));
  EXPECT_FALSE(is_single_component(""));
  EXPECT_TRUE(is_single_component("abc"));
  struct stat st {};
  ASSERT_EQ(::stat((d.path / "checkpoint.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace gax_workflow
