// The OS keychain backend against a real Secret Service: a private session bus with
// gnome-keyring's secrets component unlocked non-interactively, started and stopped here. Skipped,
// with the reason, only where those programs cannot be started.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "gax_secrets/secret_store.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_secrets {
namespace {

std::string run_capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

class Keychain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new gax_testing::TempDir();
    std::string started =
        run_capture("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null");
    auto nl = started.find('\n');
    if (nl == std::string::npos) {
      skip_reason_ = "dbus-daemon could not start a private session bus";
      return;
    }
    address_ = started.substr(0, nl);
    bus_pid_ = std::atoi(started.substr(nl + 1).c_str());
    const auto& d = tmp_->path();
    tmp_->mkdir("run");
    std::string env = "HOME=" + shell_quote(d.string()) + " XDG_RUNTIME_DIR=" + shell_quote((d / "run").string()) +
                      " XDG_DATA_HOME=" + shell_quote((d / "data").string()) +
                      " DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address_);
    run_capture("printf pw | env " + env +
                " gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1; echo");
    auto owner_pid = [&] {
      std::string reply = run_capture("env DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address_) +
                                      " dbus-send --session --print-reply --dest=org.freedesktop.DBus "
                                      "/org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID "
                                      "string:org.freedesktop.secrets 2>/dev/null");
      auto at = reply.find("uint32 ");
      return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 7);
    };
    if (!gax_testing::eventually([&] { return (keyring_pid_ = owner_pid()) > 0; }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(50))) {
      skip_reason_ = "gnome-keyring-daemon did not take the Secret Service name on the private bus";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }

  static void TearDownTestSuite() {
    if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGTERM);
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    delete tmp_;
    tmp_ = nullptr;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  static inline gax_testing::TempDir* tmp_ = nullptr;
  static inline std::string skip_reason_;
  static inline std::string address_;
  static inline int bus_pid_ = 0;
  static inline int keyring_pid_ = 0;
};

TEST_F(Keychain, StoresReplacesReadsAndDeletes) {
  SecretStore store;
  SecretRef ref("gax-test", "API_KEY");
  ASSERT_TRUE(store.put(ref, "first")) << store.put(ref, "first").error().display();
  EXPECT_EQ(store.get(ref), "first");
  ASSERT_TRUE(store.put(ref, "s\xc3\xa9" "cond"));
  EXPECT_EQ(store.get(ref), "s\xc3\xa9" "cond") << "replaced, not added";
  ASSERT_TRUE(store.publish(ref, "third"));
  EXPECT_EQ(store.get(ref), "third");
  EXPECT_EQ(store.status(ref), (SecretStatus{"gax-test", "API_KEY", true}));
  // The same key in another service is another secret.
  EXPECT_EQ(store.get(SecretRef("gax-other", "API_KEY")).error(), SecretError::not_found("gax-other", "API_KEY"));
  ASSERT_TRUE(store.remove(ref));
  EXPECT_EQ(store.get(ref).error(), SecretError::not_found("gax-test", "API_KEY"));
  EXPECT_EQ(store.status(ref), (SecretStatus{"gax-test", "API_KEY", false}));
  EXPECT_TRUE(store.remove(ref)) << "deleting an absent secret succeeds";
}

TEST_F(Keychain, EmptyServiceAndJsonRecordsRoundTrip) {
  SecretStore store;
  SecretRef ref("", "K");
  ASSERT_TRUE(store.put_json(ref, R"({"a":1,"b":"x"})"));
  EXPECT_EQ(store.get(ref), R"({"a":1,"b":"x"})");
  EXPECT_FALSE(store.get(SecretRef("gax", "K")));
  ASSERT_TRUE(store.remove(ref));
}

TEST_F(Keychain, ProbeReportsAvailableAndWritesNothing) {
  SecretStore store;
  EXPECT_EQ(store.availability(), (AvailabilityCheck{true, std::nullopt}));
  EXPECT_FALSE(store.status(SecretRef("gax-internal", "__availability_probe__"))->exists);
}

}  // namespace
}  // namespace gax_secrets
