#include "gax_process/path_lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gax_testing/temp_dir.hpp"

namespace gax_process {
namespace {

TEST(PathLookup, OnlyAbsoluteEntriesAreSearched) {
  struct Case {
    std::string_view path;
    std::vector<std::filesystem::path> dirs;
  };
  const Case cases[] = {
      {"", {}},         {"/usr/bin", {"/usr/bin"}}, {"/a::/b", {"/a", "/b"}},
      {":/a:", {"/a"}}, {".:bin:./x:/c", {"/c"}},   {"/a/:/a/", {"/a/", "/a/"}},
  };
  for (const Case& c : cases) EXPECT_EQ(path_dirs(c.path), c.dirs) << c.path;
}

struct PathLookupTree : ::testing::Test {
  gax_testing::TempDir tmp;
  std::filesystem::path program(std::string_view rel, mode_t mode) {
    auto p = tmp.write(rel, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p;
  }
};

TEST_F(PathLookupTree, TheFirstExecutableRegularFileWins) {
  program("a/tool", 0644);  // not executable
  tmp.mkdir("b/tool");      // a directory
  auto c = program("c/tool", 0755);
  program("d/tool", 0755);
  const std::string path = tmp.str("a") + ":" + tmp.str("b") + ":" + tmp.str("c") + ":" + tmp.str("d");
  EXPECT_EQ(find_in_path("tool", path), c);
  EXPECT_EQ(find_in_path("other", path), std::nullopt);
  EXPECT_EQ(find_in_path("", path), std::nullopt);
  EXPECT_TRUE(is_executable_file(c));
  EXPECT_FALSE(is_executable_file(tmp / "a/tool"));
  EXPECT_FALSE(is_executable_file(tmp / "b/tool"));
  EXPECT_FALSE(is_executable_file(tmp / "missing"));
}

TEST_F(PathLookupTree, ALinkToAProgramCountsAndARelativeEntryNeverDoes) {
  auto target = program("real/tool", 0755);
  tmp.mkdir("links");
  std::filesystem::create_symlink(target, tmp / "links/tool");
  EXPECT_EQ(find_in_path("tool", tmp.str("links")), tmp / "links/tool");
  // The same directory named relative to the working directory is not searched.
  std::error_code ec;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  auto found = find_in_path("tool", "real:./real");
  std::filesystem::current_path(cwd, ec);
  EXPECT_EQ(found, std::nullopt);
}

}  // namespace
}  // namespace gax_process
