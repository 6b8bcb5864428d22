#include "gax_home/home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "gax_base/private_file.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_home {
namespace {

using std::filesystem::path;

struct Vars {
  std::optional<std::string> gax_home, home, userprofile;
};

MapEnv env_of(const Vars& v) {
  MapEnv env;
  if (v.gax_home) env.set("GAX_HOME", *v.gax_home);
  if (v.home) env.set("HOME", *v.home);
  if (v.userprofile) env.set("USERPROFILE", *v.userprofile);
  return env;
}

TEST(IsBlank, WhiteSpaceOnlyAndValidUtf8) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\r\v\f"));
  EXPECT_TRUE(is_blank("\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"));  // U+00A0, U+3000, U+2028
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));  // U+200B ZERO WIDTH SPACE is not white space
  EXPECT_FALSE(is_blank(" \xFF "));        // not UTF-8: never blank
  EXPECT_FALSE(is_blank("\xC2"));
}

TEST(Root, FollowsTheEnvironment) {
  struct Case {
    const char* name;
    Vars vars;
    std::optional<path> root;
    path or_relative;
  } cases[] = {
      {"override wins", {"/srv/gax", "/home/u", "/p"}, path("/srv/gax"), path("/srv/gax")},
      {"blank override ignored", {" \t", "/home/u", {}}, path("/home/u/.gax"), path("/home/u/.gax")},
      {"empty override ignored", {"", "/home/u", {}}, path("/home/u/.gax"), path("/home/u/.gax")},
      {"override kept untrimmed", {"/srv/x  ", "/home/u", {}}, path("/srv/x  "), path("/srv/x  ")},
      // A relative override is ignored like a relative home, never resolved against the
      // working directory (leading blanks make a path relative too).
      {"relative override ignored", {"rel/dir", "/home/u", {}}, path("/home/u/.gax"), path("/home/u/.gax")},
      {"dot override ignored", {".", "/home/u", {}}, path("/home/u/.gax"), path("/home/u/.gax")},
      {"blank-led override ignored", {"  /srv/x", "/home/u", {}}, path("/home/u/.gax"), path("/home/u/.gax")},
      {"relative override, no home", {"rel", {}, {}}, std::nullopt, path(".gax")},
      {"home", {{}, "/home/u", "/p"}, path("/home/u/.gax"), path("/home/u/.gax")},
      {"userprofile when home unset", {{}, {}, "/profiles/d"}, path("/profiles/d/.gax"), path("/profiles/d/.gax")},
      {"nothing set", {}, std::nullopt, path(".gax")},
      // An empty or relative home is ignored rather than resolved against the working directory.
      {"empty home", {{}, "", {}}, std::nullopt, path(".gax")},
      {"relative home", {{}, "home/u", {}}, std::nullopt, path(".gax")},
      {"blank home", {{}, "  ", {}}, std::nullopt, path(".gax")},
      {"empty home falls to userprofile", {{}, "", "/profiles/d"}, path("/profiles/d/.gax"), path("/profiles/d/.gax")},
      {"relative userprofile", {{}, {}, "d"}, std::nullopt, path(".gax")},
  };
  for (const auto& c : cases) {
    const MapEnv env = env_of(c.vars);
    // Links on the way are resolved (a machine may have a linked /home); none of these exist below.
    const std::optional<path> want = c.root ? std::optional<path>(resolve_links(*c.root)) : std::nullopt;
    EXPECT_EQ(root(env), want) << c.name;
    EXPECT_EQ(root_or_relative(env), c.or_relative.is_absolute() ? resolve_links(c.or_relative) : c.or_relative)
        << c.name;
  }
}

TEST(OverrideRoot, IgnoresHome) {
  EXPECT_EQ(override_root(env_of({{}, "/home/u", "/p"})), std::nullopt);
  EXPECT_EQ(override_root(env_of({" ", "/home/u", {}})), std::nullopt);
  EXPECT_EQ(override_root(env_of({"/x", {}, {}})), resolve_links(path("/x")));
  EXPECT_EQ(override_root(env_of({"x", "/home/u", {}})), std::nullopt);
}

TEST(Resolve, FromRawValues) {
  EXPECT_EQ(resolve("/o", "/h"), path("/o"));
  EXPECT_EQ(resolve("\n", "/h"), path("/h/.gax"));
  EXPECT_EQ(resolve("o", "/h"), path("/h/.gax"));
  EXPECT_EQ(resolve(std::nullopt, "/h"), path("/h/.gax"));
  EXPECT_EQ(resolve(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(resolve(std::nullopt, ""), std::nullopt);
  EXPECT_EQ(from_env_value(std::string("\xFF")), path("\xFF"));  // invalid UTF-8 is not blank
  EXPECT_EQ(from_env_value(std::nullopt), std::nullopt);
}

// A home reached through symbolic links: the configured root is resolved once, so the product's
// own walks (which never follow a link) start from a real path.
TEST(ResolveLinks, TheConfiguredRootIsReachedThroughLinks) {
  gax_testing::TempDir tmp;
  const path base = std::filesystem::canonical(tmp.path());
  std::filesystem::create_directories(base / "disk" / "users" / "u");
  std::filesystem::create_directory(base / "disk" / "gax-real");
  std::filesystem::create_directory_symlink(base / "disk" / "users", base / "home");  // a linked /home
  std::filesystem::create_directory_symlink(base / "disk" / "gax-real", base / "gax-link");
  std::filesystem::create_symlink(base / "nowhere", base / "dangling");

  struct Case {
    const char* name;
    Vars vars;
    path want;
  } cases[] = {
      {"GAX_HOME is a link", {(base / "gax-link").string(), {}, {}}, base / "disk" / "gax-real"},
      {"GAX_HOME below a link, not made yet",
       {(base / "gax-link" / "sub" / "deeper").string(), {}, {}},
       base / "disk" / "gax-real" / "sub" / "deeper"},
      {"HOME under a linked folder", {{}, (base / "home" / "u").string(), {}}, base / "disk" / "users" / "u" / ".gax"},
      {"dots on the way", {(base / "home" / "." / "u" / "").string(), {}, {}}, base / "disk" / "users" / "u"},
      {"a dangling link is left as written", {(base / "dangling").string(), {}, {}}, base / "dangling"},
      {"a real path is unchanged", {(base / "disk").string(), {}, {}}, base / "disk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(root(env_of(c.vars)), c.want) << c.name;
  }
  EXPECT_EQ(override_root(env_of({(base / "gax-link").string(), "/h", {}})), base / "disk" / "gax-real");
  EXPECT_EQ(resolve_links("rel/dir"), path("rel/dir"));

  // The product home itself may be a link: it is the configured root.
  std::filesystem::create_directory_symlink(base / "disk" / "gax-real", base / "disk" / "users" / "u" / ".gax");
  const auto home = root(env_of({{}, (base / "home" / "u").string(), {}}));
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, base / "disk" / "gax-real");

  // Stores walk from the resolved root; a link inside the product's own tree is still refused.
  auto tasks = gax_base::unix_walk_directory(*home / "tasks", true, false);
  ASSERT_TRUE(tasks) << tasks.error().message();
  auto through_link = gax_base::unix_walk_directory(base / "home" / "u" / ".gax" / "tasks", false, false);
  ASSERT_FALSE(through_link);
  std::filesystem::create_directory_symlink(base / "disk" / "users", *home / "linked");
  auto inside = gax_base::unix_walk_directory(*home / "linked" / "x", true, false);
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().is_os(ELOOP)) << inside.error().message();
}

// The process environment is read at every call.
class ProcessEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"GAX_HOME", "HOME", "USERPROFILE"}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [n, v] : saved_) {
      if (v) {
        ::setenv(n.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(n.c_str());
      }
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ProcessEnvTest, ChangesTakeEffectForTheNextCall) {
  ::unsetenv("GAX_HOME");
  ::unsetenv("USERPROFILE");
  ::setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(root(), resolve_links("/home/tester/.gax"));
  EXPECT_EQ(override_root(), std::nullopt);
  ::setenv("GAX_HOME", "/tmp/gax-home", 1);
  EXPECT_EQ(root(), resolve_links("/tmp/gax-home"));
  EXPECT_EQ(override_root(), resolve_links("/tmp/gax-home"));
  ::setenv("GAX_HOME", "   ", 1);
  EXPECT_EQ(root(), resolve_links("/home/tester/.gax"));
  ::unsetenv("HOME");
  ::unsetenv("GAX_HOME");
  EXPECT_EQ(root(), std::nullopt);
  EXPECT_EQ(root_or_relative(), path(".gax"));
  ::setenv("HOME", "", 1);
  EXPECT_EQ(process_env().get("HOME"), std::optional<std::string>(""));
  EXPECT_EQ(root(), std::nullopt);
}

}  // namespace
}  // namespace gax_home
