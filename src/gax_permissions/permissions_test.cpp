#include "gax_permissions/permissions.hpp"
#include "gax_testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "gax_permissions/backend/internal/linux.hpp"

namespace gax_permissions {
namespace {

namespace fs = std::filesystem;
namespace lb = backend::linux_backend;
using S = PermissionStatus;

using gax_testing::TempDir;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

lb::Probes probes(std::map<std::string, std::string> env, std::string video = "/nonexistent/video0",
                  std::string audio = "/nonexistent/snd") {
  lb::Probes p;
  p.getenv = [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  p.video_device = std::move(video);
  p.audio_device = std::move(audio);
  return p;
}

TEST(Domains, FixedOrderAndNames) {
  const auto all = domains();
  ASSERT_EQ(all.size(), 10u);
  std::string names;
  for (Domain d : all) names += std::string(to_string(d)) + ",";
  EXPECT_EQ(names,
            "browser,contacts,calendar,mail,accessibility,screen_capture,automation,camera,microphone,health_read,");
  EXPECT_EQ(domain_from_str("screen_capture"), Domain::screen_capture);
  EXPECT_EQ(domain_from_str("Camera"), std::nullopt);
}

TEST(LinuxBrowser, SearchesEveryPathEntryInOrder) {
  TempDir a, b;
  touch(b.path() / "microsoft-edge");
  EXPECT_EQ(lb::status_with(Domain::browser, probes({})), S::denied);
  EXPECT_EQ(lb::status_with(Domain::browser, probes({{"PATH", a.path().string()}})), S::denied);
  EXPECT_EQ(lb::status_with(Domain::browser, probes({{"PATH", a.path().string() + ":" + b.path().string()}})),
            S::granted);
  // A dangling link does not count; a link to a file does.
  fs::create_symlink(a.path() / "missing", a.path() / "chromium");
  EXPECT_EQ(lb::status_with(Domain::browser, probes({{"PATH", a.path().string()}})), S::denied);
  touch(a.path() / "real");
  fs::create_symlink(a.path() / "real", a.path() / "google-chrome");
  EXPECT_EQ(lb::status_with(Domain::browser, probes({{"PATH", a.path().string()}})), S::granted);
}

TEST(LinuxScreenCapture, NeedsAGraphicalSession) {
  EXPECT_EQ(lb::status_with(Domain::screen_capture, probes({})), S::denied);
  EXPECT_EQ(lb::status_with(Domain::screen_capture, probes({{"DISPLAY", ""}})), S::granted);
  EXPECT_EQ(lb::status_with(Domain::screen_capture, probes({{"WAYLAND_DISPLAY", "wayland-0"}})), S::granted);
}

TEST(LinuxDevices, ReadableDeviceIsGranted) {
  TempDir dir;
  touch(dir.path() / "video0");
  fs::create_directory(dir.path() / "snd");
  const auto p = probes({}, (dir.path() / "video0").string(), (dir.path() / "snd").string());
  EXPECT_EQ(lb::status_with(Domain::camera, p), S::granted);
  EXPECT_EQ(lb::status_with(Domain::microphone, p), S::granted);
  EXPECT_EQ(lb::status_with(Domain::camera, probes({})), S::denied);
  EXPECT_EQ(lb::status_with(Domain::microphone, probes({})), S::denied);
}

TEST(LinuxDevices, ExistingButUnopenableDeviceIsDenied) {
  TempDir dir;
  // A socket exists but cannot be opened by anyone, root included.
  const fs::path sock = dir.path() / "video0";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(lb::status_with(Domain::camera, probes({}, sock.string())), S::denied);
  ::close(fd);
}

TEST(LinuxOtherDomains, NotApplicableWithoutFix) {
  for (Domain d : {Domain::contacts, Domain::calendar, Domain::mail, Domain::accessibility, Domain::automation,
                   Domain::health_read}) {
    EXPECT_EQ(lb::status_with(d, probes({})), S::not_applicable);
    auto e = explain_with(d, gax_home::MapEnv());
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->state, S::not_applicable);
    EXPECT_EQ(e->fix, std::nullopt);
    EXPECT_EQ(e->message,
              "Not applicable on Linux \u2014 no OS-level permission registry for this domain. Access is governed by "
              "file perms, DE settings, or app-specific config.");
  }
}

TEST(Explanations, DeniedCasesCarryAFix) {
  struct Case {
    Domain domain;
    std::string_view message;
    std::string_view fix;
  };
  const Case cases[] = {
      {Domain::browser, "No Chrome/Chromium binary found.",
       "Install google-chrome, chromium, or chromium-browser via your package manager."},
      {Domain::screen_capture, "Screen capture requires a graphical session.",
       "Run under X11 or Wayland with xdg-desktop-portal available."},
      {Domain::camera, "Camera device /dev/video0 is not readable by the current user.",
       "Add your user to the 'video' group and re-login, or ensure a camera is connected."},
      {Domain::microphone, "Audio device /dev/snd is not accessible.",
       "Add your user to the 'audio' group and re-login, and check that PulseAudio/PipeWire is running."},
  };
  for (const auto& c : cases) {
    const auto e = explanation_for(c.domain, S::denied);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.fix, std::string(c.fix));
    const auto g = explanation_for(c.domain, S::granted);
    EXPECT_EQ(g.message, "Granted.");
    EXPECT_EQ(g.fix, std::nullopt);
  }
  EXPECT_EQ(gax_json::to_string(explanation_for(Domain::browser, S::granted)),
            R"({"domain":"browser","state":"granted","message":"Granted.","fix":null})");
}

TEST(StatusQueries, ReadTheEnvironmentTheyAreGiven) {
  // Whatever the process's own variables say, only the lookup handed in counts.
  EXPECT_EQ(status_with(Domain::screen_capture,
                        gax_home::MapEnv(std::map<std::string, std::string>{{"WAYLAND_DISPLAY", "wayland-0"}})),
            S::granted);
  EXPECT_EQ(status_with(Domain::screen_capture, gax_home::MapEnv()), S::denied);
  EXPECT_EQ(explain_with(Domain::browser, gax_home::MapEnv())->state, S::denied);
}

TEST(StatusQueries, RequestReportsLikeStatusAndErrorsDisplay) {
  for (Domain d : domains()) {
    const gax_home::MapEnv env(std::map<std::string, std::string>{{"PATH", "/nonexistent"}, {"DISPLAY", ":0"}});
    auto s = status_with(d, env, "com.example.app");
    auto r = request_with(d, env);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*s, *r) << to_string(d);
  }
  EXPECT_EQ((PermissionError{PermissionErrorKind::unavailable, "x"}.message()), "permission subsystem unavailable: x");
  EXPECT_EQ((PermissionError{PermissionErrorKind::backend, "y"}.message()), "backend error: y");
}

}  // namespace
}  // namespace gax_permissions
