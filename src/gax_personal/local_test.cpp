#include "gax_personal/local.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <stop_token>

#include "gax_home/env.hpp"
#include "gax_json/value.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_personal::apple {
namespace {

using Json = boost::json::value;

std::string w(const Json& v) { return gax_json::write(v); }

struct Home {
  gax_testing::TempDir dir;
  gax_home::MapEnv env{{{"HOME", dir.path().string()}}};
};

// The answer of a call that must succeed.
boost::json::object bookmarks(const gax_home::Env& env, std::uint64_t limit) {
  auto r = bookmarks_list(env, limit);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : boost::json::object{};
}
boost::json::object locations(const gax_home::Env& env) {
  auto r = files_locations(env);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : boost::json::object{};
}

std::string url_node(std::string name, std::string url) {
  return R"({"type":"url","name":")" + name + R"(","url":")" + url + R"("})";
}
std::string bookmarks_file(std::string bar, std::string other = "[]") {
  return R"({"roots":{"bookmark_bar":{"type":"folder","children":)" + bar + R"(},"other":{"children":)" + other +
         R"(},"synced":{"children":[]}}})";
}

TEST(Bookmarks, NoBrowserIsPending) {
  Home h;
  EXPECT_EQ(
      w(bookmarks(h.env, 10)),
      R"({"available":false,"backend":"chromium_bookmarks","bookmarks":[],"reason":"No Chromium-based browser (Chrome, Edge, or Brave) bookmarks found."})");
  gax_home::MapEnv no_home;
  EXPECT_EQ(bookmarks(no_home, 10)["available"], Json(false));
}

TEST(Bookmarks, ProfilesSourcesAndTheWalk) {
  Home h;
  h.dir.write(".config/google-chrome/Default/Bookmarks",
              bookmarks_file("[" + url_node("", "https://a") + "," + R"({"type":"url","name":"no url","children":[)" +
                                 url_node("hidden", "https://h") + "]}," + R"({"children":[)" +
                                 url_node("Deep", "https://d") + "]}]",
                             "[" + url_node("Other", "https://o") + "]"));
  h.dir.write(".config/google-chrome/Profile 2/Bookmarks", bookmarks_file("[" + url_node("P2", "https://p2") + "]"));
  h.dir.write(".config/google-chrome/Profile 3/Bookmarks", "not json");
  h.dir.write(".config/google-chrome/Crashpad/other", "x");
  h.dir.write(".config/BraveSoftware/Brave-Browser/Default/Bookmarks",
              bookmarks_file("[" + url_node("B", "https://b") + "]"));
  auto all = bookmarks(h.env, 100);
  ASSERT_EQ(all["available"], Json(true));
  std::multiset<std::string> got;
  for (const auto& b : all["bookmarks"].as_array()) got.insert(w(b));
  EXPECT_EQ(got, (std::multiset<std::string>{R"({"source":"chrome","title":"https://a","url":"https://a"})",
                                             R"({"source":"chrome","title":"Deep","url":"https://d"})",
                                             R"({"source":"chrome","title":"Other","url":"https://o"})",
                                             R"({"source":"chrome:Profile 2","title":"P2","url":"https://p2"})",
                                             R"({"source":"brave","title":"B","url":"https://b"})"}));
  // Brave comes after every Chrome profile.
  EXPECT_EQ(all["bookmarks"].as_array().back().at("source"), Json("brave"));
}

TEST(Bookmarks, TheLimitStopsTheWalk) {
  Home h;
  std::string five = "[";
  for (int i = 0; i < 5; ++i)
    five += (i ? "," : "") + url_node("n" + std::to_string(i), "https://" + std::to_string(i));
  five += "]";
  h.dir.write(".config/chromium/Default/Bookmarks", bookmarks_file(five, "[" + url_node("O", "https://o") + "]"));
  EXPECT_EQ(
      w(bookmarks(h.env, 3)["bookmarks"]),
      R"([{"source":"chromium","title":"n0","url":"https://0"},{"source":"chromium","title":"n1","url":"https://1"},{"source":"chromium","title":"n2","url":"https://2"}])");
  EXPECT_EQ(w(bookmarks(h.env, 0)),
            R"({"available":true,"backend":"chromium_bookmarks","bookmarks":[],"reason":null})");
}

TEST(Bookmarks, UnreadableFilesAreSkippedNeverFatal) {
  Home h;
  // Nested far past the reader's limit: skipped, no crash.
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += R"({"children":[)";
  for (int i = 0; i < 10000; ++i) deep += "]}";
  h.dir.write(".config/microsoft-edge/Default/Bookmarks", R"({"roots":{"bookmark_bar":)" + deep + "}}");
  h.dir.write(".config/microsoft-edge/Profile 1/Bookmarks", std::string("\xff\xfe{}", 4));
  EXPECT_EQ(w(bookmarks(h.env, 10)),
            R"({"available":true,"backend":"chromium_bookmarks","bookmarks":[],"reason":null})");
}

// What stands under a read file's name instead of a regular file of fitting size, and the error
// the call answers: the call never waits on it, never reads it whole, never answers empty.
struct NotAFile {
  const char* what;
  std::function<void(const std::filesystem::path&)> make;
  std::string error;  // after "integration backend error: cannot read {file}: "
};

std::vector<NotAFile> not_files(std::uint64_t cap) {
  namespace fs = std::filesystem;
  return {
      {"a FIFO without a writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file: {}"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file: {}"},
      {"a directory", [](const fs::path& p) { fs::create_directories(p); }, "not a regular file: {}"},
      {"a file over the cap",
       [cap](const fs::path& p) { std::ofstream(p, std::ios::binary) << std::string(cap + 1, ' '); },
       "too large to read: {} holds more than " + std::to_string(cap) + " bytes"},
  };
}

std::string with_path(std::string text, const std::filesystem::path& p) {
  return text.replace(text.find("{}"), 2, p.string());
}

TEST(Bookmarks, AFileThatCannotBeReadFailsTheCall) {
  for (const auto& c : not_files(kMaxBookmarksFileBytes)) {
    Home h;
    h.dir.write(".config/chromium/Default/Bookmarks", bookmarks_file("[" + url_node("A", "https://a") + "]"));
    const auto bad = h.dir / ".config/chromium/Profile 1/Bookmarks";
    std::filesystem::create_directories(bad.parent_path());
    c.make(bad);
    auto r = bookmarks_list(h.env, 10);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(),
              "integration backend error: cannot read a bookmarks file: " + with_path(c.error, bad))
        << c.what;
  }
}

TEST(FileLocations, AUserDirsFileThatCannotBeReadFailsTheCall) {
  for (const auto& c : not_files(kMaxUserDirsFileBytes)) {
    Home h;
    const auto bad = h.dir / ".config/user-dirs.dirs";
    std::filesystem::create_directories(bad.parent_path());
    c.make(bad);
    auto r = files_locations(h.env);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().display(),
              "integration backend error: cannot read the user directories file: " + with_path(c.error, bad))
        << c.what;
  }
}

TEST(LocalSources, AStopRequestEndsTheCall) {
  Home h;
  h.dir.write(".config/chromium/Default/Bookmarks", bookmarks_file("[" + url_node("A", "https://a") + "]"));
  h.dir.write(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n");
  std::stop_source source;
  source.request_stop();
  auto b = bookmarks_list(h.env, 10, source.get_token());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, IntegrationError::Kind::backend);
  auto l = files_locations(h.env, source.get_token());
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().kind, IntegrationError::Kind::backend);
}

TEST(Bookmarks, XdgConfigHomeWhenAbsolute) {
  Home h;
  h.dir.write("cfg/chromium/Default/Bookmarks", bookmarks_file("[" + url_node("X", "https://x") + "]"));
  h.env.set("XDG_CONFIG_HOME", (h.dir / "cfg").string());
  EXPECT_EQ(bookmarks(h.env, 5)["bookmarks"].as_array().size(), 1u);
  h.env.set("XDG_CONFIG_HOME", "cfg");  // relative: ignored, HOME/.config used
  EXPECT_EQ(bookmarks(h.env, 5)["available"], Json(false));
}

TEST(FileLocations, FromUserDirs) {
  Home h;
  EXPECT_EQ(
      w(locations(h.env)),
      R"({"available":false,"backend":"xdg_files","locations":[],"reason":"No standard user file locations found."})");
  h.dir.mkdir("Desktop");
  h.dir.mkdir("Docs");
  h.dir.write(".config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"" +
                  (h.dir / "Docs").string() + "\"\nXDG_DOWNLOAD_DIR=\"$HOME/Gone\"\nXDG_MUSIC_DIR=\"$HOME/Music\"\n");
  const std::string home = h.dir.path().string();
  EXPECT_EQ(
      w(locations(h.env)),
      R"({"available":true,"backend":"xdg_files","locations":[{"exists":true,"id":"desktop","name":"Desktop","path":")" +
          home + R"(/Desktop"},{"exists":true,"id":"documents","name":"Documents","path":")" + home +
          R"(/Docs"},{"exists":false,"id":"downloads","name":"Downloads","path":")" + home +
          R"(/Gone"}],"reason":null})");
  h.dir.write(".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/\"\nXDG_DOWNLOAD_DIR=\"$HOME/Gone\"\n");
  EXPECT_EQ(
      w(locations(h.env)),
      R"({"available":false,"backend":"xdg_files","locations":[{"exists":false,"id":"downloads","name":"Downloads","path":")" +
          home + R"(/Gone"}],"reason":"No standard user file locations found."})");
}

TEST(Keychain, TheStoresProbe) {
  MemorySecretKeeper k;
  EXPECT_EQ(w(keychain_status(&k)), R"({"available":true,"backend":"keychain","reason":null})");
  k.fail_with("platform failure: no session bus");
  EXPECT_EQ(w(keychain_status(&k)),
            R"({"available":false,"backend":"keychain","reason":"platform failure: no session bus"})");
  EXPECT_EQ(w(keychain_status(nullptr)),
            R"({"available":false,"backend":"keychain","reason":"OS keychain is unavailable."})");
}

TEST(AlwaysPending, PhotosAndMessages) {
  EXPECT_EQ(
      w(photos_albums()),
      R"({"albums":[],"available":false,"backend":"photos_app","reason":"This Apple integration is only modeled on macOS."})");
  const std::string reason = std::string(messages::kReason);
  EXPECT_EQ(w(messages::send({"x", "y", std::nullopt})),
            R"({"available":false,"backend":"messages_app","reason":")" + reason + R"(","sent":false})");
  EXPECT_EQ(messages::list_chats()["chats"], Json(boost::json::array()));
  EXPECT_EQ(messages::list_services()["backend"], Json("messages_app"));
  EXPECT_EQ(messages::read_messages()["messages"], Json(boost::json::array()));
  auto req = gax_json::from_str<messages::SendRequest>(R"({"recipient":"x","body":"y"})");
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->service_id);
  auto missing = gax_json::from_str<messages::SendRequest>(R"({"recipient":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("missing field `body`"));
  EXPECT_TRUE(gax_json::from_str<messages::SendRequest>(R"(["x","y",null])"));
}

}  // namespace
}  // namespace gax_personal::apple
