// The state journal and the restore operations.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gax_testing/temp_dir.hpp"
#include "gax_base/id.hpp"
#include "gax_state/state_store.hpp"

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

// The real file system with switchable faults.
class FaultyFs : public StateJournalFs {
 public:
  int fail_parent_syncs = 0;  // the next n directory syncs fail
  bool late_replace_failure = false;  // the replacement's own directory sync fails after its rename
  bool fail_create = false;
  bool always_exists = false;
  int create_attempts = 0;
  std::expected<int, StateError> create_private_file(const fs::path& p) override {
    ++create_attempts;
    if (always_exists) return std::unexpected(StateError{StateErrorKind::io, "File exists (os error 17)", EEXIST});
    if (fail_create) return std::unexpected(StateError{StateErrorKind::io, "Read-only file system (os error 30)", EROFS});
    return StateJournalFs::create_private_file(p);
  }
  std::expected<void, StateError> atomic_replace(const fs::path& t, const fs::path& d) override {
    if (late_replace_failure) {
      // The rename happens; only the directory sync that follows it fails.
      late_replace_failure = false;
      std::error_code ec;
      fs::rename(t, d, ec);
      return std::unexpected(StateError{StateErrorKind::io, "Input/output error (os error 5)", EIO});
    }
    return StateJournalFs::atomic_replace(t, d);
  }
  std::expected<void, StateError> sync_parent_directory(const fs::path& p) override {
    if (fail_parent_syncs > 0) {
      --fail_parent_syncs;
      return std::unexpected(StateError{StateErrorKind::io, "Input/output error (os error 5)", EIO});
    }
    return StateJournalFs::sync_parent_directory(p);
  }
};

std::shared_ptr<StateStore> open(const fs::path& p, std::shared_ptr<StateJournalFs> f = nullptr) {
  auto s = StateStore::open_with_journal(p, StateJournalOptions{.fs = std::move(f), .replay = true});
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
  struct stat st{};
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
    s->set("odd", Value("a\xFF\xC3" "b"), "x").value();
    s->set("after", Value(2), "x").value();
  }
  auto s = open(p);
  EXPECT_EQ(gax_json::write(*s->get("before")), "1");
  EXPECT_EQ(std::string(s->get("odd")->as_string()), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
  EXPECT_EQ(gax_json::write(*s->get("after")), "2");
}

TEST(StateJournal, ReopeningRefusesDamageInsideTheFile) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  { std::ofstream(p, std::ios::binary) << "garbage\n"; }
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  auto s = StateStore::open_with_journal(p);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().message.starts_with("state journal line 1 does not read")) << s.error().message;
}

TEST(StateJournal, SymlinkedJournalIsRefused) {
  TempDir dir;
  fs::path target = dir.path() / "elsewhere.jsonl";
  { std::ofstream(target) << ""; }
  fs::create_symlink(target, dir.path() / "state.jsonl");
  EXPECT_FALSE(StateStore::open_with_journal(dir.path() / "state.jsonl").has_value());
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
  auto s = StateStore::create();
  s->set("a", Value(1), "x").value();
  auto r = s->restore({}, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->durability_warning.has_value());
  EXPECT_FALSE(s->exists("a"));
}

TEST(RestoreScoped, OneTenantRollsBackAlone) {
  auto s = StateStore::create();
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
  f->fail_create = true;
  auto r = s->restore({}, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_code, EROFS);
  EXPECT_EQ(s->get("a")->as_int64(), 1);
  EXPECT_EQ(s->transition_count(), 1u);
  EXPECT_EQ(read_file(p), before);
}

TEST(Restore, ReplacementNamesRunOut) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  auto f = std::make_shared<FaultyFs>();
  auto s = open(p, f);
  f->always_exists = true;
  auto r = s->restore({}, 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "could not allocate a unique state journal replacement after 32 attempts");
  EXPECT_EQ(f->create_attempts, 32);
}

TEST(DurabilityGuard, RefusedMutationReturnsAnErrorAndChangesNothing) {
  TempDir dir;
  fs::path p = dir.path() / "state.jsonl";
  auto f = std::make_shared<FaultyFs>();
  auto s = open(p, f);
  s->set("a", Value(1), "x").value();

  f->fail_parent_syncs = 1;  // the rewrite's directory sync
  auto r = s->restore({{"a", Value(0)}}, 0);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->durability_warning.has_value());
  EXPECT_EQ(*r->durability_warning, "Input/output error (os error 5)");
  EXPECT_EQ(s->get("a")->as_int64(), 0);
  EXPECT_TRUE(s->journal_durability_marker().has_value());

  f->fail_parent_syncs = 1;  // the reconciliation before the next mutation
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
