#include "gax_external_agents/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <fstream>

#include "gax_base/base64.hpp"
#include "gax_home/env.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_external_agents::runner {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "data";

TEST(ClaudeArgs, GoldenTable) {
  const Args base{"-p", "--output-format", "stream-json", "--input-format", "stream-json", "--verbose"};
  InvokeOptions none;
  EXPECT_EQ(build_claude_args(none, std::nullopt), base);

  InvokeOptions full;
  full.model = " m ";
  full.allowed_tools = Args{"Read", "Bash"};
  full.max_turns = 0;
  Args want = base;
  want.insert(want.end(),
              {"--model", " m ", "--allowed-tools", "Read Bash", "--max-turns", "0", "--mcp-config", "/x/c.json"});
  EXPECT_EQ(build_claude_args(full, fs::path("/x/c.json")), want);

  InvokeOptions iso;
  iso.isolate_network = true;
  iso.model = "   ";
  iso.allowed_tools = Args{};
  Args want_iso = base;
  want_iso.insert(
      want_iso.end(),
      {"--setting-sources", "project,local", "--permission-mode", "acceptEdits", "--strict-mcp-config",
       "--disallowedTools", "WebFetch", "WebSearch", "--settings",
       R"({"sandbox":{"enabled":true,"allowUnsandboxedCommands":false,"autoAllowBashIfSandboxed":true,"failIfUnavailable":true,"network":{"allowedDomains":[]}}})",
       "--allowed-tools", ""});
  EXPECT_EQ(build_claude_args(iso, fs::path("/x/c.json")), want_iso);
}

TEST(CodexArgs, GoldenTable) {
  const Args base{"exec", "--json", "--skip-git-repo-check", "--ephemeral", "--sandbox", "workspace-write"};
  InvokeOptions plain;
  plain.model = "gpt";
  plain.cwd = "/w";
  Args want = base;
  want.insert(want.end(), {"-m", "gpt", "--cd", "/w", "-c",
                           "mcp_servers.gax={type=\"http\",url=\"http://h/mcp?a=1&gax-mcp-mode=batch\"}", "-"});
  EXPECT_EQ(build_codex_args(plain, std::string("http://h/mcp?a=1")), want);

  const auto features = codex_personal_features_off();
  ASSERT_EQ(features.size(), 24u);
  EXPECT_EQ(features[1], "features.apps=false");
  EXPECT_EQ(features[23], "features.image_generation=false");

  InvokeOptions both;
  both.isolate_network = true;
  both.isolate_config = true;
  Args want_both = base;
  want_both.insert(want_both.end(), {"--ignore-user-config", "-c", "web_search=\"disabled\"", "-c",
                                     "sandbox_workspace_write.network_access=false"});
  want_both.insert(want_both.end(), features.begin(), features.end());
  want_both.push_back("-");
  EXPECT_EQ(build_codex_args(both, std::string("http://h")), want_both);

  InvokeOptions config;
  config.isolate_config = true;
  Args want_config = base;
  want_config.insert(want_config.end(), {"--ignore-user-config", "-c", "web_search=\"live\""});
  want_config.insert(want_config.end(), features.begin(), features.end());
  want_config.push_back("-");
  EXPECT_EQ(build_codex_args(config, std::string("http://h")), want_config);
}

TEST(CodexArgs, OnlyImagesWithinTheCapBecomeArguments) {
  gax_testing::TempDir dir;
  const auto png = dir.write("a.png", kPng);
  const auto big = dir.path() / "big.png";
  { std::ofstream out(big, std::ios::binary); }
  fs::resize_file(big, kImageSizeCap + 1);
  InvokeOptions o;
  o.attachments = {{png.string(), std::nullopt}, {dir.mkdir("d").string(), std::nullopt}, {big.string(), std::nullopt}};
  const auto args = build_codex_args(o, std::nullopt);
  EXPECT_EQ(std::count(args.begin(), args.end(), "--image"), 1);
  EXPECT_EQ(args[args.size() - 2], png.string());
}

TEST(GeminiAndMiniArgs, GoldenTable) {
  InvokeOptions o;
  EXPECT_EQ(build_gemini_args(o, "", {"/s/img0.png", "/s/img2.jpg"}, std::string("/s")),
            (Args{"-p", "@/s/img0.png @/s/img2.jpg", "--yolo", "--include-directories", "/s"}));
  o.model = "g";
  EXPECT_EQ(build_gemini_args(o, "task", {}, std::nullopt), (Args{"-p", "task", "--yolo", "-m", "g"}));

  InvokeOptions m;
  m.max_turns = 0;
  EXPECT_EQ(build_mini_swe_agent_args(m, "t", "/d/run.traj.json", std::nullopt),
            (Args{"--agent-class", "default", "-c", "mini.yaml", "-c", "agent.cost_limit=3", "-o", "/d/run.traj.json",
                  "-t", "t"}));
  m.max_turns = 4;
  m.model = "  OpenAI/gpt";
  EXPECT_EQ(build_mini_swe_agent_args(m, "t", "/d/r", 300),
            (Args{"--agent-class", "default", "-c", "mini.yaml", "-c", "agent.step_limit=4", "-c", "agent.cost_limit=3",
                  "-c", "agent.wall_time_limit_seconds=285", "-m", "  OpenAI/gpt", "--model-class", "litellm_response",
                  "-o", "/d/r", "-t", "t"}));
  const auto short_limit = build_mini_swe_agent_args(InvokeOptions{}, "t", "/d/r", 10);
  EXPECT_NE(std::find(short_limit.begin(), short_limit.end(), "agent.wall_time_limit_seconds=1"), short_limit.end());
}

TEST(McpConfig, WrittenPrivateAndRemovedOnRelease) {
  gax_testing::TempDir dir;
  EXPECT_EQ(batch_mcp_url("http://h/x"), "http://h/x?gax-mcp-mode=batch");
  auto none = write_mcp_config(std::string(""), std::nullopt, dir.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fs::path written;
  {
    auto file = write_mcp_config(std::string("http://h/x"), (dir.path() / "a" / "b").string(), dir.path());
    ASSERT_TRUE(file && *file);
    written = (*file)->path();
    EXPECT_EQ(written.parent_path(), dir.path() / "a" / "b");
    EXPECT_TRUE(written.filename().string().starts_with("gax-mcp-config-"));
    EXPECT_EQ(gax_testing::read_file(written),
              R"({"mcpServers":{"gax":{"type":"http","url":"http://h/x?gax-mcp-mode=batch"}}})");
    struct stat st {};
    ASSERT_EQ(::stat(written.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(written));
  dir.write("file", "x");
  auto under_file = write_mcp_config(std::string("http://h"), (dir.path() / "file" / "sub").string(), dir.path());
  ASSERT_FALSE(under_file);
  EXPECT_TRUE(under_file.error().message().starts_with("subprocess setup failed: mcp config dir: "));
}

TEST(Images, SniffingAndSizeCap) {
  gax_testing::TempDir dir;
  struct Case {
    std::string bytes;
    std::optional<std::string> type;
  } cases[] = {{kPng, "image/png"},
               {std::string("\xFF\xD8\xFF", 3), "image/jpeg"},
               {"GIF89a..", "image/gif"},
               {"GIF8a", std::nullopt},
               {"RIFF1234WEBP", "image/webp"},
               {"RIFF1234WEB", std::nullopt},
               {"plain text", std::nullopt}};
  int i = 0;
  for (const auto& c : cases) {
    const auto p = dir.write("f" + std::to_string(i++), c.bytes);
    auto img = read_validated_image(p);
    EXPECT_EQ(img.has_value(), c.type.has_value()) << c.bytes;
    if (img && c.type) {
      EXPECT_EQ(img->media_type, *c.type);
    }
  }
  const auto exact = dir.path() / "exact";
  { std::ofstream out(exact, std::ios::binary); }
  fs::resize_file(exact, kImageSizeCap);
  EXPECT_TRUE(image_within_size_cap(exact));
  fs::resize_file(exact, kImageSizeCap + 1);
  EXPECT_FALSE(image_within_size_cap(exact));
  EXPECT_FALSE(image_within_size_cap(dir.path()));
  EXPECT_FALSE(image_within_size_cap(dir.path() / "missing"));
  EXPECT_EQ(gax_base::base64_encode("ab"), "YWI=");
  EXPECT_EQ(gax_base::base64_encode("abc"), "YWJj");
  EXPECT_EQ(gax_base::base64_encode("a"), "YQ==");
}

TEST(UserMessage, Shapes) {
  gax_testing::TempDir dir;
  EXPECT_EQ(build_user_message("TASK", {}).first, R"({"message":{"content":"TASK","role":"user"},"type":"user"})");
  const auto png = dir.write("a.png", kPng);
  const auto txt = dir.write("a.txt", "hello");
  // A declared media type has no effect; the text file is dropped.
  auto [msg, n] = build_user_message("", {{png.string(), "image/jpeg"}, {txt.string(), std::nullopt}});
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(msg, R"({"message":{"content":[{"source":{"data":")" + gax_base::base64_encode(kPng) +
                     R"(","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},"type":"user"})");
  auto [only_bad, zero] = build_user_message("", {{txt.string(), std::nullopt}});
  EXPECT_EQ(zero, 0u);
  EXPECT_EQ(only_bad, R"({"message":{"content":[],"role":"user"},"type":"user"})");
  auto [with_text, one] = build_user_message("T", {{png.string(), std::nullopt}});
  EXPECT_TRUE(with_text.starts_with(R"({"message":{"content":[{"text":"T","type":"text"},{"source")")) << with_text;
}

TEST(GeminiStaging, KeepsPositionsAndCleansUp) {
  gax_testing::TempDir dir;
  const auto png = dir.write("a.png", kPng);
  const auto jpg = dir.write("b.jpg", std::string("\xFF\xD8\xFFxx", 5));
  fs::path staged_dir;
  {
    auto s = stage_gemini_images(
        {{png.string(), std::nullopt}, {(dir.path() / "gone").string(), std::nullopt}, {jpg.string(), std::nullopt}},
        dir.path());
    ASSERT_TRUE(s.dir);
    staged_dir = s.dir->path();
    ASSERT_EQ(s.paths.size(), 2u);
    EXPECT_EQ(s.paths[0], (staged_dir / "img0.png").string());
    EXPECT_EQ(s.paths[1], (staged_dir / "img2.jpg").string());
    EXPECT_EQ(gax_testing::read_file(s.paths[0]), kPng);
  }
  EXPECT_FALSE(fs::exists(staged_dir));
  auto none = stage_gemini_images({{png.string(), std::nullopt}}, dir.path() / "missing-parent");
  EXPECT_FALSE(none.dir);
  EXPECT_TRUE(none.paths.empty());
}

TEST(ClaudeIsolation, Preconditions) {
  gax_testing::TempDir dir;
  gax_home::MapEnv no_bwrap(Env{{"PATH", dir.str("bin")}});
  auto missing = claude_sandbox_available(no_bwrap);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "subprocess setup failed: network isolation needs Claude Code's sandbox, which on Linux requires "
            "bubblewrap (`bwrap`) on PATH");
  dir.write("bin/bwrap", "");
  gax_home::MapEnv with_bwrap(Env{{"PATH", "::" + dir.str("bin")}});
  EXPECT_TRUE(claude_sandbox_available(with_bwrap));

  struct Case {
    Env env;
    bool ok;
  } cases[] = {{{}, false},
               {{{"ANTHROPIC_API_KEY", ""}}, false},
               {{{"ANTHROPIC_API_KEY", "k"}}, true},
               {{{"ANTHROPIC_AUTH_TOKEN", "t"}}, true},
               {{{"CLAUDE_CODE_USE_VERTEX", " Yes "}}, true},
               {{{"CLAUDE_CODE_USE_BEDROCK", "2"}}, false},
               {{{"CLAUDE_CODE_USE_FOUNDRY", "on"}}, false}};
  for (const auto& c : cases) {
    gax_home::MapEnv env(c.env);
    EXPECT_EQ(claude_isolation_auth(env).has_value(), c.ok);
  }
}

TEST(IsolatedCodexHome, CarriesTheLoginAndHandsARefreshBack) {
  gax_testing::TempDir dir;
  const auto user_auth = dir.write("home/.codex/auth.json", R"({"tokens":1})");
  gax_home::MapEnv env;
  fs::path home_dir;
  {
    auto h = IsolatedCodexHome::prepare(env, dir.path() / "home", dir.path());
    ASSERT_TRUE(h) << h.error().message();
    home_dir = h->dir();
    EXPECT_TRUE(home_dir.filename().string().starts_with("gax-codex-home-"));
    EXPECT_TRUE(fs::is_symlink(home_dir / "auth.json"));
    // The agent refreshed its login: the link was replaced by new bytes.
    fs::remove(home_dir / "auth.json");
    std::ofstream(home_dir / "auth.json") << R"({"tokens":2})";
  }
  EXPECT_FALSE(fs::exists(home_dir));
  EXPECT_EQ(gax_testing::read_file(user_auth), R"({"tokens":2})");

  {
    auto h = IsolatedCodexHome::prepare(env, dir.path() / "home", dir.path());
    ASSERT_TRUE(h);
    fs::remove(h->dir() / "auth.json");
    std::ofstream(h->dir() / "auth.json") << R"({"tokens":3})";
    std::ofstream(user_auth) << R"({"tokens":"user"})";  // the user logged in again meanwhile
  }
  EXPECT_EQ(gax_testing::read_file(user_auth), R"({"tokens":"user"})");

  {
    auto h = IsolatedCodexHome::prepare(env, dir.path() / "home", dir.path());
    ASSERT_TRUE(h);  // left as a link: nothing changes
  }
  EXPECT_EQ(gax_testing::read_file(user_auth), R"({"tokens":"user"})");

  gax_home::MapEnv with_key(Env{{"CODEX_API_KEY", "k"}});
  auto keyed = IsolatedCodexHome::prepare(with_key, dir.path() / "nohome", dir.path());
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(fs::is_empty(keyed->dir()));

  const auto before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
  auto none = IsolatedCodexHome::prepare(env, dir.path() / "nohome", dir.path());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text.starts_with("isolation runs Codex with a fresh CODEX_HOME"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), before)
      << "the new directory is removed on failure";
}

}  // namespace
}  // namespace gax_external_agents::runner
