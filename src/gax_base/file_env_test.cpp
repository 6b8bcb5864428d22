// The durable-file seam: journals' appends, their cut-back and repair, the owner-private checks,
// whole-document replacement, each under the faults a disk produces.
#include "gax_base/file_env.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_base {
namespace {

namespace fs = std::filesystem;
using gax_testing::FaultFileEnv;
using gax_testing::read_file;
using gax_testing::TempDir;

void write_raw(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(JournalFile, AppendLineClosesATornLastLineFirst) {
  struct Case {
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"", "R\n"},
      {"A\n", "A\nR\n"},
      {"{\"torn", "{\"torn\nR\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path p = dir / "j.jsonl";
    write_raw(p, c.before);
    auto env = FaultFileEnv::make();
    auto f = env->open_journal(p);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_EQ(f->size(), c.before.size());
    ASSERT_TRUE(f->append_line("R").has_value());
    EXPECT_EQ(read_file(p), c.after);
    EXPECT_EQ(env->writes(), 1) << "repair, row and line feed go out in one write";
    EXPECT_EQ(f->size(), c.after.size());
    EXPECT_FALSE(f->ends_mid_line());
  }
}

TEST(JournalFile, FullDiskCutsThePartialRowBackAndRecovers) {
  TempDir dir;
  const fs::path p = dir / "j.jsonl";
  auto env = FaultFileEnv::make();
  auto f = env->open_journal(p).value();
  ASSERT_TRUE(f.append_line("first").has_value());
  env->set_free_space(4);  // "second\n" does not fit: 4 bytes land, then ENOSPC
  auto r = f.append_line("second");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_os(ENOSPC)) << r.error().message();
  EXPECT_EQ(r.error().message(), "No space left on device (os error 28)");
  EXPECT_EQ(read_file(p), "first\n");
  EXPECT_EQ(f.size(), 6u);

  env->set_free_space(std::nullopt);  // space returns
  ASSERT_TRUE(f.append_line("third").has_value());
  EXPECT_EQ(read_file(p), "first\nthird\n");
}

TEST(JournalFile, ShortWritesStillLandWhole) {
  TempDir dir;
  const fs::path p = dir / "j.jsonl";
  auto env = FaultFileEnv::make();
  env->set_max_write(3);
  auto f = env->open_journal(p).value();
  ASSERT_TRUE(f.append_line("0123456789").has_value());
  EXPECT_EQ(read_file(p), "0123456789\n");
  EXPECT_EQ(env->writes(), 4);
}

TEST(JournalFile, FailedCutBackMakesTheNextRowStartOnItsOwnLine) {
  TempDir dir;
  const fs::path p = dir / "j.jsonl";
  auto env = FaultFileEnv::make();
  auto f = env->open_journal(p).value();
  env->set_free_space(3);
  env->fail_truncates(1);
  ASSERT_FALSE(f.append_line("abcdef").has_value());
  EXPECT_EQ(read_file(p), "abc");
  EXPECT_TRUE(f.ends_mid_line());
  env->set_free_space(std::nullopt);
  ASSERT_TRUE(f.append_line("next").has_value());
  EXPECT_EQ(read_file(p), "abc\nnext\n");
}

// Two handles on one journal: a failed row of one never cuts into rows of the other, and a
// revalidated handle learns where the file really ends (and whether it ends mid-line).
TEST(JournalFile, AnotherHandlesRowsAreNeverCutAndItsTailIsSeen) {
  TempDir dir;
  const fs::path p = dir / "j.jsonl";
  auto env = FaultFileEnv::make();
  auto a = env->open_journal(p).value();
  auto b = env->open_journal(p).value();
  ASSERT_TRUE(a.append_line("from-a").has_value());
  env->set_free_space(3);
  ASSERT_FALSE(b.append_line("from-b").has_value());  // b has not seen a's row
  EXPECT_EQ(read_file(p), "from-a\n");
  env->set_free_space(std::nullopt);

  ASSERT_TRUE(a.append("tor").has_value());  // a leaves a torn line
  ASSERT_TRUE(b.revalidate().has_value());
  EXPECT_EQ(b.size(), 10u);
  EXPECT_TRUE(b.ends_mid_line());
  ASSERT_TRUE(b.append_line("from-b").has_value());
  EXPECT_EQ(read_file(p), "from-a\ntor\nfrom-b\n");
}

TEST(JournalFile, FailedSyncIsReportedAndTheDirectoryWaitsForASuccess) {
  TempDir dir;
  const fs::path p = dir / "j.jsonl";
  auto env = FaultFileEnv::make();
  auto temp = env->create_new(dir / ".j.tmp").value();
  ASSERT_TRUE(temp.append_line("row").has_value());
  env->fail_syncs(1);
  auto s = temp.sync();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().is_os(EIO));
  ASSERT_TRUE(env->replace(temp, p).has_value());
  EXPECT_EQ(temp.path(), p);
  EXPECT_EQ(read_file(p), "row\n");
  ASSERT_TRUE(temp.append_line("more").has_value());  // the replacement keeps taking rows
  EXPECT_EQ(read_file(p), "row\nmore\n");
}

TEST(JournalFile, RevalidateRefusesAPathThatNoLongerNamesTheFile) {
  TempDir dir;
  const fs::path p = dir / "j.jsonl";
  auto env = FileEnv::real();
  {
    auto f = env->open_journal(p).value();
    EXPECT_TRUE(f.revalidate().has_value());
    ::chmod(p.c_str(), 0644);
    EXPECT_TRUE(f.revalidate().has_value());  // a drifted mode is reset
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    fs::rename(p, dir / "moved");
    write_raw(p, "");
    auto swapped = f.revalidate();
    ASSERT_FALSE(swapped.has_value());
    EXPECT_EQ(swapped.error().kind, OsErrorKind::permission_denied);
    EXPECT_EQ(swapped.error().text, "private file path changed during descriptor validation");
  }
  {
    fs::remove(p);
    auto f = env->open_journal(p).value();
    fs::create_hard_link(p, dir / "second-name");
    auto linked = f.revalidate();
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().text, "private file must be a current-user, single-link regular file");
  }
  {
    fs::remove(dir / "second-name");
    fs::remove(p);
    auto f = env->open_journal(p).value();
    fs::remove(p);
    fs::create_symlink(dir / "moved", p);
    auto symlinked = f.revalidate();
    ASSERT_FALSE(symlinked.has_value());
    EXPECT_EQ(symlinked.error().kind, OsErrorKind::permission_denied);
  }
}

TEST(FileEnv, OpeningAJournalRefusesLinksAndNonFiles) {
  TempDir dir;
  auto env = FileEnv::real();
  write_raw(dir / "target", "x\n");
  fs::create_symlink(dir / "target", dir / "link");
  auto link = env->open_journal(dir / "link");
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().is_os(ELOOP)) << link.error().message();

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = env->read_private_file(dir / "fifo");  // must not block
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().kind, OsErrorKind::permission_denied);
  auto fifo_journal = env->open_journal(dir / "fifo");  // nor here
  ASSERT_FALSE(fifo_journal.has_value());
  EXPECT_EQ(fifo_journal.error().text, "private file must be a current-user, single-link regular file");

  auto missing = env->read_private_file(dir / "missing" / "j.jsonl");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A read changes nothing on disk: modes stay as they were, whether the read is let through or
// refused (a file or folder others can write is not trusted).
TEST(FileEnv, ReadingAPrivateFileChangesNoPermission) {
  struct Case {
    const char* name;
    mode_t dir_mode, file_mode;
    const char* refusal;  // null: the read succeeds
  };
  const Case cases[] = {
      {"private", 0700, 0600, nullptr},
      {"readable by all", 0755, 0644, nullptr},
      {"folder others can write", 0775, 0600, "private directory is writable by other users"},
      {"file others can write", 0700, 0666, "private file is writable by other users"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir / "d";
    fs::create_directory(folder);
    write_raw(folder / "f", "text");
    ASSERT_EQ(::chmod((folder / "f").c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.dir_mode), 0);
    auto text = FileEnv::real()->read_private_file(folder / "f");
    if (c.refusal == nullptr) {
      ASSERT_TRUE(text.has_value()) << text.error().message();
      EXPECT_EQ(text->value_or(""), "text");
    } else {
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().kind, OsErrorKind::permission_denied);
      EXPECT_EQ(text.error().text, c.refusal);
    }
    EXPECT_EQ(mode_of(folder), static_cast<unsigned>(c.dir_mode));
    EXPECT_EQ(mode_of(folder / "f"), static_cast<unsigned>(c.file_mode));
  }
}

TEST(FileEnv, ReadFileReadsAsItIsAndChangesNothing) {
  TempDir dir;
  auto env = FileEnv::real();
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  write_raw(shared / "events.jsonl", "a\nb");
  ASSERT_EQ(::chmod((shared / "events.jsonl").c_str(), 0644), 0);

  auto text = env->read_file(shared / "events.jsonl");
  ASSERT_TRUE(text.has_value()) << text.error().message();
  ASSERT_TRUE(text->has_value());
  EXPECT_EQ(**text, "a\nb");
  struct stat st {};
  ASSERT_EQ(::stat((shared / "events.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  for (const fs::path& missing : {dir / "missing", dir / "no-dir" / "events.jsonl"}) {
    auto none = env->read_file(missing);
    ASSERT_TRUE(none.has_value()) << missing;
    EXPECT_FALSE(none->has_value()) << missing;
  }
}

TEST(FileEnv, ReadFileRefusesLinksAndNonFilesWithoutBlocking) {
  TempDir dir;
  auto env = FileEnv::real();
  write_raw(dir / "target", "x\n");
  fs::create_symlink(dir / "target", dir / "link");
  auto link = env->read_file(dir / "link");
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().is_os(ELOOP)) << link.error().message();

  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = env->read_file(dir / "fifo");
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().kind, OsErrorKind::invalid_input);

  auto directory = env->read_file(dir.path());
  ASSERT_FALSE(directory.has_value());
}

TEST(FileEnv, ModeOfTellsWhatIsThereAndNothingWhenMissing) {
  TempDir dir;
  auto env = FileEnv::real();
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  auto mode = env->mode_of(shared);
  ASSERT_TRUE(mode.has_value() && mode->has_value());
  EXPECT_TRUE(S_ISDIR(**mode));
  EXPECT_EQ(**mode & 07777, 01777u);

  write_raw(dir / "file", "x");
  auto file = env->mode_of(dir / "file");
  ASSERT_TRUE(file.has_value() && file->has_value());
  EXPECT_TRUE(S_ISREG(**file));
  for (const fs::path& missing : {dir / "missing", dir / "file" / "below"}) {
    auto none = env->mode_of(missing);
    ASSERT_TRUE(none.has_value()) << missing;
    EXPECT_FALSE(none->has_value()) << missing;
  }
}

TEST(FileEnv, NewJournalIsOwnerPrivateInOwnerPrivateDirectories) {
  TempDir dir;
  const fs::path p = dir / "a" / "b" / "j.jsonl";
  auto f = FileEnv::real()->open_journal(p);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(FileEnv, WriteAtomicallyReplacesWholeOrLeavesTheOldDocument) {
  TempDir dir;
  const fs::path p = dir / "doc.json";
  auto env = FaultFileEnv::make();
  ASSERT_TRUE(env->write_atomically(p, "{\"v\":1}").has_value());
  EXPECT_EQ(read_file(p), "{\"v\":1}");

  env->set_free_space(2);
  auto full = env->write_atomically(p, "{\"v\":2}");
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().is_os(ENOSPC));
  EXPECT_EQ(read_file(p), "{\"v\":1}");
  env->set_free_space(std::nullopt);

  env->fail_syncs(1);
  ASSERT_FALSE(env->write_atomically(p, "{\"v\":3}").has_value());
  EXPECT_EQ(read_file(p), "{\"v\":1}");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";

  ASSERT_TRUE(env->write_atomically(p, "{\"v\":4}").has_value());
  EXPECT_EQ(read_file(p), "{\"v\":4}");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A disk whose file sync first lets a test act on the directory of the write in progress:
// between the temporary's create and its rename.
class MidWriteEnv : public FaultFileEnv {
 public:
  std::function<void()> before_sync;
  bool fail_rename = false;
  int renames = 0;
  OsResult<> sync_file(int fd) override {
    if (before_sync) std::exchange(before_sync, nullptr)();
    return FaultFileEnv::sync_file(fd);
  }
  OsResult<> rename_private_file(const fs::path& t, const fs::path& d) override {
    ++renames;
    if (fail_rename) return std::unexpected(OsError::from_errno(EXDEV));
    return FaultFileEnv::rename_private_file(t, d);
  }
};

std::size_t entries_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

TEST(FileEnv, WriteAtomicallyFaultsAtEveryStepLeaveTheOldDocument) {
  struct Case {
    const char* step;
    void (*arm)(MidWriteEnv&);
    int err;
  };
  const Case cases[] = {
      {"create", [](MidWriteEnv& e) { e.fail_creates(1, EROFS); }, EROFS},
      {"write", [](MidWriteEnv& e) { e.fail_writes(1, EIO); }, EIO},
      {"sync", [](MidWriteEnv& e) { e.fail_syncs(1, EIO); }, EIO},
      {"rename", [](MidWriteEnv& e) { e.fail_rename = true; }, EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir dir;
    const fs::path p = dir / "sub" / "doc.json";
    auto env = std::make_shared<MidWriteEnv>();
    ASSERT_TRUE(env->write_atomically(p, "old").has_value());
    const int creates = env->creates(), writes = env->writes(), syncs = env->syncs(), renames = env->renames;
    c.arm(*env);
    auto r = env->write_atomically(p, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_os(c.err)) << r.error().message();
    EXPECT_EQ(read_file(p), "old");
    EXPECT_EQ(entries_in(dir / "sub"), 1u) << "no temporary file is left behind";
    // Every step went through its seam, up to the one that failed.
    EXPECT_EQ(env->creates(), creates + 1);
    EXPECT_EQ(env->renames, renames + (std::string_view(c.step) == "rename" ? 1 : 0));
    const std::string_view step = c.step;
    if (step != "create") {
      EXPECT_GT(env->writes(), writes);
    }
    if (step == "sync" || step == "rename") {
      EXPECT_GT(env->syncs(), syncs);
    }
  }
}

TEST(FileEnv, WriteAtomicallyRefusesATemporaryReplacedUnderTheWriter) {
  struct Case {
    const char* what;
    void (*swap)(const fs::path& temp);
    std::string_view text;
  };
  const Case cases[] = {
      // Even a private file of the same user is not the file this writer wrote and synced.
      {"another private file",
       [](const fs::path& temp) {
         const fs::path other = temp.parent_path() / "other";
         write_raw(other, "intruder");
         fs::rename(other, temp);
       },
       "private file path changed during descriptor validation"},
      {"a symbolic link",
       [](const fs::path& temp) {
         write_raw(temp.parent_path() / "target", "intruder");
         fs::remove(temp);
         fs::create_symlink("target", temp);
       },
       "private file path changed during descriptor validation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path p = dir / "doc.json";
    auto env = std::make_shared<MidWriteEnv>();
    ASSERT_TRUE(env->write_atomically(p, "old").has_value());
    env->before_sync = [&] {
      for (const auto& e : fs::directory_iterator(dir.path())) {
        if (e.path().filename().string().starts_with(".doc.json.tmp-")) c.swap(e.path());
      }
    };
    auto r = env->write_atomically(p, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, OsErrorKind::permission_denied) << r.error().message();
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_EQ(read_file(p), "old");
  }
}

TEST(FileEnv, WriteAtomicallyRefusesADirectoryMovedAwayMidWrite) {
  TempDir dir;
  const fs::path p = dir / "home" / "doc.json";
  auto env = std::make_shared<MidWriteEnv>();
  ASSERT_TRUE(env->write_atomically(p, "old").has_value());
  env->before_sync = [&] {
    fs::rename(dir / "home", dir / "moved");
    fs::create_directory(dir / "home");
    ::chmod((dir / "home").c_str(), 0700);
  };
  auto r = env->write_atomically(p, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, OsErrorKind::permission_denied) << r.error().message();
  EXPECT_EQ(r.error().text, "private directory path changed during descriptor validation");
  EXPECT_FALSE(fs::exists(p)) << "the directory now at the path was never written";
}

// ---- The one durable replace, for owner-private and shared files ----

struct ReplaceKind {
  const char* name;
  ReplaceOptions options;
};
const ReplaceKind kReplaceKinds[] = {{"owner-private", ReplaceOptions{}}, {"shared", kSharedFile}};

std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    if (n.find(".tmp-") != std::string::npos) out.push_back(n);
  }
  return out;
}

TEST(FileEnvReplace, AFailedSyncOrRenameIsReportedAndLeavesTheOldFile) {
  struct Fault {
    const char* step;
    void (*arm)(FaultFileEnv&);
  };
  const Fault faults[] = {
      {"sync", [](FaultFileEnv& e) { e.fail_syncs(1, EIO); }},
      {"rename", [](FaultFileEnv& e) { e.fail_renames(1, EIO); }},
      {"create", [](FaultFileEnv& e) { e.fail_creates(1, EIO); }},
      {"write", [](FaultFileEnv& e) { e.fail_writes(1, EIO); }},
  };
  for (const auto& kind : kReplaceKinds) {
    for (const auto& f : faults) {
      SCOPED_TRACE(std::string(kind.name) + " " + f.step);
      TempDir dir;
      const fs::path p = dir / "state" / "doc.json";
      auto env = FaultFileEnv::make();
      ASSERT_TRUE(env->replace(p, "old", kind.options).has_value());
      const int renames = env->renames();
      f.arm(*env);
      auto r = env->replace(p, "new", kind.options);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().is_os(EIO)) << r.error().message();
      EXPECT_EQ(read_file(p), "old");
      EXPECT_TRUE(temporaries_in(dir / "state").empty());
      EXPECT_EQ(env->renames(), renames + (std::string_view(f.step) == "rename" ? 1 : 0));
      // The next save goes through.
      ASSERT_TRUE(env->replace(p, "newer", kind.options).has_value());
      EXPECT_EQ(read_file(p), "newer");
    }
  }
}

TEST(FileEnvReplace, ConcurrentSavesAllLandAndReadersNeverSeeATornFile) {
  for (const auto& kind : kReplaceKinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const fs::path p = dir / "gateway" / "state.json";
    auto env = FileEnv::real();
    // Every document is long enough that a torn one cannot pass for a whole one.
    auto doc = [](int writer, int i) {
      return "{\"w\":" + std::to_string(writer) + ",\"i\":" + std::to_string(i) + ",\"pad\":\"" +
             std::string(4096, 'x') + "\"}";
    };
    ASSERT_TRUE(env->replace(p, doc(0, 0), kind.options).has_value());
    constexpr int kWriters = 6, kSaves = 40;
    std::atomic<int> failed{0}, torn{0}, writers_left{kWriters};
    std::vector<std::thread> threads;
    for (int w = 1; w <= kWriters; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < kSaves; ++i) {
          if (!env->replace(p, doc(w, i), kind.options)) ++failed;
        }
        --writers_left;
      });
    }
    threads.emplace_back([&] {
      while (writers_left.load() > 0) {
        const std::string seen = read_file(p);
        if (!seen.starts_with("{\"w\":") || !seen.ends_with(std::string(4096, 'x') + "\"}")) ++torn;
      }
    });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(temporaries_in(dir / "gateway").empty());
  }
}

TEST(FileEnvReplace, TemporariesOfAKilledWriterAreSweptOnceStale) {
  for (const auto& kind : kReplaceKinds) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const fs::path p = dir / "store" / "state.json";
    auto env = FileEnv::real();
    ASSERT_TRUE(env->replace(p, "v1", kind.options).has_value());
    // What killed writers left: unlocked temporaries, most last changed long ago.
    auto leave = [&](bool stale) {
      const fs::path t = dir / "store" / atomic_temp_name("state.json");
      write_raw(t, "half");
      if (stale) {
        const auto old = std::chrono::system_clock::now() - kAbandonedAtomicTempAge - std::chrono::minutes(1);
        const timespec ts{std::chrono::system_clock::to_time_t(old), 0};
        const timespec times[2] = {ts, ts};
        EXPECT_EQ(::utimensat(AT_FDCWD, t.c_str(), times, 0), 0);
      }
      return t;
    };
    std::vector<fs::path> stale;
    for (int i = 0; i < 20; ++i) stale.push_back(leave(true));
    const fs::path fresh = leave(false);
    // A stale-looking temporary a live writer still holds is its own.
    const fs::path held = leave(true);
    const int held_fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held_fd, 0);
    ASSERT_EQ(::flock(held_fd, LOCK_EX), 0);
    const fs::path other = dir / "store" / atomic_temp_name("other.json");
    write_raw(other, "another file's");
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), nullptr, 0), 0);

    ASSERT_TRUE(env->replace(p, "v2", kind.options).has_value());
    for (const auto& t : stale) EXPECT_FALSE(fs::exists(t)) << t;
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(fs::exists(held));
    EXPECT_TRUE(fs::exists(other));
    ::close(held_fd);
    EXPECT_EQ(read_file(p), "v2");
  }
}

TEST(FileEnvReplace, SharedFilesTakeTheirModeAndPiecesCommitUnderAnotherName) {
  TempDir dir;
  auto env = FaultFileEnv::make();
  const mode_t old_mask = ::umask(022);
  const fs::path doc = dir / "cache" / "refs" / "main";
  ASSERT_TRUE(env->replace(doc, "abc", ReplaceOptions{false, 0664}).has_value());
  EXPECT_EQ(fs::status(doc).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  ::umask(old_mask);

  // A download: filled in pieces, then named by what it turned out to be.
  auto pending = env->begin_replace(dir / "cache" / "blobs" / "file-key");
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  ASSERT_TRUE(pending->write("hello ").has_value());
  ASSERT_TRUE(pending->write("world").has_value());
  const fs::path temp = pending->temp_path();
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_FALSE(pending->commit(dir / "elsewhere" / "digest").has_value()) << "only within its own directory";
  ASSERT_TRUE(pending->commit(dir / "cache" / "blobs" / "digest").has_value());
  EXPECT_EQ(read_file(dir / "cache" / "blobs" / "digest"), "hello world");
  EXPECT_FALSE(fs::exists(temp));

  // Dropped before its commit: nothing is left.
  fs::path dropped;
  {
    auto abandoned = env->begin_replace(dir / "cache" / "blobs" / "file-key");
    ASSERT_TRUE(abandoned.has_value());
    dropped = abandoned->temp_path();
    ASSERT_TRUE(abandoned->write("partial").has_value());
  }
  EXPECT_FALSE(fs::exists(dropped));
  auto given_up = env->begin_replace(dir / "cache" / "blobs" / "file-key");
  ASSERT_TRUE(given_up.has_value());
  ASSERT_TRUE(given_up->write("partial").has_value());
  given_up->abandon();
  EXPECT_FALSE(fs::exists(given_up->temp_path()));
  EXPECT_FALSE(given_up->commit(dir / "cache" / "blobs" / "digest").has_value()) << "nothing left to commit";
  EXPECT_EQ(read_file(dir / "cache" / "blobs" / "digest"), "hello world");
  EXPECT_FALSE(env->begin_replace(dir / "x", ReplaceOptions{}).has_value())
      << "owner-private documents are written whole";

  // A copy of another file, and a link put in place of an old one.
  ASSERT_TRUE(env->replace_with_copy(dir / "install" / "model.bin", dir / "cache" / "blobs" / "digest").has_value());
  EXPECT_EQ(read_file(dir / "install" / "model.bin"), "hello world");
  fs::create_directories(dir / "cache" / "snap");
  fs::create_symlink("../blobs/old", dir / "cache" / "snap" / "f");
  ASSERT_TRUE(env->replace_symlink(dir / "cache" / "snap" / "f", "../blobs/digest").has_value());
  EXPECT_EQ(fs::read_symlink(dir / "cache" / "snap" / "f"), "../blobs/digest");
  EXPECT_EQ(read_file(dir / "cache" / "snap" / "f"), "hello world");
  env->fail_renames(1, EIO);
  EXPECT_FALSE(env->replace_symlink(dir / "cache" / "snap" / "f", "../blobs/other").has_value());
  EXPECT_EQ(fs::read_symlink(dir / "cache" / "snap" / "f"), "../blobs/digest");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cache" / "snap"), fs::directory_iterator()), 1);
}

TEST(OsError, BuiltFromErrnoInOnePlace) {
  const OsError e = OsError::from_errno(ENOSPC);
  EXPECT_EQ(e.kind, OsErrorKind::os);
  EXPECT_EQ(e.os_errno, ENOSPC);
  EXPECT_EQ(e.message(), "No space left on device (os error 28)");
  EXPECT_EQ(e.with_prefix("prior row: ").message(), "prior row: No space left on device (os error 28)");
  EXPECT_EQ(OsError::would_block("busy").message(), "busy");
  EXPECT_TRUE(OsError::from_errno(ENOENT).is_not_found());
  EXPECT_FALSE(OsError::other("x").is_not_found());
}

}  // namespace
}  // namespace gax_base
