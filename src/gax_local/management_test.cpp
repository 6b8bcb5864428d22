#include "gax_local/management.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "gax_base/file_env.hpp"
#include "gax_base/hash.hpp"
#include "gax_base/private_file.hpp"
#include "gax_testing/crash_child.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_local {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

struct Store {
  gax_testing::TempDir d;
  std::shared_ptr<gax_testing::ManualClock> clock = std::make_shared<gax_testing::ManualClock>();
  ManagementDirs dirs{d / "mm/tombstones", d / "mm/operations", d / "mm/leases", d / "mm/last-used"};
  ManagementStore store{dirs, clock, std::chrono::seconds(10)};
  fs::path tombstone(const std::string& id) { return dirs.tombstone_dir / hashed_filename(id); }
};

TEST(ManagementNames, HashedFileNames) {
  const auto name = hashed_filename("org/Model");
  EXPECT_EQ(name.size(), 69u);
  EXPECT_EQ(name, gax_base::sha256_hex("org/Model") + ".json");
  EXPECT_NE(name, hashed_filename("org/model"));
}

TEST(PrivateState, BoundedRegularSingleLinkFilesOnly) {
  gax_testing::TempDir d;
  auto exact = d.write("exact", std::string(65536, 'x'));
  auto over = d.write("over", std::string(65537, 'x'));
  auto linked = d.write("linked", "{}");
  ASSERT_EQ(::link(linked.c_str(), (d / "second").c_str()), 0);
  fs::create_symlink(exact, d / "symlink");
  EXPECT_EQ(read_private_state(exact)->size(), 65536u);
  EXPECT_EQ(read_private_state(over).error().text, "model-management state must be a bounded regular file");
  EXPECT_EQ(read_private_state(linked).error().text, "model-management state must not be hard-linked");
  EXPECT_FALSE(read_private_state(d / "symlink").has_value());
  EXPECT_FALSE(read_private_state(d / "symlink").error().not_found);
  EXPECT_TRUE(read_private_state(d / "absent").error().not_found);
  EXPECT_EQ(read_private_state(d.path()).error().text, "model-management state must be a bounded regular file");
}

TEST(PrivateDirectory, LinkRefusedDirectoryHardened) {
  gax_testing::TempDir d;
  d.mkdir("real");
  ::chmod((d / "real").c_str(), 0755);
  fs::create_directory_symlink(d / "real", d / "link");
  EXPECT_EQ(harden_private_directory(d / "link").error().text,
            "unsafe GAX-managed path for model-management-state: " + d.str("link") +
                " (private model-management directory must not be a symlink)");
  ASSERT_TRUE(harden_private_directory(d / "real").has_value());
  EXPECT_EQ(mode_of(d / "real"), 0700u);
}

TEST(IdentityLock, CreatesOnceAndReopens) {
  gax_testing::TempDir d;
  const auto path = d / "locks" / hashed_filename("m/1");
  auto first = open_identity_lock(path, "m/1", std::chrono::seconds(5), {});
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(mode_of(d / "locks"), 0700u);
  EXPECT_EQ(mode_of(d / "locks" / ".initialization.lock"), 0600u);
  EXPECT_EQ(gax_testing::read_file(d / "locks" / ".initialization.lock"), "");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(gax_testing::read_file(path), R"({"model_id":"m/1"})");
  auto again = open_identity_lock(path, "m/1", std::chrono::seconds(5), {});
  ASSERT_TRUE(again.has_value());
  struct stat a {
  }, b{};
  ::fstat(first->fd(), &a);
  ::fstat(again->fd(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_TRUE(validate_lock_identity(*again, path, "m/1").has_value());
}

TEST(IdentityLock, ContentChecksTable) {
  struct Case {
    const char* name;
    std::string content;                  // written before opening
    std::optional<std::string> expected;  // validation error; none: valid afterwards
    std::string after;                    // the file's content after opening
  };
  const std::string full = R"({"model_id":"m"})";
  const std::vector<Case> cases = {
      {"empty record left by a crash is completed", "", std::nullopt, full},
      {"cut-short record is completed", R"({"model_i)", std::nullopt, full},
      {"array form", R"(["m"])", std::nullopt, R"(["m"])"},
      {"extra key", R"({"model_id":"m","x":1})", "invalid model-management state at ", R"({"model_id":"m","x":1})"},
      {"other model", R"({"model_id":"other"})", "model-management identity mismatch at ", R"({"model_id":"other"})"},
      {"garbage is not repaired", "zzz", "invalid model-management state at ", "zzz"},
  };
  for (const auto& c : cases) {
    gax_testing::TempDir d;
    const auto path = d / "locks" / "rec.json";
    d.write("locks/rec.json", c.content);
    auto f = open_identity_lock(path, "m", std::chrono::seconds(5), {});
    ASSERT_TRUE(f.has_value()) << c.name;
    auto v = validate_lock_identity(*f, path, "m");
    if (c.expected) {
      ASSERT_FALSE(v.has_value()) << c.name;
      EXPECT_TRUE(v.error().text.starts_with(*c.expected + path.string())) << c.name << ": " << v.error().text;
    } else {
      EXPECT_TRUE(v.has_value()) << c.name << ": " << v.error().text;
    }
    EXPECT_EQ(gax_testing::read_file(path), c.after) << c.name;
  }
  gax_testing::TempDir d;
  d.write("real.json", R"({"model_id":"m"})");
  fs::create_symlink(d / "real.json", d / "link.json");
  EXPECT_EQ(open_identity_lock(d / "link.json", "m", std::chrono::seconds(5), {}).error().text,
            "invalid model-management state at " + d.str("link.json") +
                ": model-management lock sentinel must not be a symlink");
  d.write("hard.json", R"({"model_id":"m"})");
  ::link((d / "hard.json").c_str(), (d / "hard2.json").c_str());
  EXPECT_EQ(open_identity_lock(d / "hard.json", "m", std::chrono::seconds(5), {}).error().text,
            "invalid model-management state at " + d.str("hard.json") +
                ": model-management lock sentinel must not be hard-linked");
}

TEST(Enablement, TombstonesTable) {
  Store s;
  const std::string long_id(4096, 'a');
  struct Case {
    std::string id;
    std::optional<std::string> tombstone;
    std::variant<bool, std::string> expected;  // answer, or the error's start
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, true},
      {"removed", R"({"model_id":"removed","removal_generation":3})", false},
      {"full",
       R"({"model_id":"full","removal_generation":3,"artifact_kind":"symlink","preserved_shared_cache_references":["/a"]})",
       false},
      {"array", R"(["array",1,null,[]])", false},
      {"other", R"({"model_id":"someone","removal_generation":3})",
       std::string("model-management identity mismatch at ")},
      {"extra", R"({"model_id":"extra","removal_generation":3,"x":1})",
       std::string("invalid model-management state at ")},
      {"nogen", R"({"model_id":"nogen"})", std::string("invalid model-management state at ")},
      {"kind", R"({"model_id":"kind","removal_generation":1,"artifact_kind":"pipe"})",
       std::string("invalid model-management state at ")},
      {long_id, std::nullopt, true},
  };
  for (const auto& c : cases) {
    if (c.tombstone) {
      fs::create_directories(s.dirs.tombstone_dir);
      std::ofstream(s.tombstone(c.id)) << *c.tombstone;
    }
    auto r = s.store.gax_enabled(c.id);
    if (auto* b = std::get_if<bool>(&c.expected)) {
      ASSERT_TRUE(r.has_value()) << c.id.substr(0, 10) << ": " << r.error().text;
      EXPECT_EQ(*r, *b) << c.id.substr(0, 10);
    } else {
      ASSERT_FALSE(r.has_value()) << c.id;
      EXPECT_TRUE(r.error().text.starts_with(std::get<std::string>(c.expected) + s.tombstone(c.id).string()))
          << r.error().text;
    }
  }
  for (const std::string& bad : {std::string(), std::string(4097, 'a')}) {
    EXPECT_EQ(s.store.gax_enabled(bad).error().text,
              "invalid model-management state at : model id must contain 1..=4096 UTF-8 bytes");
    EXPECT_EQ(s.store.acquire_lease(bad).error().text,
              "invalid model-management state at : model id must contain 1..=4096 UTF-8 bytes");
  }
  EXPECT_FALSE(fs::exists(s.dirs.operation_lock_dir));
}

TEST(Lease, FirstLeaseCreatesRecordsAndUseRecordThrottledFor600s) {
  Store s;
  auto lease = s.store.acquire_lease("org/m");
  ASSERT_TRUE(lease.has_value()) << lease.error().text;
  const auto name = hashed_filename("org/m");
  for (const auto& dir : {s.dirs.operation_lock_dir, s.dirs.lease_dir}) {
    EXPECT_TRUE(fs::exists(dir / ".initialization.lock"));
    EXPECT_EQ(gax_testing::read_file(dir / name), R"({"model_id":"org/m"})");
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.clock->system_now().time_since_epoch()).count();
  const auto used = s.dirs.last_used_dir / name;
  EXPECT_EQ(gax_testing::read_file(used),
            "{\n  \"model_id\": \"org/m\",\n  \"last_used\": " + std::to_string(secs) + "\n}");
  EXPECT_EQ(mode_of(used), 0600u);
  fs::remove(used);
  s.clock->advance(std::chrono::seconds(599));
  ASSERT_TRUE(s.store.acquire_lease("org/m").has_value());
  EXPECT_FALSE(fs::exists(used));
  s.clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(s.store.acquire_lease("org/m").has_value());
  EXPECT_TRUE(fs::exists(used));
}

TEST(Lease, SharedLeasesBlockAnExclusiveLockUntilAllAreDropped) {
  Store s;
  auto a = s.store.acquire_lease("m");
  auto b = s.store.acquire_lease("m");
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto try_exclusive = [&] {
    const int fd = ::open(s.store.lease_path("m").c_str(), O_RDONLY | O_CLOEXEC);
    const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  EXPECT_FALSE(try_exclusive());
  a->reset();
  EXPECT_FALSE(try_exclusive());
  b->reset();
  EXPECT_TRUE(try_exclusive());
}

TEST(Lease, WaitsForAnExclusiveOperationLockAndIsBounded) {
  Store s;
  ASSERT_TRUE(s.store.acquire_lease("m").has_value());  // creates the records
  const auto op = s.dirs.operation_lock_dir / hashed_filename("m");
  const int fd = ::open(op.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  std::atomic<bool> done{false};
  std::thread t([&] {
    auto lease = s.store.acquire_lease("m");
    EXPECT_TRUE(lease.has_value());
    done = true;
  });
  EXPECT_FALSE(gax_testing::eventually([&] { return done.load(); }, std::chrono::milliseconds(100)));
  ::flock(fd, LOCK_UN);
  EXPECT_TRUE(gax_testing::eventually([&] { return done.load(); }));
  t.join();
  ::flock(fd, LOCK_EX);
  ManagementStore impatient(s.dirs, s.clock, std::chrono::milliseconds(50));
  auto r = impatient.acquire_lease("m");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("timed out after 50 ms waiting for the lock of"), std::string::npos) << r.error().text;
  ::close(fd);
}

TEST(Lease, UseRecordFailureNeverFailsTheLease) {
  Store s;
  s.d.write("mm/last-used", "a file where the directory should be");
  auto lease = s.store.acquire_lease("m");
  ASSERT_TRUE(lease.has_value()) << lease.error().text;
  // A rename that fails after staging: the staging file is removed again.
  s.d.write("mm/last-used2/" + hashed_filename("m") + "/occupied", "x");
  ManagementStore blocked({s.dirs.tombstone_dir, s.dirs.operation_lock_dir, s.dirs.lease_dir, s.d / "mm/last-used2"},
                          s.clock);
  ASSERT_TRUE(blocked.acquire_lease("m").has_value());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(s.d / "mm/last-used2")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{hashed_filename("m")});
}

TEST(Lease, UseRecordTemporariesOfAKilledWriterAreSwept) {
  Store s;
  ASSERT_TRUE(s.store.acquire_lease("m").has_value());
  const auto used = s.dirs.last_used_dir / hashed_filename("m");
  const std::string before = gax_testing::read_file(used);
  // What 40 killed writers left beside the record, last changed long ago.
  std::vector<fs::path> left;
  const auto old = std::chrono::system_clock::now() - gax_base::kAbandonedAtomicTempAge - std::chrono::minutes(5);
  const timespec ts{std::chrono::system_clock::to_time_t(old), 0};
  const timespec times[2] = {ts, ts};
  for (int i = 0; i < 40; ++i) {
    left.push_back(s.dirs.last_used_dir / gax_base::atomic_temp_name(hashed_filename("m")));
    std::ofstream(left.back()) << "{\"model_id\":";
    ASSERT_EQ(::utimensat(AT_FDCWD, left.back().c_str(), times, 0), 0);
  }
  s.clock->advance(std::chrono::seconds(600));
  ASSERT_TRUE(s.store.acquire_lease("m").has_value());
  for (const auto& t : left) EXPECT_FALSE(fs::exists(t)) << t;
  EXPECT_NE(gax_testing::read_file(used), before);
}

TEST(Lease, UseRecordSyncOrRenameFaultKeepsTheOldRecord) {
  Store s;
  auto files = gax_testing::FaultFileEnv::make();
  ManagementStore store(s.dirs, s.clock, std::chrono::seconds(10), {}, files);
  ASSERT_TRUE(store.acquire_lease("m").has_value());
  const auto used = s.dirs.last_used_dir / hashed_filename("m");
  const std::string before = gax_testing::read_file(used);
  s.clock->advance(std::chrono::seconds(600));
  files->fail_syncs(1);
  ASSERT_TRUE(store.acquire_lease("m").has_value()) << "the record's failure never fails the lease";
  EXPECT_EQ(gax_testing::read_file(used), before);
  s.clock->advance(std::chrono::seconds(600));
  files->fail_renames(1);
  const int renames = files->renames();
  ASSERT_TRUE(store.acquire_lease("m").has_value());
  EXPECT_EQ(files->renames(), renames + 1);
  EXPECT_EQ(gax_testing::read_file(used), before);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(s.dirs.last_used_dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{hashed_filename("m")});
}

TEST(LeaseCrashChild, HoldLeaseUntilKilled) {
  const char* root = gax_testing::crash_child_env("GAX_MM_ROOT");
  if (!root) GTEST_SKIP() << "run by Lease.KilledHolderReleasesItsLease";
  auto clock = std::make_shared<gax_testing::ManualClock>();
  const fs::path r(root);
  ManagementStore store({r / "t", r / "o", r / "l", r / "u"}, clock);
  auto lease = store.acquire_lease("m");
  if (!lease) gax_testing::crash_fail(lease.error().text, 1);
  gax_testing::crash_report("READY");
  gax_testing::crash_report("leased 1");
  for (;;) ::pause();
}

TEST(Lease, KilledHolderReleasesItsLease) {
  gax_testing::TempDir d;
  auto r = gax_testing::run_crash_child("LeaseCrashChild.HoldLeaseUntilKilled", {{"GAX_MM_ROOT", d.str("")}},
                                        std::chrono::milliseconds(1), 2);
  ASSERT_EQ(r.acked, std::vector<std::string>{"leased 1"}) << r.error;
  const auto lease = d / "l" / hashed_filename("m");
  const int fd = ::open(lease.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

}  // namespace
}  // namespace gax_local
