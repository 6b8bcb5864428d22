#include "gax_engine/substrate/substrate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gax_async/runtime.hpp"
#include "gax_engine/substrate/text.hpp"
#include "gax_engine/tools/test_support.hpp"

namespace gax_engine::substrate {
namespace {

using gax_async::block_on;
using gax_engine::testing::ScopedCwd;
using gax_engine::testing::slurp;
using gax_engine::testing::TempDir;

struct LocalFiles : ::testing::Test {
  TempDir dir;
  LocalSubstrate local;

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
  LocalSubstrate local;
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
