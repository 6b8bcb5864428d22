#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "gax_engine/substrate/internal/test_processes.hpp"
#include "gax_engine/tools/internal/tool_test_support.hpp"

namespace gax_engine::tools {
namespace {

using gax_engine::testing::J;
using gax_engine::testing::ScopedCwd;
using gax_engine::testing::TempDir;
using gax_engine::testing::ToolHarness;
namespace json = boost::json;

std::vector<std::string> strings(const json::value& arr) {
  std::vector<std::string> out;
  for (const auto& v : arr.as_array()) out.emplace_back(v.as_string());
  return out;
}

std::set<std::string> string_set(const json::value& arr) {
  auto v = strings(arr);
  return {v.begin(), v.end()};
}

struct SearchTools : ::testing::Test {
  TempDir dir;
  ToolHarness h;
  void SetUp() override {
    dir.write("src/main.rs", "fn helper() {}\r\nfn main() {\r\n    helper();\r\n}\r\n");
    dir.write("src/lib/mod.rs", "pub fn main_like() {}\n");
    dir.write("notes.TXT", "fn main() {}\n");
    dir.write("README.md", "no functions here\n");
    dir.write(".git/HEAD.rs", "fn main() {}\n");
    dir.write("target/debug/x.rs", "fn main() {}\n");
  }
};

TEST_F(SearchTools, FindMatchesFileNamesOrRootRelativePaths) {
  auto r = h.ok("find_files", json::object{{"pattern", "*.rs"}, {"path", dir.str("")}});
  EXPECT_EQ(string_set(r.at("files")), (std::set<std::string>{dir.str("src/main.rs"), dir.str("src/lib/mod.rs")}));
  EXPECT_EQ(r.at("count").to_number<int>(), 2);
  EXPECT_FALSE(r.at("truncated").as_bool());

  r = h.ok("find_files", json::object{{"pattern", "src/*.rs"}, {"path", dir.str("")}});
  EXPECT_EQ(strings(r.at("files")), std::vector<std::string>{dir.str("src/main.rs")});
  r = h.ok("find_files", json::object{{"pattern", "src/**/mod.rs"}, {"path", dir.str("")}});
  EXPECT_EQ(strings(r.at("files")), std::vector<std::string>{dir.str("src/lib/mod.rs")});
}

TEST_F(SearchTools, FindTruncatedOnlyWhenAFurtherMatchExists) {
  dir.write("src/third.rs", "");
  auto r = h.ok("find_files", json::object{{"pattern", "*.rs"}, {"path", dir.str("")}, {"max_results", 1}});
  EXPECT_EQ(r.at("count").to_number<int>(), 1);
  EXPECT_TRUE(r.at("truncated").as_bool());
  r = h.ok("find_files", json::object{{"pattern", "*.rs"}, {"path", dir.str("")}, {"max_results", 3}});
  EXPECT_EQ(r.at("count").to_number<int>(), 3);
  EXPECT_FALSE(r.at("truncated").as_bool());
  r = h.ok("find_files", json::object{{"pattern", "main.rs"}, {"path", dir.str("")}, {"max_results", 1}});
  EXPECT_FALSE(r.at("truncated").as_bool());
  r = h.ok("find_files", json::object{{"pattern", "*.rs"}, {"path", dir.str("")}, {"max_results", 0}});
  EXPECT_EQ(r.at("count").to_number<int>(), 0);
  EXPECT_TRUE(r.at("truncated").as_bool());
}

TEST_F(SearchTools, DefaultPathIsTheWorkingDirectoryWithItsDot) {
  ScopedCwd cwd(dir.path());
  const std::string here = std::filesystem::current_path().string();
  for (auto params : {J(R"({"pattern":"mod.rs"})"), J(R"({"pattern":"mod.rs","path":null})")}) {
    auto r = h.ok("find_files", params);
    EXPECT_EQ(strings(r.at("files")), std::vector<std::string>{here + "/./src/lib/mod.rs"});
  }
  EXPECT_EQ(h.ok("list_dir", J("{}")).at("path").as_string(), here + "/.");
}

TEST_F(SearchTools, FindAndGrepReportBadRootsAndPatterns) {
  EXPECT_EQ(h.err("find_files", json::object{{"pattern", "*"}, {"path", dir.str("nope")}}),
            "failed to read dir '" + dir.str("nope") + "': No such file or directory");
  EXPECT_EQ(h.err("grep_files", json::object{{"pattern", "x"}, {"path", dir.str("nope")}}),
            "failed to read dir '" + dir.str("nope") + "': No such file or directory");
  auto e = h.err("grep_files", json::object{{"pattern", "("}, {"path", dir.str("")}});
  EXPECT_TRUE(e.starts_with("invalid regex pattern: ")) << e;
  EXPECT_GT(e.size(), std::string("invalid regex pattern: ").size());
}

TEST_F(SearchTools, GrepReadsTextFilesOnlyAndStripsLineEndings) {
  dir.write("big/main.rs", std::string(600 * 1024, 'x') + "\nfn main() {}\n");
  dir.write("bad/utf.rs", "fn main() {} \xff\n");
  auto r = h.ok("grep_files", json::object{{"pattern", "fn main\\("}, {"path", dir.str("")}});
  EXPECT_EQ(gax_json::write(r),
            gax_json::write(json::object{
                {"count", 1},
                {"matches",
                 json::array{json::object{{"line", 2}, {"path", dir.str("src/main.rs")}, {"text", "fn main() {"}}}},
                {"truncated", false}}));
  // Unicode-aware, case-sensitive, unanchored.
  dir.write("u.txt", "Grüße aus Köln\ngrüße\n");
  r = h.ok("grep_files", json::object{{"pattern", "^Gr.ße"}, {"path", dir.str("u.txt")}});
  EXPECT_EQ(r.at("count").to_number<int>(), 1);
  EXPECT_EQ(r.at("matches").at(0).at("path").as_string(), dir.str("u.txt"));
}

TEST_F(SearchTools, GrepTruncationAndMaxResults) {
  dir.write("many.txt", "hit 1\nhit 2\nhit 3\n");
  auto run = [&](json::value max) {
    json::object p{{"pattern", "hit"}, {"path", dir.str("many.txt")}};
    if (!max.is_null()) p["max_results"] = max;
    return h.ok("grep_files", p);
  };
  auto r = run(2);
  EXPECT_EQ(r.at("count").to_number<int>(), 2);
  EXPECT_TRUE(r.at("truncated").as_bool());
  r = run(3);
  EXPECT_EQ(r.at("count").to_number<int>(), 3);
  EXPECT_FALSE(r.at("truncated").as_bool());
  r = run(0);
  EXPECT_EQ(r.at("count").to_number<int>(), 0);
  EXPECT_TRUE(r.at("truncated").as_bool());
  r = run("1");  // not a count: the default 50
  EXPECT_EQ(r.at("count").to_number<int>(), 3);
  r = h.ok("grep_files", json::object{{"pattern", "absent"}, {"path", dir.str("")}, {"max_results", 0}});
  EXPECT_FALSE(r.at("truncated").as_bool());
}

TEST_F(SearchTools, ListDirShowsOneLevelWithSizes) {
  TempDir d;
  d.mkdir(".git");
  d.write("build.rs", "12345");
  d.mkdir("target");
  d.mkdir("src");
  std::filesystem::create_directory_symlink(d / "src", d / "link");
  auto r = h.ok("list_dir", json::object{{"path", d.str("")}});
  auto entries = r.at("entries").as_array();
  std::sort(entries.begin(), entries.end(), [](const json::value& a, const json::value& b) {
    return a.at("name").as_string() < b.at("name").as_string();
  });
  EXPECT_EQ(gax_json::write(entries),
            gax_json::write(json::array{
                json::object{{"is_dir", false}, {"name", "build.rs"}, {"path", d.str("build.rs")}, {"size_bytes", 5}},
                json::object{{"is_dir", false}, {"name", "link"}, {"path", d.str("link")}, {"size_bytes", nullptr}},
                json::object{{"is_dir", true}, {"name", "src"}, {"path", d.str("src")}, {"size_bytes", nullptr}},
            }));
  EXPECT_EQ(r.at("path").as_string(), d.str(""));
  EXPECT_EQ(h.err("list_dir", json::object{{"path", d.str("build.rs")}}),
            "failed to read dir '" + d.str("build.rs") + "': Not a directory");
}

// A substrate that claims not to be local and answers every command with canned output, recording it.
class CannedSubstrate : public substrate::LocalSubstrate {
 public:
  explicit CannedSubstrate(std::string out, bool cut = false)
      : LocalSubstrate(::gax_engine::testing::test_processes()), out_(std::move(out)), cut_(cut) {}
  bool is_local() const override { return false; }
  substrate::Task<substrate::Result<substrate::SubstrateCommandOutput>> run_command(
      std::string command, std::optional<double> timeout) override {
    commands.push_back(command);
    timeouts.push_back(timeout.value_or(-1));
    co_return substrate::SubstrateCommandOutput{out_, "", 1, cut_};
  }
  std::vector<std::string> commands;
  std::vector<double> timeouts;

 private:
  std::string out_;
  bool cut_;
};

TEST(SearchCommandRoute, CommandsQuoteEveryOperandAndNeverTakeThemAsOptions) {
  ToolHarness h;
  auto canned = std::make_shared<CannedSubstrate>("");
  h.sub = canned;
  h.ok("find_files", json::object{{"pattern", "*"}, {"path", "-it's"}});
  h.ok("grep_files", json::object{{"pattern", "-e x"}, {"path", "-dir"}});
  h.ok("list_dir", json::object{{"path", "-l"}});
  h.ok("find_files", json::object{{"pattern", "*"}});
  EXPECT_EQ(canned->commands, (std::vector<std::string>{"find './-it'\\''s' -type f", "grep -rnHE -e '-e x' -- '-dir'",
                                                        "ls -1Ap -- '-l'", "find '.' -type f"}));
  EXPECT_EQ(canned->timeouts, (std::vector<double>{30, 30, 30, 30}));
  // find's operator words as paths are guarded as well; names that merely begin with one are not.
  canned->commands.clear();
  for (const char* path : {"!", "(", ")", ",", "!x", "(a", "/abs"})
    h.ok("find_files", json::object{{"pattern", "*"}, {"path", path}});
  EXPECT_EQ(canned->commands, (std::vector<std::string>{"find './!' -type f", "find './(' -type f",
                                                        "find './)' -type f", "find './,' -type f", "find '!x' -type f",
                                                        "find '(a' -type f", "find '/abs' -type f"}));
}

TEST(SearchCommandRoute, FindOutputIsFilteredByNameAndGlob) {
  ToolHarness h;
  h.sub =
      std::make_shared<CannedSubstrate>("./src/main.rs\n./src/.hidden.rs\n./docs/a.md\n\n./src/lib.rs\n./x\\win.rs\n");
  auto r = h.ok("find_files", json::object{{"pattern", "src/*.rs"}});
  EXPECT_EQ(strings(r.at("files")), (std::vector<std::string>{"./src/main.rs", "./src/lib.rs"}));
  r = h.ok("find_files", json::object{{"pattern", "*.rs"}, {"max_results", 2}});
  EXPECT_EQ(strings(r.at("files")), (std::vector<std::string>{"./src/main.rs", "./src/lib.rs"}));
  EXPECT_TRUE(r.at("truncated").as_bool());
  r = h.ok("find_files", json::object{{"pattern", "*.rs"}, {"max_results", 3}});
  EXPECT_FALSE(r.at("truncated").as_bool());
  EXPECT_EQ(h.err("find_files", json::object{{"pattern", std::string(400000, '?')}}).substr(0, 21),
            "invalid glob pattern:");
}

TEST(SearchCommandRoute, GrepOutputLinesNeedFileNumberAndText) {
  ToolHarness h;
  h.sub = std::make_shared<CannedSubstrate>(
      "a.rs:3:fn main() { x: 1 }\r\nno colons here\nb.rs:x:text\nc.rs:+7:plus\nBinary file d matches\n"
      "e.rs:99999999999999999999999:big\nf.rs:12:\n");
  auto r = h.ok("grep_files", json::object{{"pattern", "x"}});
  EXPECT_EQ(gax_json::write(r.at("matches")),
            gax_json::write(json::array{
                json::object{{"line", 3}, {"path", "a.rs"}, {"text", "fn main() { x: 1 }"}},
                json::object{{"line", 7}, {"path", "c.rs"}, {"text", "plus"}},
                json::object{{"line", 12}, {"path", "f.rs"}, {"text", ""}},
            }));
  r = h.ok("grep_files", json::object{{"pattern", "x"}, {"max_results", 2}});
  EXPECT_EQ(r.at("count").to_number<int>(), 2);
  EXPECT_TRUE(r.at("truncated").as_bool());
}

TEST(SearchCommandRoute, OutputCutAtTheLimitDropsTheIncompleteLineAndSaysSo) {
  ToolHarness h;
  h.sub = std::make_shared<CannedSubstrate>("./a.rs\n./b.rs\n./c.r", true);
  auto r = h.ok("find_files", json::object{{"pattern", "*"}});
  EXPECT_EQ(strings(r.at("files")), (std::vector<std::string>{"./a.rs", "./b.rs"}));
  EXPECT_TRUE(r.at("truncated").as_bool());
  h.sub = std::make_shared<CannedSubstrate>("a.rs:1:x\nb.rs:2:x and mo", true);
  r = h.ok("grep_files", json::object{{"pattern", "x"}});
  EXPECT_EQ(r.at("count").to_number<int>(), 1);
  EXPECT_TRUE(r.at("truncated").as_bool());
  h.sub = std::make_shared<CannedSubstrate>("src/\nREADME.m", true);
  r = h.ok("list_dir", json::object{{"path", "."}});
  ASSERT_EQ(r.at("entries").as_array().size(), 1u);
  EXPECT_EQ(r.at("entries").at(0).at("name").as_string(), "src");
  // Without a line feed at all nothing complete remains.
  h.sub = std::make_shared<CannedSubstrate>("./only-part-of-a-path", true);
  r = h.ok("find_files", json::object{{"pattern", "*"}});
  EXPECT_EQ(r.at("count").to_number<int>(), 0);
  EXPECT_TRUE(r.at("truncated").as_bool());
}

TEST(SearchCommandRoute, LsOutputBecomesEntries) {
  ToolHarness h;
  h.sub = std::make_shared<CannedSubstrate>("src/\n.git/\nbuild.rs\ntarget/\n\n");
  auto r = h.ok("list_dir", json::object{{"path", "."}});
  EXPECT_EQ(
      gax_json::write(r),
      gax_json::write(json::object{
          {"entries",
           json::array{
               json::object{{"is_dir", true}, {"name", "src"}, {"path", "./src"}, {"size_bytes", nullptr}},
               json::object{{"is_dir", false}, {"name", "build.rs"}, {"path", "./build.rs"}, {"size_bytes", nullptr}},
           }},
          {"path", "."}}));
  EXPECT_EQ(h.ok("list_dir", json::object{{"path", "dir//"}}).at("entries").at(0).at("path").as_string(), "dir/src");
}

}  // namespace
}  // namespace gax_engine::tools

namespace gax_engine::tools {
namespace {

// The local substrate behind a substrate that is not local: the tools take their command route
// through a real shell.
class ShellOnlySubstrate : public substrate::LocalSubstrate {
 public:
  ShellOnlySubstrate() : LocalSubstrate(::gax_engine::testing::test_processes()) {}
  bool is_local() const override { return false; }
};

TEST(SearchCommandRoute, RealShellFindsGrepsAndListsOddlyNamedOperands) {
  TempDir dir;
  gax_engine::testing::ScopedCwd cwd(dir.path());
  dir.write("-dash/main.rs", "fn main() {}\n-e is not an option\n");
  dir.write("-dash/it's.txt", "quote\n");
  dir.mkdir("-dash/sub");
  ToolHarness h;
  h.sub = std::make_shared<ShellOnlySubstrate>();

  auto found = h.ok("find_files", json::object{{"pattern", "**/*.rs"}, {"path", "-dash"}});
  EXPECT_EQ(strings(found.at("files")), std::vector<std::string>{"./-dash/main.rs"});

  auto grep = h.ok("grep_files", json::object{{"pattern", "-e is"}, {"path", "-dash"}});
  EXPECT_EQ(gax_json::write(grep.at("matches")),
            gax_json::write(
                json::array{json::object{{"line", 2}, {"path", "-dash/main.rs"}, {"text", "-e is not an option"}}}));
  grep = h.ok("grep_files", json::object{{"pattern", "quote"}, {"path", "-dash/it's.txt"}});
  EXPECT_EQ(grep.at("count").to_number<int>(), 1);

  // Directories named like find's operators are searched as directories, not read as expressions
  // ("!" would negate "-type f" and list the directory itself).
  dir.write("!/a.rs", "");
  dir.write("(/b.rs", "");
  found = h.ok("find_files", json::object{{"pattern", "*"}, {"path", "!"}});
  EXPECT_EQ(strings(found.at("files")), std::vector<std::string>{"./!/a.rs"});
  found = h.ok("find_files", json::object{{"pattern", "*"}, {"path", "("}});
  EXPECT_EQ(strings(found.at("files")), std::vector<std::string>{"./(/b.rs"});

  auto listed = h.ok("list_dir", json::object{{"path", "-dash/"}});
  auto entries = listed.at("entries").as_array();
  std::sort(entries.begin(), entries.end(), [](const json::value& a, const json::value& b) {
    return a.at("name").as_string() < b.at("name").as_string();
  });
  EXPECT_EQ(
      gax_json::write(entries),
      gax_json::write(json::array{
          json::object{{"is_dir", false}, {"name", "it's.txt"}, {"path", "-dash/it's.txt"}, {"size_bytes", nullptr}},
          json::object{{"is_dir", false}, {"name", "main.rs"}, {"path", "-dash/main.rs"}, {"size_bytes", nullptr}},
          json::object{{"is_dir", true}, {"name", "sub"}, {"path", "-dash/sub"}, {"size_bytes", nullptr}},
      }));
  EXPECT_EQ(listed.at("path").as_string(), "-dash/");
}

}  // namespace
}  // namespace gax_engine::tools
