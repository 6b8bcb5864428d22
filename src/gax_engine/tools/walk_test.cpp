/*
 * Checks the directory walk against real temporary trees and the glob, quoting and path helpers
 * against tables of inputs. Walk results are sorted before comparison, because directory order is
 * unspecified. Expected paths are built from the same root text that was passed in, so the cases
 * also pin how paths are spelled.
 */
#include "gax_engine/tools/internal/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "gax_engine/tools/internal/test_support.hpp"
#include "gax_testing/unprivileged.hpp"

namespace gax_engine::tools {
namespace {

using gax_engine::testing::TempDir;

std::vector<std::string> walk_sorted(const std::filesystem::path& root) {
  std::vector<std::string> seen;
  auto r = walk_files(root, [&](const std::filesystem::path& p) { seen.push_back(p.string()); });
  // The error is streamed only when the check fails; calling error() on a successful result would
  // be undefined.
  EXPECT_TRUE(r.has_value()) << r.error();
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST(WalkFiles, VisitsRegularFilesAndSkipsHiddenBuildAndCacheNamesAtAnyDepth) {
  TempDir t;
  t.write("a.txt", "a");
  t.write("src/lib/mod.rs", "m");
  t.write("src/.hidden.rs", "h");
  t.write(".git/config", "c");
  t.write("src/target/out.rs", "o");
  t.write("deep/node_modules/x.js", "x");
  t.write("deep/__pycache__/x.pyc", "x");
  // These two differ from the skipped name by case and by one letter, and both must be kept.
  t.write("Target/kept.rs", "k");
  t.write("targets/kept.rs", "k");
  const auto root = t.path().string();
  // Uppercase letters sort before lowercase ones, which puts "Target" first.
  EXPECT_EQ(walk_sorted(t.path()), (std::vector<std::string>{root + "/Target/kept.rs", root + "/a.txt",
                                                             root + "/src/lib/mod.rs", root + "/targets/kept.rs"}));
}

TEST(WalkFiles, RootFileIsVisitedAloneEvenWithASkippedNameAndDottedRootDirIsWalked) {
  TempDir t;
  const auto hidden = t.write(".env", "x");
  // The name would be skipped inside a tree, but as the root it is visited.
  EXPECT_EQ(walk_sorted(hidden), std::vector<std::string>{hidden.string()});
  t.write(".cfg/inner.toml", "x");
  EXPECT_EQ(walk_sorted(t / ".cfg"), std::vector<std::string>{t.str(".cfg/inner.toml")});
}

TEST(WalkFiles, SymbolicLinksAreNeitherVisitedNorFollowed) {
  TempDir t;
  t.write("real/file.rs", "x");
  std::filesystem::create_symlink(t / "real/file.rs", t / "link_file.rs");
  std::filesystem::create_directory_symlink(t / "real", t / "link_dir");
  // The file is reachable by three paths, and only the one without a link is reported.
  EXPECT_EQ(walk_sorted(t.path()), std::vector<std::string>{t.str("real/file.rs")});
}

TEST(WalkFiles, KeepsRootTextUnnormalised) {
  TempDir t;
  t.write("x.md", "x");
  // Child paths are appended to the root as given, so the "." stays in the result.
  EXPECT_EQ(walk_sorted(t / "."), std::vector<std::string>{t.str("./x.md")});
}

TEST(WalkFiles, MissingRootAndUnreadableSubdirectoryFailTheWholeWalk) {
  TempDir t;
  std::vector<std::string> seen;
  auto missing = walk_files(t / "nope", [&](const auto& p) { seen.push_back(p); });
  // The failed stat on the root is not reported itself; the message comes from the attempt to open
  // it as a directory.
  EXPECT_EQ(missing.error(), "failed to read dir '" + t.str("nope") + "': No such file or directory");

  // Directory permissions do not bind root: there the walk runs as an unprivileged user, on a tree
  // that user owns.
  gax_testing::UnprivilegedDir u;
  u.write("locked/secret.rs", "x");
  u.write("open.rs", "x");
  // Mode 0 removes the read permission that opening the directory needs.
  ASSERT_EQ(chmod((u / "locked").c_str(), 0), 0);
  // The outcome comes back as text, with an empty string for success. The visited files are not
  // compared, since directory order decides whether open.rs is reached before the failure.
  const std::string failure = gax_testing::as_unprivileged([&]() -> std::string {
    std::vector<std::string> visited;
    auto r = walk_files(u.path(), [&](const auto& p) { visited.push_back(p); });
    if (r) return "the walk succeeded";
    const std::string want = "failed to read dir '" + (u / "locked").string() + "': Permission denied";
    return r.error() == want ? "" : r.error();
  });
  EXPECT_EQ(failure, "");
}

TEST(WalkHelpers, SkipNamesAndTextExtensions) {
  for (auto name : {".git", ".", "..x", "target", "node_modules", "__pycache__"}) EXPECT_TRUE(should_skip_name(name));
  // An empty name has no first character to test and is not skipped.
  for (auto name : {"", "Target", "targets", "src", "node_module"}) EXPECT_FALSE(should_skip_name(name)) << name;

  // The last dot decides: "a.b.toml" is judged by "toml".
  for (auto p : {"main.rs", "a.h", "config.yml", "dir/x.json", ".bashrc.sh", "a.b.toml"})
    EXPECT_TRUE(is_text_file(p)) << p;
  // "name." has an empty extension, and the dot in "dir.rs/file" belongs to the directory, so
  // neither is accepted.
  for (auto p : {"notes.TXT", "Makefile", "archive.tar.gz", ".md", "name.", "dir.rs/file", "x.RS"})
    EXPECT_FALSE(is_text_file(p)) << p;
}

struct GlobCase {
  const char* glob;
  const char* haystack;
  bool want;
};

TEST(GlobToRegex, TranslatesWildcardsAndQuotesEverythingElse) {
  // Pins the expression itself: anchors at both ends, an optional group for the directories, and
  // an escaped dot.
  EXPECT_EQ(glob_to_regex("src/**/mod.rs")->pattern(), "^src/(?:.*/)?mod\\.rs$");
  const GlobCase cases[] = {
      {"src/**/mod.rs", "src/mod.rs", true},
      {"src/**/mod.rs", "src/a/b/mod.rs", true},
      {"src/**/mod.rs", "src2/mod.rs", false},
      {"*.rs", "main.rs", true},
      {"*.rs", "a/main.rs", false},
      {"*.rs", "main.rsx", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"**", "a/b/c", true},
      {"**", "", true},
      {"**", "a\nb", false},
      {"**/", "", true},
      {"**/", "a/b/", true},
      {"**/", "a", false},
      {"[ab].{x,y}", "[ab].{x,y}", true},
      {"[ab].txt", "a.txt", false},
      {"a\\b", "a\\b", true},
      {"(x)+", "(x)+", true},
      {"(x)+", "xx", false},
      {"é?.md", "éz.md", true},
      {"?", "é", true},
      {"data.csv", "dataXcsv", false},
  };
  for (const auto& c : cases) {
    auto re = glob_to_regex(c.glob);
    // Stops here on a failed translation, because the next line dereferences the result.
    ASSERT_TRUE(re.has_value()) << c.glob;
    EXPECT_EQ(re->matches(c.haystack), c.want) << c.glob << " vs " << c.haystack;
  }
}

TEST(GlobToRegex, CompilerRefusalIsReported) {
  // Far past the compiler's program size budget.
  std::string huge;
  // Builds 400,000 wildcards, each of which adds to the compiled program.
  for (int i = 0; i < 200000; ++i) huge += "?*";
  auto re = glob_to_regex(huge);
  ASSERT_FALSE(re.has_value());
  EXPECT_TRUE(re.error().starts_with("invalid glob pattern: ")) << re.error();
}

TEST(GlobHaystack, NameOrRootRelativePath) {
  // The slash field says whether the pattern has a slash. When it is false, the root has no
  // influence on the result.
  struct Case {
    bool slash;
    const char* path;
    const char* root;
    const char* want;
  } cases[] = {
      {false, "docs/readme.md", "/anything", "readme.md"},
      {false, "dir\\win.md", ".", "win.md"},
      {false, "plain", ".", "plain"},
      {false, "ends/", ".", ""},
      {true, "./docs/readme.md", ".", "docs/readme.md"},
      {true, "src2/a.rs", "src", "2/a.rs"},
      {true, "/abs/root/x/y.rs", "/abs/root", "x/y.rs"},
      {true, "C:\\r\\x\\y.rs", "C:\\r", "x/y.rs"},
      {true, "other/x.rs", "/abs", "other/x.rs"},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_haystack(c.slash, c.path, c.root), c.want) << c.path;
}

TEST(ShellQuote, WrapsInSingleQuotes) {
  // Without the C++ escapes the expected text is 'it'\''s'.
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
  // Dollar signs, backticks and double quotes have no special meaning inside single quotes, so
  // they pass through unchanged.
  EXPECT_EQ(shell_quote("$(rm -rf /) `x` \"y\""), "'$(rm -rf /) `x` \"y\"'");
}

TEST(LocalResolve, JoinsRelativePathsToTheWorkingDirectory) {
  TempDir t;
  // Declared after the temporary directory, so it is destroyed first and the process leaves the
  // directory before it is removed.
  gax_engine::testing::ScopedCwd cwd(t.path());
  // Read back from the system, because the temporary path may pass through a link and be spelled
  // differently.
  const auto here = std::filesystem::current_path().string();
  EXPECT_EQ(local_resolve("notes.txt")->string(), here + "/notes.txt");
  // Joining does not collapse ".." or ".", so both remain in the result.
  EXPECT_EQ(local_resolve("../x")->string(), here + "/../x");
  EXPECT_EQ(local_resolve(".")->string(), here + "/.");
  EXPECT_EQ(local_resolve("/etc/hosts")->string(), "/etc/hosts");
}

}  // namespace
}  // namespace gax_engine::tools
