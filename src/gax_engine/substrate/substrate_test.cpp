#include "gax_engine/substrate/internal/substrate.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "gax_async/runtime.hpp"
#include "gax_engine/substrate/internal/test_processes.hpp"
#include "gax_engine/substrate/internal/text.hpp"
#include "gax_engine/tools/internal/test_support.hpp"

namespace gax_engine::substrate {
namespace {

using gax_async::block_on;
using gax_engine::testing::ScopedCwd;
using gax_engine::testing::slurp;
using gax_engine::testing::TempDir;

struct LocalFiles : ::testing::Test {
  TempDir dir;
  LocalSubstrate local{::gax_engine::testing::test_processes()};

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LocalFiles, ReadTextNeedsValidUtf8) {
  dir.write("ok.txt", "h\xC3\xA9llo");
  EXPECT_EQ(block_on(local.read_text(dir.str("ok.txt"))).value(), "h\xC3\xA9llo");
  dir.write("bad.txt", "\xC3\x28");
  EXPECT_EQ(block_on(local.read_text(dir.str("bad.txt"))).error(),
            "failed to read file '" + dir.str("bad.txt") + "': stream did not contain valid UTF-8");
  EXPECT_EQ(block_on(local.read_text(dir.str("none"))).error(),
            "failed to read file '" + dir.str("none") + "': No such file or directory");
  EXPECT_EQ(block_on(local.read_text(dir.str(""))).error(),
            "failed to read file '" + dir.str("") + "': Is a directory");
  // Raw bytes of the same invalid file read fine.
  EXPECT_EQ(block_on(local.read_bytes(dir.str("bad.txt"), std::nullopt, std::nullopt)).value(), (Bytes{0xC3, 0x28}));
}

TEST_F(LocalFiles, ReadBytesSlices) {
  dir.write("ten", "0123456789");
  struct Case {
    std::optional<std::uint64_t> offset, limit;
    std::string want;
  } cases[] = {
      {4, 3, "456"}, {8, 5, "89"}, {10, std::nullopt, ""},      {std::nullopt, std::nullopt, "0123456789"},
      {0, 0, ""},    {11, 1, ""},  {2, UINT64_MAX, "23456789"},
  };
  for (const auto& c : cases) {
    auto r = block_on(local.read_bytes(dir.str("ten"), c.offset, c.limit));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(r->begin(), r->end()), c.want);
  }
  EXPECT_TRUE(block_on(local.read_bytes(dir.str("none"), 0, 1)).error().starts_with("failed to read file '"));
}

TEST_F(LocalFiles, WriteCreatesParentsAndReplacesAtomically) {
  ASSERT_TRUE(block_on(local.write_text(dir.str("a/b/c.txt"), "one")));
  EXPECT_EQ(slurp(dir / "a/b/c.txt"), "one");
  ASSERT_TRUE(block_on(local.write_bytes(dir.str("a/b/c.txt"), Bytes{'t', 'w', 'o'})));
  EXPECT_EQ(slurp(dir / "a/b/c.txt"), "two");
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "a/b"), {}), 1);

  dir.write("file", "x");
  EXPECT_EQ(block_on(local.write_text(dir.str("file/child.txt"), "y")).error(),
            "failed to create parent dir '" + dir.str("file") + "': Not a directory");
  dir.mkdir("isdir");
  EXPECT_EQ(block_on(local.write_text(dir.str("isdir"), "y")).error(),
            "failed to write file '" + dir.str("isdir") + "': Is a directory");
}

TEST_F(LocalFiles, WriteKeepsTheModeOfTheReplacedFile) {
  const auto f = dir.write("script.sh", "#!/bin/sh\n");
  ASSERT_EQ(chmod(f.c_str(), 0751), 0);
  ASSERT_TRUE(block_on(local.write_text(f.string(), "#!/bin/sh\necho\n")));
  struct stat st {};
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  const mode_t old_mask = umask(022);
  ASSERT_TRUE(block_on(local.write_text(dir.str("fresh.txt"), "x")));
  umask(old_mask);
  ASSERT_EQ(stat(dir.str("fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(LocalFiles, WriteThroughASymbolicLinkChangesTheTargetAndKeepsTheLink) {
  dir.write("real.txt", "old");
  std::filesystem::create_symlink("real.txt", dir / "link.txt");
  ASSERT_TRUE(block_on(local.write_text(dir.str("link.txt"), "new")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.txt"));
  EXPECT_EQ(slurp(dir / "real.txt"), "new");
  // A dangling link creates its target.
  std::filesystem::create_symlink("sub/target.txt", dir / "dangling");
  dir.mkdir("sub");
  ASSERT_TRUE(block_on(local.write_text(dir.str("dangling"), "made")));
  EXPECT_EQ(slurp(dir / "sub/target.txt"), "made");
}

TEST_F(LocalFiles, WriteToAPipeWritesInPlace) {
  const auto fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(block_on(local.write_text(fifo.string(), "through")));
  char buf[16] = {};
  EXPECT_EQ(read(reader, buf, sizeof buf), 7);
  close(reader);
  EXPECT_EQ(std::string(buf), "through");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST_F(LocalFiles, FailedWriteKeepsTheOldContentAndLeavesNoTemporaryFile) {
  const auto f = dir.write("keep.txt", "precious");
  // A file-size limit makes the write fail part-way, even for root.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = block_on(local.write_text(f.string(), std::string(10000, 'x')));
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to write file '" + f.string() + "': File too large");
  EXPECT_EQ(slurp(f), "precious");
  EXPECT_EQ(names(), std::vector<std::string>{"keep.txt"});
}

// Bytes this process has read through read(2) and pread(2) so far.
std::uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

TEST_F(LocalFiles, OnlyRegularFilesAreReadAndOnlyTheAskedForRange) {
  for (const char* device : {"/dev/zero", "/dev/null"}) {
    EXPECT_EQ(block_on(local.read_text(device)).error(),
              std::string("failed to read file '") + device + "': not a regular file");
    EXPECT_EQ(block_on(local.read_bytes(device, 0, 16)).error(),
              std::string("failed to read file '") + device + "': not a regular file");
  }
  // A 1 GiB (sparse) file: 16 bytes asked for, about 16 bytes read.
  const auto big = dir / "big";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, (off_t{1} << 30) - 4), 4);
    ::close(fd);
  }
  const std::uint64_t before = bytes_read_by_process();
  auto head = block_on(local.read_bytes(big.string(), 0, 16));
  auto tail = block_on(local.read_bytes(big.string(), (std::uint64_t{1} << 30) - 6, 100));
  const std::uint64_t read = bytes_read_by_process() - before;
  ASSERT_TRUE(head && tail);
  EXPECT_EQ(std::string(head->begin(), head->end()), std::string("head") + std::string(12, '\0'));
  EXPECT_EQ(std::string(tail->begin(), tail->end()), std::string(2, '\0') + "tail");
  EXPECT_LT(read, 1u << 20) << "read " << read << " bytes for 22";
  EXPECT_TRUE(block_on(local.read_bytes(big.string(), UINT64_MAX, 1))->empty());
}

// Runs fn on a thread and waits a bounded time. A call stuck in open() on a FIFO is released by
// opening the other end, so a failure here never hangs the test binary.
template <class F>
auto bounded(const std::filesystem::path& fifo, int other_end_flags, F fn) {
  auto future = std::async(std::launch::async, fn);
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on the FIFO";
    const int fd = ::open(fifo.c_str(), other_end_flags | O_NONBLOCK);
    future.wait();
    if (fd >= 0) ::close(fd);
  }
  return future.get();
}

TEST_F(LocalFiles, AFifoWithoutItsOtherEndFailsAtOnce) {
  const auto fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto read = bounded(fifo, O_WRONLY, [&] { return block_on(local.read_text(fifo.string())); });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "failed to read file '" + fifo.string() + "': not a regular file");
  auto bytes = bounded(fifo, O_WRONLY, [&] { return block_on(local.read_bytes(fifo.string(), 0, 4)); });
  EXPECT_FALSE(bytes);
  auto written = bounded(fifo, O_RDONLY, [&] { return block_on(local.write_text(fifo.string(), "x")); });
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "failed to write file '" + fifo.string() + "': it is a pipe that no process reads");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST(ReplaceByRename, OnlyWhenWritingInPlaceWouldBeAllowedAndChangeNothingElse) {
  struct Case {
    ReplaceFacts facts;
    bool rename;
  } cases[] = {
      {{true, true, 1, true}, true},
      {{false, true, 1, true}, false},  // a read-only file stays refused
      {{true, false, 1, true}, false},  // another owner's file keeps its owner
      {{true, true, 2, true}, false},   // a hard link keeps sharing the content
      {{true, true, 0, true}, false},
      {{true, true, 1, false}, false},  // a read-only directory cannot take a new entry
  };
  for (const auto& c : cases) EXPECT_EQ(replace_by_rename(c.facts), c.rename);
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// Runs fn in a child process that has dropped root for an unprivileged user, so permission checks
// bind; fn's text comes back (empty for success). Without root the checks already bind, and fn runs
// here.
// Whether this root process can hand files to the unprivileged user and become it (not in a user
// namespace without that id, for instance).
// Why a child of this process cannot become nobody (the call that failed and its error), or empty
// when it can.
std::string why_not_unprivileged() {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return std::string("fork: ") + std::strerror(error);
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    const char* failed = ::setgroups(0, nullptr) != 0                     ? "setgroups(0)"
                         : ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ? "setresgid(65534)"
                         : ::setresuid(kNobody, kNobody, kNobody) != 0    ? "setresuid(65534)"
                                                                          : nullptr;
    if (failed != nullptr) {
      const std::string out = std::string(failed) + ": " + std::strerror(errno);
      (void)!::write(pipe_fds[1], out.data(), out.size());
    }
    ::_exit(failed != nullptr ? 1 : 0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return std::string("waitpid: ") + std::strerror(errno);
  if (!WIFEXITED(status)) return "the child that tried it ended by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0 && out.empty())
    return "the child that tried it exited " + std::to_string(WEXITSTATUS(status));
  return out;
}

std::string as_unprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNogroup, kNogroup, kNogroup) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      out = "cannot drop privileges";
    } else {
      out = fn();
    }
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "child died";
  return out;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(LocalFiles, WritingKeepsRefusalsOwnersModesAndLinks) {
  const bool root = ::geteuid() == 0;
  if (const std::string why = root ? why_not_unprivileged() : std::string(); !why.empty())
    GTEST_SKIP() << "root cannot switch to nobody here (" << why
                 << "), and root bypasses the permission checks this shows; the decision table above covers the choice";
  const uid_t me = root ? kNobody : ::geteuid();
  const gid_t my_group = root ? kNogroup : ::getegid();
  auto own = [&](const std::filesystem::path& p, mode_t mode) {
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    if (root) {
      ASSERT_EQ(::chown(p.c_str(), me, my_group), 0);
    }
  };
  own(dir.path(), 0755);
  // A read-only file in a directory the writer may change: refused, not replaced.
  dir.mkdir("open");
  own(dir / "open", 0755);
  const auto read_only = dir.write("open/ro.txt", "keep");
  own(read_only, 0444);
  // A writable file in a directory the writer may not change: written in place.
  dir.mkdir("closed");
  const auto in_closed = dir.write("closed/w.txt", "old");
  own(in_closed, 0640);
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0555), 0);
  // A file with a second name: both names see the new content.
  const auto linked = dir.write("open/linked.txt", "old");
  own(linked, 0600);
  std::filesystem::create_hard_link(linked, dir / "open/other-name.txt");

  const std::string failures = as_unprivileged([&]() -> std::string {
    std::string out;
    auto r = LocalSubstrate::write_sync(read_only.string(), "overwritten");
    if (r || r.error() != "failed to write file '" + read_only.string() + "': Permission denied")
      out += "read-only file: " + (r ? std::string("written") : r.error()) + "\n";
    r = LocalSubstrate::write_sync(in_closed.string(), "new");
    if (!r) out += "file in read-only dir: " + r.error() + "\n";
    r = LocalSubstrate::write_sync(linked.string(), "new");
    if (!r) out += "hard link: " + r.error() + "\n";
    return out;
  });
  ::chmod((dir / "closed").c_str(), 0755);  // so the fixture can remove it
  EXPECT_EQ(failures, "");
  EXPECT_EQ(slurp(read_only), "keep");
  EXPECT_EQ(mode_of(read_only), 0444u);
  EXPECT_EQ(slurp(in_closed), "new");
  EXPECT_EQ(mode_of(in_closed), 0640u);
  EXPECT_EQ(slurp(linked), "new");
  EXPECT_EQ(slurp(dir / "open/other-name.txt"), "new");
  EXPECT_EQ(mode_of(linked), 0600u);
  EXPECT_EQ(names(), (std::vector<std::string>{"closed", "open"}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "open"), {}), 3);
}

TEST_F(LocalFiles, AGroupWritableFileOfAnotherOwnerKeepsItsOwner) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the test runs as uid " << ::geteuid()
                 << ", not root: only root can make a file owned by another user to write through its group";
  if (const std::string why = why_not_unprivileged(); !why.empty())
    GTEST_SKIP() << "root cannot switch to nobody here: " << why;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  dir.mkdir("shared");
  ASSERT_EQ(::chmod((dir / "shared").c_str(), 0777), 0);
  const auto f = dir.write("shared/team.txt", "old");
  ASSERT_EQ(::chown(f.c_str(), 0, kNogroup), 0);
  ASSERT_EQ(::chmod(f.c_str(), 0664), 0);
  const std::string failure = as_unprivileged([&]() -> std::string {
    auto r = LocalSubstrate::write_sync(f.string(), "new");
    return r ? "" : r.error();
  });
  EXPECT_EQ(failure, "");
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kNogroup);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(slurp(f), "new");
}

TEST_F(LocalFiles, PathStateDistinguishesMissingFromUninspectable) {
  dir.write("f", "x");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(block_on(local.path_state(dir.str("f"))).value(), PathState::Exists);
  EXPECT_EQ(block_on(local.path_state(dir.str("dangling"))).value(), PathState::Exists);
  EXPECT_EQ(block_on(local.path_state(dir.str("missing"))).value(), PathState::Missing);
  EXPECT_EQ(block_on(local.path_state(dir.str("f/below"))).error(),
            "failed to inspect '" + dir.str("f/below") + "': Not a directory");
}

TEST_F(LocalFiles, RelativePathsResolveAgainstTheWorkingDirectory) {
  ScopedCwd cwd(dir.path());
  const std::string here = std::filesystem::current_path().string();
  EXPECT_EQ(local.display_path("notes.txt"), here + "/notes.txt");
  EXPECT_EQ(local.display_path("../x"), here + "/../x");
  EXPECT_EQ(local.display_path("/abs/p"), "/abs/p");
  ASSERT_TRUE(block_on(local.write_text("rel/x.txt", "r")));
  EXPECT_EQ(slurp(dir / "rel/x.txt"), "r");
  EXPECT_EQ(block_on(local.read_text("rel/x.txt")).value(), "r");
}

TEST(Substrate, IdentityAndTerminalsAreUnsupported) {
  LocalSubstrate local(::gax_engine::testing::test_processes());
  EXPECT_EQ(local.name(), "local");
  EXPECT_TRUE(local.is_local());
  EXPECT_EQ(block_on(local.pty_start("sh")).error(), "pty not supported by this substrate");
  EXPECT_EQ(block_on(local.pty_input("s", "x")).error(), "pty not supported by this substrate");
  EXPECT_EQ(block_on(local.pty_read("s")).error(), "pty not supported by this substrate");
  EXPECT_EQ(block_on(local.pty_resize("s", 24, 80)).error(), "pty not supported by this substrate");
  EXPECT_EQ(block_on(local.pty_kill("s")).error(), "pty not supported by this substrate");
}

TEST(Substrate, SecondsPrintAsTheShortestDecimal) {
  EXPECT_EQ(format_seconds(30), "30");
  EXPECT_EQ(format_seconds(2.5), "2.5");
  EXPECT_EQ(format_seconds(0.5), "0.5");
  EXPECT_EQ(format_seconds(0.1), "0.1");
  EXPECT_EQ(format_seconds(1e21), "1000000000000000000000");
}

TEST(Utf8Text, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated 3-byte sequence: one replacement
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98"
       "x",
       "\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 a b\t\n"), "a b");
  EXPECT_EQ(trim_unicode_space(" \xC2\xA0 "), "");
  EXPECT_EQ(floor_char_boundary("a\xC3\xA9", 2), 1u);
  EXPECT_EQ(floor_char_boundary("a\xC3\xA9", 3), 3u);
}

}  // namespace
}  // namespace gax_engine::substrate
