#include "gax_supervisor/checks.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <map>

#include <sys/wait.h>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "gax_supervisor/install.hpp"
#include "gax_supervisor/test_support.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_supervisor {
namespace {
namespace fs = std::filesystem;

TEST(ValidateId, PeerNameRule) {
  const std::string longest(128, 'a'), too_long(129, 'a');
  for (std::string ok : {std::string("a"), std::string("A-1_b.c"), longest}) EXPECT_TRUE(validate_id(ok)) << ok;
  for (std::string bad : {std::string(""), std::string("-a"), std::string(".a"), std::string("a..b"),
                          std::string("x.."), std::string("a/b"), std::string("a b"), std::string("é"), too_long})
    EXPECT_FALSE(validate_id(bad)) << bad;
}

TEST(ValidateCommand, RulesInOrder) {
  // Files outside the scratch prefixes: a private folder of the test's own.
  testing::Scripts own;
  GAX_REQUIRE_PROGRAM_FOLDER(own);
  auto file = [&](const char* name, mode_t mode) {
    auto p = own.path(name);
    { std::ofstream(p) << "#!/bin/sh\n"; }
    ::chmod(p.c_str(), mode);
    return p.string();
  };
  const std::string exec = file("exec", 0744), plain = file("plain", 0644), g = file("g", 0710), o = file("o", 0701);
  struct C {
    std::string command;
    std::string_view reason;  // empty: accepted
  };
  const C cases[] = {
      {"", "command is empty"},
      // The file checks would see only the part before the NUL.
      {std::string("/bin/sh\0/x", 10), "command holds a NUL byte"},
      {exec + std::string(1, '\0'), "command holds a NUL byte"},
      {"bin/sh", "command must be an absolute path; PATH lookup is not allowed"},
      {"/usr/bin/../bin/env", "command path must not contain `..` segments"},
      {"/tmp/agent", "command lives under a world-writable scratch directory"},
      {"/dev/shm/a", "command lives under a world-writable scratch directory"},
      {"/private/tmp/a", "command lives under a world-writable scratch directory"},
      {"/tmpfoo/agent", "command file does not exist or is not readable"},
      {"/tmp", "command path is not a regular file"},
      {plain, "command file has no execute bit set"},
      {exec, ""},
      {g, ""},
      {o, ""},
      {"/bin//sh", ""},
  };
  for (const auto& c : cases) {
    auto r = validate_command(c.command);
    if (c.reason.empty()) {
      EXPECT_TRUE(r) << c.command << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.command;
      EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << r.error().message();
      EXPECT_TRUE(r.error().message().ends_with("('" + c.command + "')")) << r.error().message();
    }
  }
}

TEST(ResolveInterpreter, PathWalk) {
  EXPECT_EQ(*resolve_interpreter("sh", "/nonexistent::/bin"), "/bin/sh");
  // The PATH of the environment handed in decides, never the process's own.
  EXPECT_EQ(
      *resolve_interpreter("sh", gax_home::MapEnv(std::map<std::string, std::string>{{"PATH", "/nonexistent::/bin"}})),
      "/bin/sh");
  EXPECT_FALSE(resolve_interpreter("sh", gax_home::MapEnv{}));
  struct C {
    std::string_view name;
    std::optional<std::string> path;
    std::string_view reason;
  };
  const C cases[] = {
      {"", "/bin", "interpreter name is empty"},
      {"./python", "/bin", "interpreter name must be a bare program name, not a path"},
      {".", "/bin", "interpreter name must not contain `..` segments"},
      {"a..b", "/bin", "interpreter name must not contain `..` segments"},
      {"sh", std::nullopt, "no $PATH set; cannot resolve interpreter"},
      {"no-such-program-here", "/bin:/usr/bin", "interpreter not found on $PATH"},
      {"sh", "bin", "command must be an absolute path"},  // a relative entry gives a relative candidate
  };
  const auto cwd = fs::current_path();
  fs::current_path("/");
  for (const auto& c : cases) {
    auto r = resolve_interpreter(c.name, c.path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.reason), std::string::npos) << r.error().message();
  }
  fs::current_path(cwd);
  // The first existing candidate decides, even a directory.
  gax_testing::TempDir d;
  d.mkdir("first/sh");
  auto r = resolve_interpreter("sh", d.str("first") + ":/bin");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("command lives under a world-writable scratch directory"), std::string::npos)
      << r.error().message();
}

TEST(RestartBackoff, DoublingCapAndJitter) {
  using namespace std::chrono;
  struct C {
    std::uint64_t base;
    std::uint32_t attempt;
    seconds whole;
  };
  const C cases[] = {{0, 0, 1s},  {1, 1, 1s},  {5, 1, 5s},    {5, 2, 10s},         {5, 3, 20s},
                     {5, 4, 40s}, {5, 5, 60s}, {5, 100, 60s}, {UINT64_MAX, 1, 60s}};
  for (const auto& c : cases) {
    EXPECT_EQ(restart_backoff(c.base, c.attempt, 0), c.whole);
    const auto jittered = restart_backoff(c.base, c.attempt, 999'999'999);
    EXPECT_GE(jittered, c.whole);
    EXPECT_LT(jittered, c.whole + milliseconds(c.whole.count() * 125));
  }
}

TEST(MintToken, UrlSafeAndFresh) {
  auto a = mint_agent_token(), b = mint_agent_token();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_of("=+/"), std::string::npos);
}

TEST(SignalProcessTree, ExitedProcessReportsTheFailure) {
  pid_t pid = ::fork();
  if (pid == 0) _exit(0);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_EQ(signal_process_tree(pid, 0), -1);
  EXPECT_FALSE(pid_alive(pid));
  EXPECT_FALSE(pid_alive(0));
  EXPECT_FALSE(pid_alive(-1));
}

// A group counts while any member runs: a running leader, a member that outlived a leader now a
// zombie; not zombies alone, and not a group with no process at all.
TEST(GroupHasLiveMembers, CountsRunningMembersNotZombies) {
  int member_pid[2], release[2];
  ASSERT_EQ(::pipe(member_pid), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::setpgid(0, 0);
    // Only the test's end may hold the release pipe open.
    ::close(release[1]);
    ::close(member_pid[0]);
    const pid_t member = ::fork();
    if (member == 0) {
      ::close(release[0]);
      const pid_t self = ::getpid();
      (void)!::write(member_pid[1], &self, sizeof self);
      for (;;) ::pause();
    }
    char c;
    (void)!::read(release[0], &c, 1);  // until the test closes its end
    _exit(0);
  }
  ::close(member_pid[1]);
  ::close(release[0]);
  pid_t member = 0;
  ASSERT_EQ(::read(member_pid[0], &member, sizeof member), static_cast<ssize_t>(sizeof member));
  ::close(member_pid[0]);

  EXPECT_TRUE(group_has_live_members(leader)) << "leader and member running";

  ::close(release[1]);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED | WNOWAIT), 0);  // a zombie, not reaped
  EXPECT_TRUE(group_has_live_members(leader)) << "the member outlives its zombie leader";

  ::kill(member, SIGKILL);
  EXPECT_TRUE(gax_testing::eventually([&] { return !group_has_live_members(leader); }, std::chrono::seconds(20)))
      << "only the zombie leader is left";
  int status = 0;
  ASSERT_EQ(::waitpid(leader, &status, 0), leader);
  EXPECT_FALSE(group_has_live_members(leader)) << "the leader reaped, the member gone or a zombie";
  EXPECT_FALSE(group_has_live_members(1));
}

TEST(Semver, Requirements) {
  struct C {
    std::string_view req, version;
    bool matches;
  };
  const C cases[] = {
      {">=0.50.0", "1.0.0", true},
      {">=0.50.0", "0.49.9", false},
      {">=0.50.0", "0.57.0-nightly.20261009", false},
      {">=0.57.0-nightly.1", "0.57.0-nightly.20261009", true},
      {">=0.57.0-nightly", "0.57.0-nightly.20261009", true},
      {"*", "1.2.3", true},
      {"*", "1.2.3-alpha", false},
      {"^1.2", "1.9.0", true},
      {"^1.2", "2.0.0", false},
      {"^0.2.3", "0.2.9", true},
      {"^0.2.3", "0.3.0", false},
      {"^0.0.3", "0.0.4", false},
      {"~1.2.3", "1.2.9", true},
      {"~1.2.3", "1.3.0", false},
      {"1.2.*", "1.2.7", true},
      {"1.*", "2.0.0", false},
      {">1.0, <2.0", "1.5.0", true},
      {">1.0, <2.0", "2.0.0", false},
      {"=1.2", "1.2.5", true},
      {"<=1.2", "1.2.9", true},
      {"<1.2", "1.2.0", false},
      {"1.2.3", "1.9.0", true},  // no operator: caret
  };
  for (const auto& c : cases) {
    auto r = parse_requirement(c.req);
    ASSERT_TRUE(r) << c.req << ": " << r.error();
    auto v = parse_version(c.version);
    ASSERT_TRUE(v) << c.version;
    EXPECT_EQ(r->matches(*v), c.matches) << c.req << " vs " << c.version;
  }
  for (std::string_view bad : {"word", ">=", "1.2.3.4", "01.2.3", ">=1.*"}) EXPECT_FALSE(parse_requirement(bad)) << bad;
  for (std::string_view bad : {"1.2", "1.2.3-", "1.02.3", "v1.2.3", ""}) EXPECT_FALSE(parse_version(bad)) << bad;
}

}  // namespace
}  // namespace gax_supervisor
