#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gax_peers/git_hardening.hpp"
#include "gax_peers/types.hpp"

namespace {

namespace fs = std::filesystem;

TEST(PeerNames, Rules) {
  for (const std::string& n :
       std::vector<std::string>{"a", "agent-1", "my_agent.beta", "a.", "a.b.c", std::string(128, 'x')})
    EXPECT_TRUE(gax_peers::types::is_valid_peer_name(n)) << n;
  for (const std::string& n : std::vector<std::string>{"", std::string(129, 'x'), "-a", ".a", "a..b", "a/b", "a b",
                                                       "caf\xc3\xa9", "..", "a..", "..a"})
    EXPECT_FALSE(gax_peers::types::is_valid_peer_name(n)) << n;
}

struct Command {
  std::vector<std::string> argv{"git"};
  std::map<std::string, std::string> env_set;
  std::vector<std::string> env_remove;
};

std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the command through sh with its environment changes; returns the exit status.
int run(const Command& c) {
  std::string line;
  for (const auto& n : c.env_remove) line += "unset " + n + "; ";
  for (const auto& [k, v] : c.env_set) line += "export " + k + "=" + quote(v) + "; ";
  for (const auto& a : c.argv) line += quote(a) + " ";
  return std::system((line + ">/dev/null 2>&1").c_str());
}

class GitHardening : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "gaxgit-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    root_ = tmpl;
    repo_ = root_ / "repo";
    fs::create_directories(repo_);
    marker_ = root_ / "ran";
    std::string r = quote(repo_.string());
    ASSERT_EQ(std::system(("git init -q " + r + " && git -C " + r + " config user.email a@b && git -C " + r +
                           " config user.name n")
                              .c_str()),
              0);
    // Repository-controlled programs that would leave a marker when run.
    std::string touch = "touch " + quote(marker_.string());
    std::ofstream(repo_ / ".git/hooks/pre-commit") << "#!/bin/sh\n" << touch << "\n";
    fs::permissions(repo_ / ".git/hooks/pre-commit", fs::perms::owner_all);
    std::ofstream(repo_ / ".gitattributes") << "*.txt filter=evil\n";
    std::ofstream(repo_ / "a.txt") << "hello\n";
    ASSERT_EQ(std::system(("git -C " + r + " config filter.evil.clean " + quote("sh -c '" + touch + "; cat'")).c_str()),
              0);
    ASSERT_EQ(std::system(("git -C " + r + " config core.fsmonitor " + quote(touch)).c_str()), 0);
  }
  void TearDown() override { fs::remove_all(root_); }

  Command hardened(std::vector<std::string> rest) {
    Command c;
    gax_peers::harden_git_command(c);
    auto filters = gax_peers::git_filter_overrides({"evil"});
    c.argv.insert(c.argv.end(), filters.begin(), filters.end());
    c.argv.push_back("-C");
    c.argv.push_back(repo_.string());
    c.argv.insert(c.argv.end(), rest.begin(), rest.end());
    return c;
  }

  fs::path root_, repo_, marker_;
};

TEST_F(GitHardening, ArgumentsAndEnvironment) {
  Command c;
  gax_peers::harden_git_command(c);
  c.argv.insert(c.argv.end(), {"-C", "/d", "rev-parse"});
  std::vector<std::string> head(c.argv.begin(), c.argv.begin() + 5);
  EXPECT_EQ(head, (std::vector<std::string>{"git", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"}));
  EXPECT_EQ(std::vector<std::string>(c.argv.end() - 3, c.argv.end()),
            (std::vector<std::string>{"-C", "/d", "rev-parse"}));
  EXPECT_EQ(c.env_set.at("GIT_NO_REPLACE_OBJECTS"), "1");
  EXPECT_EQ(c.env_set.at("GIT_TERMINAL_PROMPT"), "0");
  EXPECT_EQ(gax_peers::git_subcommand_hardening("diff"), (std::vector<std::string>{"--no-ext-diff", "--no-textconv"}));
  EXPECT_TRUE(gax_peers::git_subcommand_hardening("status").empty());
  EXPECT_EQ(gax_peers::filter_drivers_in_config(
                "core.bare=false\nfilter.evil.clean=x\nfilter.a.b.smudge=y\nfilter.evil.smudge=z\n"),
            (std::vector<std::string>{"evil", "a.b"}));
}

TEST_F(GitHardening, RepositoryProgramsDoNotRun) {
  ASSERT_EQ(run(hardened({"status"})), 0);
  ASSERT_EQ(run(hardened({"add", "a.txt"})), 0);
  ASSERT_EQ(run(hardened({"commit", "-qm", "x"})), 0);
  EXPECT_FALSE(fs::exists(marker_)) << "a repository-configured program ran";
  // Control: the same steps without hardening do run them.
  Command plain;
  plain.argv = {"git", "-C", repo_.string(), "commit", "--allow-empty", "-qm", "y"};
  ASSERT_EQ(run(plain), 0);
  EXPECT_TRUE(fs::exists(marker_));
}

}  // namespace
