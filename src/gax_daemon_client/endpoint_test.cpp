/*
 * Checks how the client derives the daemon address, the token directory, the tokens and the memory
 * namespace from environment variables. The variables come in through a MapEnv passed to the
 * function under test, while the token tests also put real files under a temporary directory. The
 * connect deadline and the memory namespace override are set by calls and not by variables, so the
 * tests that change them clear them again before they end.
 */
#include "gax_daemon_client/internal/endpoint.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "gax_daemon_client/memory_namespace.hpp"
#include "gax_daemon_client/testing_daemon.hpp"

namespace gax_daemon_client {
namespace {

using Vars = std::map<std::string, std::string>;
using testing::TempDir;

// The default address stands in only for an unset variable. An empty or padded value comes back
// exactly as given, with no trimming.
TEST(Endpoint, DaemonUrl) {
  EXPECT_EQ(daemon_ws_url(gax_home::MapEnv()), "ws://127.0.0.1:9100");
  EXPECT_EQ(daemon_ws_url(gax_home::MapEnv(Vars{{"GAX_DAEMON_URL", ""}})), "");
  EXPECT_EQ(daemon_ws_url(gax_home::MapEnv(Vars{{"GAX_DAEMON_URL", " ws://h:1 "}})), " ws://h:1 ");
  EXPECT_EQ(connect_deadline(), std::chrono::milliseconds(5000));
  // The override lasts until nullopt clears it; left in place, it would apply to later tests in
  // the same process.
  set_connect_deadline_for_testing(std::chrono::minutes(2));
  EXPECT_EQ(connect_deadline(), std::chrono::minutes(2));
  set_connect_deadline_for_testing(std::nullopt);
  EXPECT_EQ(connect_deadline(), std::chrono::milliseconds(5000));
}

// The bases are tried in the order GAX_HOME, XDG_RUNTIME_DIR, then HOME with .config added, and a
// blank or relative one passes the turn on. With GAX_HOME "g" and XDG_RUNTIME_DIR "/run/u" the
// result is "/run/u/dev.gax.daemon".
TEST(Endpoint, TokenDirectoryResolution) {
  struct Case {
    Vars env;
    // nullopt means that resolution must fail with an error.
    std::optional<std::string> dir;
  };
  const std::vector<Case> cases = {
      {{{"GAX_HOME", "/g"}, {"XDG_RUNTIME_DIR", "/run/u"}, {"HOME", "/h"}}, "/g/dev.gax.daemon"},
      {{{"GAX_HOME", "  "}, {"XDG_RUNTIME_DIR", "/run/u"}}, "/run/u/dev.gax.daemon"},
      {{{"GAX_HOME", "g"}, {"XDG_RUNTIME_DIR", "/run/u"}}, "/run/u/dev.gax.daemon"},
      {{{"GAX_HOME", ""}, {"HOME", "/h"}}, "/h/.config/dev.gax.daemon"},
      {{{"HOME", "/h"}}, "/h/.config/dev.gax.daemon"},
      // Empty or relative bases would resolve against the working directory: skipped.
      {{{"XDG_RUNTIME_DIR", ""}, {"HOME", "/h"}}, "/h/.config/dev.gax.daemon"},
      {{{"XDG_RUNTIME_DIR", "run"}, {"HOME", "home"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = auth_token::default_dir(gax_home::MapEnv(c.env));
    if (c.dir) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->string(), *c.dir);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), "no HOME / XDG_RUNTIME_DIR / LOCALAPPDATA — can't resolve auth-token directory");
    }
  }
}

// A read has three outcomes: an error, success without a token, and success with a trimmed token.
TEST(Endpoint, TokenFiles) {
  TempDir tmp;
  auto dir = tmp.path() / "dev.gax.daemon";
  std::filesystem::create_directories(dir);
  gax_home::MapEnv env(Vars{{"XDG_RUNTIME_DIR", tmp.path().string()}});
  EXPECT_EQ(auth_token::read(env).value(), std::nullopt);  // no file: no token
  // The unnamed stream closes at the end of the statement, so the text is on disk before the read
  // that follows.
  std::ofstream(dir / "auth-token") << "\n  abc \t\n";
  EXPECT_EQ(auth_token::read(env).value(), "abc");
  std::ofstream(dir / "host-token") << "\n";
  EXPECT_EQ(auth_token::read_host(env).value(), "");  // empty after trimming: still a token
  // Bytes that are not valid UTF-8 give an error, not a missing token.
  std::ofstream(dir / "auth-token") << "\xff\xfe";
  EXPECT_FALSE(auth_token::read(env));
  std::filesystem::create_directory(dir / "dir-token");
  EXPECT_EQ(auth_token::read_at(dir / "dir-token").error().message(),
            "token file is not a regular file: " + (dir / "dir-token").string());
  // A FIFO under the token's name is refused at once instead of blocking the open.
  ASSERT_EQ(::mkfifo((dir / "fifo-token").c_str(), 0600), 0);
  EXPECT_EQ(auth_token::read_at(dir / "fifo-token").error().message(),
            "token file is not a regular file: " + (dir / "fifo-token").string());
  // A final symbolic link is not followed, even to a readable token.
  std::ofstream(dir / "real-token") << "secret";
  std::filesystem::create_symlink(dir / "real-token", dir / "link-token");
  EXPECT_EQ(auth_token::read_at(dir / "link-token").error().message(),
            "refusing to follow a symbolic link to the token file: " + (dir / "link-token").string());
  // Reading the target by its own name works, so the refusal above comes from the link.
  EXPECT_EQ(auth_token::read_at(dir / "real-token").value(), "secret");

  std::ofstream(dir / "auth-token") << "file";
  env.set("GAX_AUTH_TOKEN", "  envtok ");
  EXPECT_EQ(auth_token::read_for_client(env).value(), "envtok");
  // A blank variable counts as unset and the file is used, whereas a blank file still yields an
  // empty token.
  env.set("GAX_AUTH_TOKEN", " \t ");
  EXPECT_EQ(auth_token::read_for_client(env).value(), "file");
}

// The hint is added only when the message contains the host-management phrase. Nothing has to
// exist under /h, since only the path is reported.
TEST(Endpoint, HostTokenRemediation) {
  gax_home::MapEnv env(Vars{{"HOME", "/h"}});
  EXPECT_EQ(
      auth_token::with_missing_host_token_remediation("x: this operation requires the host-management role!", env),
      "x: this operation requires the host-management role!. The local host-management credential was not found "
      "at /h/.config/dev.gax.daemon/host-token; restart the local GAX host to recreate it. Daemons started with "
      "authentication disabled do not require this credential");
  EXPECT_EQ(auth_token::with_missing_host_token_remediation("other", env), "other");
  EXPECT_EQ(auth_token::with_missing_host_token_remediation("", env), "");
  // Without a resolvable directory the hint is still added, with the resolution error in place of
  // the path.
  auto unresolved = auth_token::with_missing_host_token_remediation("this operation requires the host-management role",
                                                                    gax_home::MapEnv());
  EXPECT_NE(unresolved.find("<unresolved host-token path: no HOME"), std::string::npos);
}

// set_memory_namespace returns the namespace in effect after the change, which is the trimmed
// override or else the trimmed variable.
TEST(MemoryNamespace, OverrideAndEnvironment) {
  gax_home::MapEnv env;
  EXPECT_EQ(set_memory_namespace(std::nullopt, env), std::nullopt);
  env.set("GAX_MEMORY_NAMESPACE", "  ");
  EXPECT_EQ(memory_namespace(env), std::nullopt);
  env.set("GAX_MEMORY_NAMESPACE", " envns ");
  EXPECT_EQ(memory_namespace(env), "envns");
  EXPECT_EQ(set_memory_namespace("  team-a  ", env), "team-a");  // override wins over the variable
  EXPECT_EQ(set_memory_namespace("   ", env), "envns");          // blank clears it
  EXPECT_EQ(set_memory_namespace("x", env), "x");
  EXPECT_EQ(set_memory_namespace(std::nullopt, env), "envns");
}

}  // namespace
}  // namespace gax_daemon_client
