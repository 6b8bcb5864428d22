// The state journal and the restore operations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gax_base/id.hpp"
#include "gax_state/state_store.hpp"
#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_state {
namespace {

namespace fs = std::filesystem;
using gax_json::Value;

using gax_testing::TempDir;

using gax_testing::read_file;

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string l;
  while (std::getline(ss, l)) out.push_back(l);
  return out;
}

// The fault-injecting file system, plus a rename that happens but reports the directory sync
// that follows it as failed.
class FaultyFs : public gax_testing::FaultFileEnv {
 public:
  bool late_replace_failure = false;
  gax_base::OsResult<> rename_private_file(const fs::path& t, const fs::path& d) override {
    if (late_replace_failure) {
      late_replace_failure = false;
      std::error_code ec;
      fs::rename(t, d, ec);
      return std::unexpected(gax_base::OsError::from_errno(EIO));
    }
    return FaultFileEnv::rename_private_file(t, d);
  }
};

std::shared_ptr<StateStore> open(const fs::path& p, std::shared_ptr<gax_base::FileEnv> f = nullptr) {
  auto s =
      StateStore::open_with_journal(p, f ? std::move(f) : gax_base::FileEnv::real(), gax_testing::ManualClock::make());
  EXPECT_TRUE(s.has_value()) << s.error().message;
  return *s;
}

TEST(StateJournal, LinesForSetsAndBatches) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  auto s = open(p);
  s->set("a", Value(1), "act").value();
  s->set_batch({{"b", Value(2)}}, "one").value();
  s->set_batch({{"c", Value(3)}, {"c", Value(4)}}, "two").value();
  s->set_batch({}, "none").value();
  auto lines = lines_of(read_file(p));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(R"({"key":"a","old_value":null,"new_value":1,"action_id":"act",)"));
  EXPECT_TRUE(lines[1].starts_with(R"({"key":"b",)"));
  EXPECT_TRUE(lines[2].starts_with(R"({"batch":[{"key":"c","old_value":null,"new_value":3,)"));
  EXPECT_NE(lines[2].find(R"({"key":"c","old_value":3,"new_value":4,)"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(StateJournal, ReopeningReplaysValuesAndVersions) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  {
    auto s = open(p);
    s->set("a", Value(1), "x").value();
    s->set("a", Value(2), "x").value();
    s->set_batch({{"b", Value("q")}, {"c", Value(nullptr)}}, "y").value();
  }
  { std::ofstream(p, std::ios::app | std::ios::binary) << R"({"key":"torn","old_va)"; }
  auto s = open(p);
  EXPECT_EQ(gax_json::write(*s->get("a")), "2");
  EXPECT_EQ(s->version("a"), 2u);
  EXPECT_EQ(s->get("b")->as_string(), "q");
  EXPECT_TRUE(s->get("c")->is_null());
  EXPECT_FALSE(s->exists("torn"));
  s->set("d", Value(1), "z").value();
  auto lines = lines_of(read_file(p));
  ASSERT_EQ(lines.size(), 4u);  // the torn line was cut off, the new line stands on its own
  EXPECT_TRUE(lines[3].starts_with(R"({"key":"d",)"));
}

TEST(StateJournal, AValueThatIsNotUtf8KeepsTheJournalOpenable) {
  // A text value holding bytes that are not UTF-8 once left a line the reader refuses, and with it
  // the whole store could not be opened again.
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  {
    auto s = open(p);
    s->set("before", Value(1), "x").value();
    s->set("odd",
           Value("a\xFF\xC3"
                 "b"),
           "x")
        .value();
    s->set("after", Value(2), "x").value();
  }
  auto s = open(p);
  EXPECT_EQ(gax_json::write(*s->get("before")), "1");
  EXPECT_EQ(std::string(s->get("odd")->as_string()),
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(gax_json::write(*s->get("after")), "2");
}

TEST(StateJournal, ReopeningRefusesDamageInsideTheFile) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  { std::ofstream(p, std::ios::binary) << "garbage\n"; }
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  auto s = StateStore::open_with_journal(p, gax_base::FileEnv::real(), gax_testing::ManualClock::make());
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message.starts_with("state journal line 1 does not read")) << s.error().message;
}

TEST(StateJournal, SymlinkedJournalIsRefused) {
  TempDir dir;
  fs::path target = dir.path() / "elsewhere.jsonl";
  { std::ofstream(target) << ""; }
  fs::create_symlink(target, dir.path() / "state.jsonl");
  EXPECT_FALSE(StateStore::open_with_journal(dir.path() / "state.jsonl", gax_base::FileEnv::real(),
                                             gax_testing::ManualClock::make())
                   .has_value());
}

// The store never falls back to the real clock or file system on its own: a caller that hands
// neither gets an error, and no journal file appears.
TEST(StateJournal, OpeningWithoutAFileEnvironmentOrClockIsRefused) {
  TempDir dir;
  const fs::path p = dir.path() / "state.jsonl";
  for (const bool with_files : {false, true}) {
    auto s = StateStore::open_with_journal(p, with_files ? gax_base::FileEnv::real() : nullptr,
                                           with_files ? nullptr : gax_testing::ManualClock::make());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, "a journaled state store needs a file environment and a clock");
  }
  EXPECT_FALSE(fs::exists(p));
}

// The transitions of a journaled store carry the clock's time, not the machine's.
TEST(StateJournal, TransitionsAreStampedByTheClockHandedIn) {
  TempDir dir;
  auto clock = gax_testing::ManualClock::make();
  clock->set_system(std::chrono::sys_days{std::chrono::year{2001} / 2 / 3} + std::chrono::hours{4});
  auto s = StateStore::open_with_journal(dir.path() / "state.jsonl", gax_base::FileEnv::real(), clock);
  ASSERT_TRUE(s.has_value()) << s.error().message;
  const auto t = (*s)->set("a", Value(1), "act").value();
  EXPECT_EQ(t.timestamp, clock->utc_now());
}

// A set whose line meets a full disk part-way: the fragment is cut back, later sets follow on
// lines of their own once space returns, and the store reopens with every line that was written.
TEST(StateJournal, FullDiskMidLineLeavesNoFragmentAndTheStoreReopens) {
  struct Case {
    std::string name;
    std::size_t max_write;  // 0: one write call per line
  };
  for (const Case& c : {Case{"one write", 0}, Case{"short writes", 7}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path p = dir.path() / "state.jsonl";
    auto env = gax_testing::FaultFileEnv::make();
    env->set_max_write(c.max_write);
    auto s = open(p, env);
    s->set("a", Value(1), "x").value();
    const std::string before = read_file(p);
    env->set_free_space(20);                                                  // the next line is longer than 20 bytes
    ASSERT_TRUE(s->set("b", Value(std::string(300, 'b')), "y").has_value());  // memory holds; the line is lost
    EXPECT_EQ(read_file(p), before);
    env->set_free_space(std::nullopt);
    s->set("c", Value(3), "z").value();
    s.reset();

    auto reopened = StateStore::open_with_journal(p, gax_base::FileEnv::real(), gax_testing::ManualClock::make());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
    EXPECT_EQ(gax_json::write(*(*reopened)->get("a")), "1");
    EXPECT_EQ(gax_json::write(*(*reopened)->get("c")), "3");
    EXPECT_FALSE((*reopened)->exists("b"));
    EXPECT_EQ(lines_of(read_file(p)).size(), 2u);
  }
}

// A failed line whose cut-back fails too stays in the file as a fragment. A later line would turn
// it into a whole line that does not read, and the next open would refuse the journal: so every
// later change is refused until the journal is reopened, and the reopen drops the fragment.
TEST(StateJournal, FailedCutBackRefusesChangesUntilReopened) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  auto env = gax_testing::FaultFileEnv::make();
  auto s = open(p, env);
  s->set("a", Value(1), "x").value();
  env->set_free_space(20);
  env->fail_truncates(1);
  ASSERT_TRUE(s->set("b", Value(std::string(300, 'b')), "y").has_value());  // memory holds; the line is lost
  env->set_free_space(std::nullopt);
  const std::string with_fragment = read_file(p);
  for (int i = 0; i < 2; ++i) {
    auto refused = s->set("c", Value(3), "z");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, StateErrorKind::io);
    EXPECT_NE(refused.error().message.find("refusing mutation until the journal is reopened"), std::string::npos)
        << refused.error().message;
  }
  EXPECT_FALSE(s->set_batch({{"d", Value(4)}, {"e", Value(5)}}, "w").has_value());
  EXPECT_FALSE(s->exists("c"));
  EXPECT_EQ(read_file(p), with_fragment);
  s.reset();

  auto reopened = StateStore::open_with_journal(p, gax_base::FileEnv::real(), gax_testing::ManualClock::make());
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message;
  EXPECT_EQ(gax_json::write(*(*reopened)->get("a")), "1");
  EXPECT_FALSE((*reopened)->exists("b"));
  ASSERT_TRUE((*reopened)->set("c", Value(3), "z").has_value());
  auto again = StateStore::open_with_journal(p, gax_base::FileEnv::real(), gax_testing::ManualClock::make());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(gax_json::write(*(*again)->get("c")), "3");
}

// A large line torn by a crash: reopening drops only that line.
TEST(StateJournal, TornLargeLastLineCostsOnlyThatLine) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  {
    auto s = open(p);
    s->set("a", Value(1), "x").value();
    s->set("b", Value(2), "y").value();
  }
  const std::string big = "{\"key\":\"big\",\"old_value\":null,\"new_value\":\"" + std::string(1 << 20, 'v');
  { std::ofstream(p, std::ios::app | std::ios::binary) << big; }
  auto s = open(p);
  EXPECT_EQ(gax_json::write(*s->get("a")), "1");
  EXPECT_EQ(gax_json::write(*s->get("b")), "2");
  EXPECT_FALSE(s->exists("big"));
  s->set("c", Value(3), "z").value();
  EXPECT_EQ(lines_of(read_file(p)).size(), 3u);
}

TEST(Restore, RewritesTheJournalFromTheSnapshot) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  auto s = open(p);
  s->set("a", Value(1), "act-1").value();
  s->set("B", Value(2), "act-2").value();
  auto snap = s->snapshot();
  std::size_t count = s->transition_count();
  s->set("a", Value(10), "act-3").value();
  s->set("gone", Value(0), "act-4").value();
  StateMap target = snap;
  target["fresh"] = Value("new");  // a key with no retained transition
  auto r = s->restore(target, count);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_FALSE(r->durability_warning.has_value());
  EXPECT_EQ(s->get("a")->as_int64(), 1);
  EXPECT_FALSE(s->exists("gone"));
  EXPECT_EQ(s->transition_count(), 2u);
  EXPECT_EQ(s->version("gone"), 1u);  // versions survive restores

  auto lines = lines_of(read_file(p));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with(R"({"key":"B","old_value":null,"new_value":2,"action_id":"act-2",)"));
  EXPECT_TRUE(lines[0].ends_with(R"("version":1})"));
  EXPECT_TRUE(lines[1].starts_with(R"({"key":"a","old_value":null,"new_value":1,"action_id":"act-1",)"));
  EXPECT_TRUE(lines[1].ends_with(R"("version":2})"));  // the current count, not rolled back
  EXPECT_TRUE(lines[2].starts_with(R"({"key":"fresh","old_value":null,"new_value":"new","action_id":"restore",)"));
  EXPECT_EQ(lines[2].find("version"), std::string::npos);

  // Later appends go to the new file; the key continues its count.
  auto t = s->set("gone", Value(1), "act-5").value();
  EXPECT_EQ(t.version, 2u);
  EXPECT_EQ(lines_of(read_file(p)).size(), 4u);
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "state.jsonl");
}

TEST(Restore, EmptySnapshotAndCounts) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  auto s = open(p);
  s->set("a", Value(1), "x").value();
  s->set("b", Value(1), "x").value();
  ASSERT_TRUE(s->restore(s->snapshot(), 99).has_value());
  EXPECT_EQ(s->transition_count(), 2u);
  ASSERT_TRUE(s->restore({}, 0).has_value());
  EXPECT_EQ(s->transition_count(), 0u);
  EXPECT_TRUE(s->keys().empty());
  EXPECT_EQ(read_file(p), "");
  EXPECT_EQ(s->version("a"), 1u);
}

TEST(Restore, WithoutJournalOnlyMemoryChanges) {
  auto s = StateStore::create(gax_testing::ManualClock::make());
  s->set("a", Value(1), "x").value();
  auto r = s->restore({}, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->durability_warning.has_value());
  EXPECT_FALSE(s->exists("a"));
}

TEST(RestoreScoped, OneTenantRollsBackAlone) {
  auto s = StateStore::create(gax_testing::ManualClock::make());
  s->set("tenant:acme:x", Value(1), "a").value();
  s->set("g", Value(1), "a").value();
  auto snap = s->snapshot_scoped(std::string("acme")).value();
  s->set("tenant:acme:x", Value(2), "a").value();
  s->set("tenant:other:y", Value(1), "a").value();
  s->set("tenant:acme:z", Value(1), "a").value();
  ASSERT_TRUE(s->restore_scoped(std::string("acme"), snap, 2).has_value());
  auto left = s->transitions_since(0);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[2].key, "tenant:other:y");
  EXPECT_EQ(s->get("tenant:acme:x")->as_int64(), 1);
  EXPECT_FALSE(s->exists("tenant:acme:z"));
  EXPECT_TRUE(s->exists("tenant:other:y"));
}

TEST(RestoreScoped, UnscopedRollbackLeavesTenantsAlone) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  auto s = open(p);
  s->set("g", Value(1), "a").value();
  auto snap = s->snapshot_scoped(std::nullopt).value();
  std::size_t count = s->transition_count();
  s->set("g", Value(2), "a").value();
  s->set("h", Value(2), "a").value();
  s->set("tenant:t:k", Value(2), "a").value();
  ASSERT_TRUE(s->restore_scoped(std::nullopt, snap, count).has_value());
  EXPECT_EQ(s->get("g")->as_int64(), 1);
  EXPECT_FALSE(s->exists("h"));
  EXPECT_TRUE(s->exists("tenant:t:k"));
  auto left = s->transitions_since(0);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1].key, "tenant:t:k");
  auto lines = lines_of(read_file(p));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(R"({"key":"g","old_value":null,"new_value":1,)"));
  EXPECT_TRUE(lines[1].starts_with(R"({"key":"tenant:t:k",)"));
}

TEST(Restore, BareFileNameUsesTheCurrentDirectory) {
  TempDir dir;
  auto old = fs::current_path();
  fs::current_path(dir.path());
  {
    auto s = open("bare.jsonl");
    s->set("a", Value(1), "x").value();
    auto r = s->restore({}, 0);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  }
  fs::current_path(old);
  EXPECT_EQ(read_file(dir.path() / "bare.jsonl"), "");
}

TEST(Restore, FailureToCreateTheReplacementChangesNothing) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  auto f = std::make_shared<FaultyFs>();
  auto s = open(p, f);
  s->set("a", Value(1), "x").value();
  std::string before = read_file(p);
  f->fail_creates(1, EROFS);
  auto r = s->restore({}, 0);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().os.has_value());
  EXPECT_EQ(r.error().os->os_errno, EROFS);
  EXPECT_EQ(s->get("a")->as_int64(), 1);
  EXPECT_EQ(s->transition_count(), 1u);
  EXPECT_EQ(read_file(p), before);
}

TEST(Restore, ReplacementsOfAKilledRestoreAreSweptByTheNext) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  auto s = open(p);
  s->set("a", Value(1), "x").value();
  // What restores killed mid-way left: unlocked replacements, last changed long ago, and one
  // that a live restore still holds.
  std::vector<fs::path> left;
  const auto old = std::chrono::system_clock::now() - gax_base::kAbandonedAtomicTempAge - std::chrono::minutes(1);
  const timespec ts{std::chrono::system_clock::to_time_t(old), 0};
  const timespec times[2] = {ts, ts};
  for (int i = 0; i < 5; ++i) {
    left.push_back(dir.path() / gax_base::atomic_temp_name("state.jsonl"));
    std::ofstream(left.back()) << "{\"key\":";
    ASSERT_EQ(::utimensat(AT_FDCWD, left.back().c_str(), times, 0), 0);
  }
  const fs::path held = dir.path() / gax_base::atomic_temp_name("state.jsonl");
  std::ofstream(held) << "{";
  ASSERT_EQ(::utimensat(AT_FDCWD, held.c_str(), times, 0), 0);
  const int held_fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);
  auto r = s->restore({{"a", Value(2)}}, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  for (const auto& t : left) EXPECT_FALSE(fs::exists(t)) << t;
  EXPECT_TRUE(fs::exists(held));
  ::close(held_fd);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u) << "the journal and the held replacement";
}

TEST(Restore, ReplacementNamesRunOut) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  auto f = std::make_shared<FaultyFs>();
  auto s = open(p, f);
  f->fail_creates(1000, EEXIST);
  auto r = s->restore({}, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "could not allocate a unique state journal replacement after 32 attempts");
  EXPECT_EQ(f->creates(), 32);
}

TEST(DurabilityGuard, RefusedMutationReturnsAnErrorAndChangesNothing) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  auto f = std::make_shared<FaultyFs>();
  auto s = open(p, f);
  s->set("a", Value(1), "x").value();

  f->fail_directory_syncs(1);  // the rewrite's directory sync
  auto r = s->restore({{"a", Value(0)}}, 0);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->durability_warning.has_value());
  EXPECT_EQ(*r->durability_warning, "Input/output error (os error 5)");
  EXPECT_EQ(s->get("a")->as_int64(), 0);
  EXPECT_TRUE(s->journal_durability_marker().has_value());

  f->fail_directory_syncs(1);  // the reconciliation before the next mutation
  auto refused = s->set("a", Value(5), "y");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, StateErrorKind::durability_unknown);
  EXPECT_EQ(refused.error().message,
            "StateStore journal is durability-unknown; refusing mutation until parent sync succeeds: Input/output "
            "error (os error 5)");
  EXPECT_EQ(s->get("a")->as_int64(), 0);
  EXPECT_EQ(s->transition_count(), 0u);
  EXPECT_EQ(s->version("a"), 1u);
  EXPECT_TRUE(s->journal_durability_marker().has_value());
  EXPECT_TRUE(s->set_batch({}, "empty").has_value());  // an empty batch needs no guard

  auto ok = s->set("a", Value(7), "z");  // the sync now succeeds: the marker clears
  ASSERT_TRUE(ok.has_value());
  EXPECT_FALSE(s->journal_durability_marker().has_value());
  EXPECT_EQ(lines_of(read_file(p)).size(), 2u);
}

TEST(DurabilityGuard, LateFailureInsideTheReplacementCountsAsDurabilityUnknown) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  auto f = std::make_shared<FaultyFs>();
  auto s = open(p, f);
  s->set("a", Value(1), "x").value();
  f->late_replace_failure = true;
  auto r = s->restore({}, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->durability_warning.has_value());
  EXPECT_FALSE(s->exists("a"));
  EXPECT_EQ(read_file(p), "");
  ASSERT_TRUE(s->set("b", Value(1), "y").has_value());  // reconciliation succeeds
  EXPECT_FALSE(s->journal_durability_marker().has_value());
}

}  // namespace
}  // namespace gax_state
