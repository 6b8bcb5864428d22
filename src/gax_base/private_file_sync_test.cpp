// What a durable write costs the disk and the file system: which descriptors are synced, and how
// the look-ups grow with the depth of the path. The test binary's own fsync, fstat and fstatat
// stand in for the C library's (the library code linked into it calls these), record what the
// test thread asks for while a recording is on, and pass every call on to the kernel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gax_base/file_env.hpp"
#include "gax_base/private_file.hpp"

namespace {

struct SyncedEntry {
  gax_base::Identity id;
  bool directory = false;
};

struct SyscallRecording {
  std::vector<SyncedEntry> synced;
  std::size_t stats = 0;
};

thread_local SyscallRecording* t_syscall_recording = nullptr;

}  // namespace

extern "C" int fsync(int fd) {
  if (SyscallRecording* rec = t_syscall_recording) {
    struct stat st {};
    if (::syscall(SYS_fstat, fd, &st) == 0) {
      rec->synced.push_back(
          {{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}, S_ISDIR(st.st_mode)});
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fstat(int fd, struct stat* st) noexcept {
  if (SyscallRecording* rec = t_syscall_recording) ++rec->stats;
  return static_cast<int>(::syscall(SYS_fstat, fd, st));
}

extern "C" int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
  if (SyscallRecording* rec = t_syscall_recording) ++rec->stats;
  return static_cast<int>(::syscall(SYS_newfstatat, dirfd, path, st, flags));
}

namespace gax_base {
namespace {

namespace fs = std::filesystem;

// Records the test thread's syncs and stats while it lives.
class Recording {
 public:
  Recording() { t_syscall_recording = &rec_; }
  ~Recording() { t_syscall_recording = nullptr; }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  const SyscallRecording& operator*() const { return rec_; }
  const SyscallRecording* operator->() const { return &rec_; }

 private:
  SyscallRecording rec_;
};

Identity synced_identity_at(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

class DurableWriteCost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "gax-sync-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // root/d0/d1/.../d{depth-1}, each 0700.
  fs::path nested(int depth) const {
    fs::path dir = root_ / ("n" + std::to_string(depth));
    for (int i = 0; i < depth; ++i) dir /= "d" + std::to_string(i);
    fs::create_directories(dir);
    for (fs::path p = dir; p != root_; p = p.parent_path()) ::chmod(p.c_str(), 0700);
    return dir;
  }

  fs::path root_;
};

using CountedWriter = Result<> (*)(const fs::path&, std::string_view);

Result<> counted_write_through_env(const fs::path& path, std::string_view bytes) {
  return FileEnv::real()->write_atomically(path, bytes);
}

const std::vector<std::pair<const char*, CountedWriter>>& counted_writers() {
  static const std::vector<std::pair<const char*, CountedWriter>> writers = {
      {"FileEnv::write_atomically", &counted_write_through_env},
      {"write_private_file_atomically", &write_private_file_atomically},
  };
  return writers;
}

// Replacing a file in folders that all exist syncs the new file's bytes once and the folder its
// rename changed once: no folder above it, and not the temporary twice.
TEST_F(DurableWriteCost, ReplacingAFileSyncsItsBytesAndItsFolderOnce) {
  for (const auto& [what, write] : counted_writers()) {
    SCOPED_TRACE(what);
    const fs::path dir = nested(3);
    const fs::path target = dir / (std::string(what).substr(0, 6) + ".json");
    ASSERT_TRUE(write(target, "{\"v\":1}"));

    std::vector<SyncedEntry> synced;
    {
      Recording rec;
      ASSERT_TRUE(write(target, "{\"v\":2}"));
      synced = rec->synced;
    }
    const Identity published = synced_identity_at(target);
    ASSERT_EQ(synced.size(), 2u);
    EXPECT_FALSE(synced[0].directory);
    EXPECT_EQ(synced[0].id, published) << "the bytes synced are the file now published";
    EXPECT_TRUE(synced[1].directory);
    EXPECT_EQ(synced[1].id, synced_identity_at(dir)) << "the folder synced is the one the rename changed";
  }
}

// An append-open syncs a folder only when an entry was made in it: the new folders' parents and
// the new file's folder the first time, nothing when everything was already there.
TEST_F(DurableWriteCost, AppendOpenSyncsOnlyFoldersThatGotANewEntry) {
  const fs::path existing = nested(2);
  const fs::path made = existing / "new";
  const fs::path log = made / "agent.log";

  std::vector<SyncedEntry> first;
  {
    Recording rec;
    ASSERT_TRUE(open_private_append(log));
    first = rec->synced;
  }
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(first[0].directory && first[1].directory);
  EXPECT_EQ(first[0].id, synced_identity_at(existing)) << "the folder the new folder was made in";
  EXPECT_EQ(first[1].id, synced_identity_at(made)) << "the folder the new file was made in";

  Recording again;
  ASSERT_TRUE(open_private_append(log));
  EXPECT_TRUE(again->synced.empty()) << again->synced.size() << " syncs for an existing file";
}

// The path is looked up a bounded number of times per write: the look-ups grow by the same
// amount for every ten more folders (linearly), not by more each time (a walk re-checking the
// chain after every step, or a walk from "/" per check).
TEST_F(DurableWriteCost, LookUpsGrowLinearlyWithThePathDepth) {
  for (const auto& [what, write] : counted_writers()) {
    SCOPED_TRACE(what);
    std::vector<std::size_t> stats;
    for (const int depth : {10, 20, 30}) {
      const fs::path target = nested(depth) / "entry.json";
      ASSERT_TRUE(write(target, "{}"));
      Recording rec;
      ASSERT_TRUE(write(target, "{\"beat\":1}"));
      stats.push_back(rec->stats);
    }
    const auto first_step = static_cast<long>(stats[1]) - static_cast<long>(stats[0]);
    const auto second_step = static_cast<long>(stats[2]) - static_cast<long>(stats[1]);
    EXPECT_GT(first_step, 0);
    EXPECT_LE(second_step, first_step + 2) << stats[0] << " / " << stats[1] << " / " << stats[2] << " stats";
  }
}

}  // namespace
}  // namespace gax_base
