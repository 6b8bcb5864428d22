// The OS keychain backend against a real Secret Service: a private session bus with
// gnome-keyring's secrets component unlocked non-interactively, started and stopped here. Skipped,
// with the reason, only where those programs cannot be started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gax_async/coro.hpp"
#include "gax_secrets/keychain_helper/sanitized_build.hpp"
#include "gax_secrets/keychain_wire.hpp"
#include "gax_secrets/secret_store.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fork_child.hpp"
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

// A /proc file of a process that may end while it is looked at: its text, or none once the process
// is gone (the file no longer there, or its read refused with ESRCH). That end is an answer about
// the process, not a failure of the test.
std::optional<std::string> proc_text(pid_t pid, const char* file) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (n < 0) return std::nullopt;
  return text;
}

// The parent of a process, 0 once it is gone.
int parent_of(pid_t pid) {
  const auto stat = proc_text(pid, "stat");
  if (!stat) return 0;
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 > stat->size()) return 0;
  std::istringstream rest(stat->substr(close + 2));
  std::string state;
  int ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// This process's keychain helpers: each gax-keychain under its keeper, a child of this process.
std::vector<pid_t> keychain_helpers() {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // A process that ended since /proc was listed is not a helper of ours.
    if (proc_text(pid, "comm") != "gax-keychain\n") continue;
    if (parent_of(parent_of(pid)) == ::getpid()) found.push_back(pid);
  }
  return found;
}

// Whether the helper is in the middle of a request: not blocked reading its next one from stdin
// (system call 0, read, on descriptor 0).
bool in_a_request(pid_t helper) {
  const auto syscall = proc_text(helper, "syscall");
  if (!syscall) return false;
  std::istringstream in(*syscall);
  std::string call, fd;
  if (!(in >> call)) return false;
  in >> fd;
  return !(call == "0" && fd == "0x0");
}

// A D-Bus address's form of a path: every byte but the few an address may hold as they are, %-escaped
// (a blank in a temporary folder's path is refused unescaped).
std::string dbus_escaped(const std::string& path) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '/' || c == '\\' || c == '*' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A private session bus with gnome-keyring's secrets component on it, unlocked non-interactively
// (its password "pw"), in a home of its own; both stopped when it goes. A bus that activates starts
// the services the system declares (the keyring's prompter among them, which fails here with no
// display); one that does not starts none, so that a locked item's prompt fails at once.
class PrivateKeyring {
 public:
  PrivateKeyring() = default;
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;
  ~PrivateKeyring() {
    if (keyring_pid_ > 0) ::kill(keyring_pid_, SIGTERM);
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
  }

  // Empty once both run; why they could not be started otherwise.
  std::string start(bool activating) {
    // A sanitized test's options stay out of the bus, of what it activates and of the keyring.
    const std::string unsanitized = "env -u ASAN_OPTIONS -u UBSAN_OPTIONS -u LSAN_OPTIONS ";
    std::string config = "--session";
    if (!activating) {
      const auto file =
          tmp_.write("bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)" + dbus_escaped(tmp_.path().string()) +
                                     R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
      config = "--config-file=" + shell_quote(file.string());
    }
    const std::string started =
        run_capture(unsanitized + "dbus-daemon " + config + " --fork --print-address=1 --print-pid=1 2>/dev/null");
    const auto nl = started.find('\n');
    if (nl == std::string::npos) return "dbus-daemon could not start a private session bus";
    address_ = started.substr(0, nl);
    bus_pid_ = std::atoi(started.substr(nl + 1).c_str());
    const auto& d = tmp_.path();
    tmp_.mkdir("run");
    const std::string env =
        "HOME=" + shell_quote(d.string()) + " XDG_RUNTIME_DIR=" + shell_quote((d / "run").string()) +
        " XDG_DATA_HOME=" + shell_quote((d / "data").string()) + " DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address_);
    run_capture("printf pw | " + unsanitized + env +
                " gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null 2>&1; echo");
    auto owner_pid = [&] {
      std::string reply = run_capture(
          on_bus("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                 "org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null"));
      auto at = reply.find("uint32 ");
      return at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 7);
    };
    if (!gax_testing::eventually([&] { return (keyring_pid_ = owner_pid()) > 0; }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(50))) {
      return "gnome-keyring-daemon did not take the Secret Service name on the private bus";
    }
    return {};
  }

  // `command` (shell text) run on this bus.
  std::string on_bus(const std::string& command) const {
    return "env DBUS_SESSION_BUS_ADDRESS=" + shell_quote(address_) + " " + command;
  }

  const std::string& address() const { return address_; }
  int keyring_pid() const { return keyring_pid_; }

 private:
  gax_testing::TempDir tmp_;
  std::string address_;
  int bus_pid_ = 0;
  int keyring_pid_ = 0;
};

class Keychain : public ::testing::Test {
 protected:
  // One Secret Service per process: the keychain's client keeps its bus connection for the
  // process's life, so a second bus could not be reached. It is stopped when the process exits.
  static void SetUpTestSuite() {
    if (keyring_) return;
    static const Stopper stopper;
    keyring_ = new PrivateKeyring();
    skip_reason_ = keyring_->start(true);
    if (!skip_reason_.empty()) return;
    keyring_pid_ = keyring_->keyring_pid();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring_->address().c_str(), 1);
  }

  struct Stopper {
    ~Stopper() {
      delete keyring_;
      keyring_ = nullptr;
    }
  };

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  // Another thread's get of a name, held inside the process's one helper by a stopped keyring
  // until answer() lets the keyring go on. However the test ends, the keyring goes on and the
  // thread is joined.
  class StalledGet {
   public:
    StalledGet() = default;
    StalledGet(const StalledGet&) = delete;
    StalledGet& operator=(const StalledGet&) = delete;
    ~StalledGet() { (void)answer(); }

    // Call under ASSERT_NO_FATAL_FAILURE: a failed step leaves the rest undone.
    void start(const SecretStore& store, const SecretRef& ref) {
      helpers_ = keychain_helpers();
      ASSERT_EQ(helpers_.size(), 1u);
      // Done with the request before (it lets that request go before it reads the next): from
      // here only the get takes it out of its read.
      ASSERT_TRUE(gax_testing::eventually([&] { return !in_a_request(helpers_[0]); }, std::chrono::seconds(10)));
      ASSERT_EQ(::kill(keyring_pid_, SIGSTOP), 0);
      thread_ = std::thread([this, store, ref] {
        auto got = store.get(ref);
        answer_ = got ? *got : got.error().display();
      });
      ASSERT_TRUE(gax_testing::eventually([&] { return in_a_request(helpers_[0]); }, std::chrono::seconds(10)));
    }
    // The helpers of the process when the get began: the one that holds it.
    const std::vector<pid_t>& helpers() const { return helpers_; }
    // Lets the keyring go on and returns what the get answered.
    const std::string& answer() {
      ::kill(keyring_pid_, SIGCONT);
      if (thread_.joinable()) thread_.join();
      return answer_;
    }

   private:
    std::vector<pid_t> helpers_;
    std::thread thread_;
    std::string answer_;
  };

  static inline PrivateKeyring* keyring_ = nullptr;
  static inline std::string skip_reason_;
  static inline int keyring_pid_ = 0;
};

TEST_F(Keychain, StoresReplacesReadsAndDeletes) {
  SecretStore store;
  SecretRef ref("gax-test", "API_KEY");
  ASSERT_TRUE(store.put(ref, "first")) << store.put(ref, "first").error().display();
  EXPECT_EQ(store.get(ref), "first");
  ASSERT_TRUE(store.put(ref,
                        "s\xc3\xa9"
                        "cond"));
  EXPECT_EQ(store.get(ref),
            "s\xc3\xa9"
            "cond")
      << "replaced, not added";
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

// A value past the limit is refused by the store before the keychain is asked. One past what the
// bus carries, handed to the keychain itself, makes the bus close the connection; the next call
// must work over a new one, not fail like every call after it.
TEST_F(Keychain, ValuesPastTheLimitAreRefusedAndAClosedConnectionIsReplaced) {
  SecretStore store;
  SecretRef ref("gax-test", "BIG");
  const std::string limit(kMaxSecretValueBytes, 'v');
  ASSERT_TRUE(store.put(ref, limit)) << store.put(ref, limit).error().display();
  EXPECT_EQ(store.get(ref), limit);
  for (bool publish : {false, true}) {
    const std::string over(kMaxSecretValueBytes + 1, 'w');
    auto refused = publish ? store.publish(ref, over) : store.put(ref, over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        refused.error().display(),
        "secret store error: value is 4194305 bytes, more than the 4194304 bytes (4 MiB) a secret value may hold");
    EXPECT_EQ(store.get(ref), limit) << "the stored value stays";
  }

  // 65 MiB is past the bus's 64 MiB array limit: the bus drops the connection.
  const std::string huge(std::size_t{65} << 20, 'h');
  auto closed = store.backend()->put(ref, huge);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, SecretError::Kind::Unavailable) << closed.error().display();
  ASSERT_TRUE(store.put(ref, "small")) << store.put(ref, "small").error().display();
  EXPECT_EQ(store.get(ref), "small");
  EXPECT_EQ(store.availability(), (AvailabilityCheck{true, std::nullopt}));
  ASSERT_TRUE(store.remove(ref));
  EXPECT_EQ(store.get(ref).error(), SecretError::not_found("gax-test", "BIG"));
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

TEST_F(Keychain, NamesAreJudgedOnTheirWholeTextBeforeAnyLookup) {
  SecretStore store;
  const SecretRef plain("gax-test", "a");
  ASSERT_TRUE(store.put(plain, "A"));
  // The keychain's client would read each of these as "a" in "gax-test", or as "gax".
  const std::string nul_key("a\0b", 3), nul_service("gax-test\0x", 10);
  for (const SecretRef& ref : {SecretRef("gax-test", nul_key), SecretRef(nul_service, "a"),
                               SecretRef(std::string("gax\0", 4), "TINDLOW_AUTH_STATE_V2")}) {
    const std::string want =
        ref.key.size() == 3 ? "entry: key holds a NUL character" : "entry: service holds a NUL character";
    EXPECT_EQ(store.put(ref, "B").error(), SecretError::backend(want));
    EXPECT_EQ(store.publish(ref, "B").error(), SecretError::backend(want));
    EXPECT_EQ(store.get(ref).error(), SecretError::backend(want));
    EXPECT_EQ(store.status(ref).error(), SecretError::backend(want));
    EXPECT_EQ(store.remove(ref).error(), SecretError::backend(want));
    // The backend on its own refuses them too.
    EXPECT_EQ(os_keychain()->put(ref, "B").error(), SecretError::backend(want));
    EXPECT_EQ(os_keychain()->remove(ref).error(), SecretError::backend(want));
  }
  EXPECT_EQ(store.get(SecretRef("gax-test", "a\xff")).error(), SecretError::backend("entry: key is not valid UTF-8"));
  EXPECT_EQ(store.get(plain), "A") << "the secret the cut name would address is untouched";
  EXPECT_FALSE(store.status(SecretRef("gax", "TINDLOW_AUTH_STATE_V2"))->exists);
  ASSERT_TRUE(store.remove(plain));
}

// A keyring that does not answer (its daemon stopped): the time limit of the job an operation runs
// in ends the operation at the limit, as the stop of a Ctrl-C does, instead of the bus's 25 s
// timeout of each call, and nothing of it was half done once the keyring answers again.
TEST_F(Keychain, ATimeLimitEndsEveryOperationOnAKeyringThatDoesNotAnswer) {
  SecretStore store;
  const SecretRef ref("gax-test", "STALLED");
  ASSERT_TRUE(store.put(ref, "kept"));
  ASSERT_EQ(::kill(keyring_pid_, SIGSTOP), 0);
  struct Continue {
    ~Continue() { ::kill(keyring_pid_, SIGCONT); }
  } resume;
  using Op = std::function<std::string(const SecretStore&)>;
  auto text = [](const auto& r) { return r ? std::string("done") : r.error().display(); };
  const std::pair<Op, std::string> ops[] = {
      {[&](const SecretStore& s) { return text(s.get(ref)); },
       "secret store access cancelled: get_password: the call was stopped"},
      {[&](const SecretStore& s) { return text(s.put(ref, "other")); },
       "secret store access cancelled: set_password: the call was stopped"},
      {[&](const SecretStore& s) { return text(s.publish(ref, "other")); },
       "secret store access cancelled: publish_password: the call was stopped"},
      {[&](const SecretStore& s) { return text(s.status(ref)); },
       "secret store access cancelled: status: the call was stopped"},
      {[&](const SecretStore& s) { return text(s.remove(ref)); },
       "secret store access cancelled: delete_credential: the call was stopped"},
      {[](const SecretStore& s) { return to_json(s.availability()); },
       R"({"available":false,"reason":"the check was stopped"})"},
  };
  for (const auto& [op, want] : ops) {
    auto got = std::make_shared<std::string>();
    auto job = [store, op = op, got](std::stop_token) { *got = op(store); };
    const auto started = std::chrono::steady_clock::now();
    const bool finished = gax_async::block_on(
        gax_async::timeout(std::chrono::milliseconds(150), gax_async::spawn_blocking(std::move(job))));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(finished) << want;
    // The wait of a job ends once the job has returned: with the answer of a stopped call.
    EXPECT_EQ(*got, want);
    // A sanity bound only, far inside the bus's 25 s timeout that used to decide.
    EXPECT_LT(took, std::chrono::seconds(10)) << want;
  }
  ::kill(keyring_pid_, SIGCONT);
  EXPECT_EQ(store.get(ref), "kept");
  ASSERT_TRUE(store.remove(ref));
}

// Every call of the process, from any thread, is served by one helper, kept from call to call; one
// that died is replaced at the next call, whether it was seen gone first or only when asked.
TEST_F(Keychain, OneHelperServesEveryThreadAndADeadOneIsReplaced) {
  SecretStore store;
  const SecretRef ref("gax-test", "SHARED");
  ASSERT_TRUE(store.put(ref, "v"));
  const auto first = keychain_helpers();
  ASSERT_EQ(first.size(), 1u);
  std::atomic<int> read{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 4; ++i) read += store.get(ref) == "v";
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(read.load(), 64);
  EXPECT_EQ(keychain_helpers(), first) << "the same helper served them all";

  for (bool wait_for_the_end : {true, false}) {
    const auto before = keychain_helpers();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(::kill(before[0], SIGKILL), 0);
    if (wait_for_the_end) {
      ASSERT_TRUE(gax_testing::eventually([&] { return keychain_helpers().empty(); }, std::chrono::seconds(10)));
    }
    EXPECT_EQ(store.get(ref), "v") << wait_for_the_end;
    const auto after = keychain_helpers();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_NE(after[0], before[0]);
  }
  ASSERT_TRUE(store.remove(ref));
}

TEST_F(Keychain, TheStatusesOfManyNamesAreAskedTogether) {
  SecretStore store;
  const SecretRef a("gax-test", "MANY_A"), b("gax-other", "MANY_B"), absent("gax-test", "MANY_ABSENT");
  const SecretRef nul("gax-test", std::string("MANY_A\0x", 8));
  ASSERT_TRUE(store.put(a, "1"));
  ASSERT_TRUE(store.put(b, "2"));
  const std::vector<SecretRef> refs = {a, absent, nul, b, a};
  for (const auto& backend_of :
       {std::function<std::vector<SecretResult<SecretStatus>>()>([&] { return store.statuses(refs); }),
        std::function<std::vector<SecretResult<SecretStatus>>()>([&] { return os_keychain()->statuses(refs); })}) {
    const auto got = backend_of();
    ASSERT_EQ(got.size(), refs.size());
    EXPECT_EQ(got[0], (SecretStatus{"gax-test", "MANY_A", true}));
    EXPECT_EQ(got[1], (SecretStatus{"gax-test", "MANY_ABSENT", false}));
    EXPECT_EQ(got[2].error(), SecretError::backend("entry: key holds a NUL character"));
    EXPECT_EQ(got[3], (SecretStatus{"gax-other", "MANY_B", true}));
    EXPECT_EQ(got[4], (SecretStatus{"gax-test", "MANY_A", true}));
  }
  EXPECT_TRUE(store.statuses({}).empty());
  ASSERT_TRUE(store.remove(a));
  ASSERT_TRUE(store.remove(b));
}

// A call waiting for its turn behind another thread's request, which waits on a keyring that does
// not answer, ends at its own stop and leaves that request alone: it answers once the keyring does.
TEST_F(Keychain, ACallQueuedBehindAStalledRequestEndsAtItsStop) {
  SecretStore store;
  const SecretRef ref("gax-test", "QUEUED");
  ASSERT_TRUE(store.put(ref, "kept"));
  StalledGet stalled;
  ASSERT_NO_FATAL_FAILURE(stalled.start(store, ref));
  auto got = std::make_shared<std::string>();
  auto job = [store, ref, got](std::stop_token) {
    auto r = store.status(ref);
    *got = r ? std::string("done") : r.error().display();
  };
  const bool finished = gax_async::block_on(
      gax_async::timeout(std::chrono::milliseconds(150), gax_async::spawn_blocking(std::move(job))));
  EXPECT_FALSE(finished);
  EXPECT_EQ(*got, "secret store access cancelled: status: the call was stopped");
  EXPECT_EQ(keychain_helpers(), stalled.helpers()) << "the request in progress keeps its helper";
  EXPECT_EQ(stalled.answer(), "kept");
  ASSERT_TRUE(store.remove(ref));
}

// A child forked while a thread of its parent is in the middle of a request (the helper's turn
// taken) reaches the keychain through a helper of its own at once; the parent's helper and its
// request are left alone, and the child's exit does not end them.
TEST_F(Keychain, AForkedChildStartsItsOwnHelperWhileItsParentsIsBusy) {
  if (gax_testing::kForkedChildrenCannotStartThreads) GTEST_SKIP() << gax_testing::kForkedThreadsSkip;
  SecretStore store;
  const SecretRef ref("gax-test", "FORKED");
  ASSERT_TRUE(store.put(ref, "kept"));
  StalledGet stalled;
  ASSERT_NO_FATAL_FAILURE(stalled.start(store, ref));
  const pid_t parent_helper = stalled.helpers()[0];
  const int status = gax_testing::child_status(
      [&] {
        // The parent's request waits on the stopped keyring: only a helper of the child's own
        // answers here once the keyring goes on.
        ::kill(keyring_pid_, SIGCONT);
        if (store.get(ref) != "kept") return 1;
        const auto mine = keychain_helpers();
        if (mine.size() != 1 || mine[0] == parent_helper) return 2;
        return store.put(SecretRef("gax-test", "FORKED_CHILD"), "from child") ? 0 : 3;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(stalled.answer(), "kept");
  EXPECT_EQ(keychain_helpers(), stalled.helpers()) << "the parent's helper served on";
  EXPECT_EQ(store.get(SecretRef("gax-test", "FORKED_CHILD")), "from child");
  ASSERT_TRUE(store.remove(ref));
  ASSERT_TRUE(store.remove(SecretRef("gax-test", "FORKED_CHILD")));
}

// Whether this build (the helper's too) runs under a sanitizer, whose runtime owns the allocator:
// the helper has no free of its own there, and freed blocks are held back (quarantined) for a while.
constexpr bool kSanitized = GAX_KEYCHAIN_SANITIZED;

// A library to preload into a helper the test starts (the keychain never passes LD_PRELOAD on: only
// a helper started here has it). The library is copied into a folder whose name holds a blank, and
// named to the loader by a descriptor this process opened for the helper (/proc/self/fd/N): the
// loader splits LD_PRELOAD at blanks and colons, which no path of a clone, a build folder or a
// temporary folder may then hold.
class PreloadCopy {
 public:
  static constexpr int kFd = 3;

  explicit PreloadCopy(const char* library) {
    const std::filesystem::path folder = tmp_.mkdir("a folder: with a blank");
    const std::filesystem::path copy = folder / std::filesystem::path(library).filename();
    std::error_code copied;
    std::filesystem::copy_file(library, copy, copied);
    if (copied) {
      failure_ = "the library could not be copied: " + copied.message();
      return;
    }
    fd_ = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) failure_ = "the library's copy could not be opened";
  }
  PreloadCopy(const PreloadCopy&) = delete;
  PreloadCopy& operator=(const PreloadCopy&) = delete;
  ~PreloadCopy() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Empty once the copy is open; why not otherwise.
  const std::string& failure() const { return failure_; }
  static std::string env() { return "LD_PRELOAD=/proc/self/fd/" + std::to_string(kFd); }
  // In the forked child: the copy at kFd, open across exec. False when it could not be put there.
  bool place_in_child() const {
    // dup2 leaves the new descriptor open across exec; a descriptor that is already the one named
    // keeps its close-on-exec flag, which is cleared instead.
    return fd_ == kFd ? ::fcntl(fd_, F_SETFD, 0) == 0 : ::dup2(fd_, kFd) == kFd;
  }

 private:
  gax_testing::TempDir tmp_;
  int fd_ = -1;
  std::string failure_;
};

// How a helper the test starts runs, besides on the test's bus.
struct HelperOptions {
  // A library preloaded into it.
  const PreloadCopy* preload = nullptr;
  // Its stack's limit (RLIMIT_STACK's soft limit, set before exec; RLIM_INFINITY for none).
  std::optional<rlim_t> stack_limit;
  // Where its stderr goes (a file); /dev/null otherwise.
  std::filesystem::path stderr_file;
  // A program (and its arguments) it runs under, given the helper's path as its last argument.
  std::vector<std::string> run_under;
};

// A keychain helper this test starts itself, on a bus of the test's, and asks as the keychain does
// (keychain_wire.hpp): a request written to its stdin, its reply read from its stdout.
class HelperChild {
 public:
  explicit HelperChild(const std::string& bus_address, const HelperOptions& options = {}) {
    std::vector<std::string> env_text = {"DBUS_SESSION_BUS_ADDRESS=" + bus_address};
    if (options.preload != nullptr) env_text.push_back(PreloadCopy::env());
    std::vector<std::string> argv_text = options.run_under;
    argv_text.push_back(GAX_KEYCHAIN_HELPER);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err_path = options.stderr_file.empty() ? "/dev/null" : options.stderr_file.string();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      if (options.preload != nullptr && !options.preload->place_in_child()) ::_exit(126);
      if (options.stack_limit) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(125);
        limit.rlim_cur = *options.stack_limit;
        if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(125);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (pid_ < 0) end();
  }
  HelperChild(const HelperChild&) = delete;
  HelperChild& operator=(const HelperChild&) = delete;
  ~HelperChild() { (void)end(); }

  pid_t pid() const { return pid_; }

  // The reply's outcome and text; none when the helper ended or did not answer within a minute.
  std::optional<std::pair<std::string, std::string>> ask(std::string_view op, std::string_view service = {},
                                                         std::string_view key = {}, std::string_view value = {}) {
    const std::string_view fields[] = {op, service, key, value};
    const auto request = keychain_wire::message(fields);
    for (std::string_view rest = request.view(); !rest.empty();) {
      const ssize_t n = ::write(to_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      auto parsed = keychain_wire::read_message(read_, keychain_wire::kReplyFields);
      if (parsed.state == keychain_wire::Parse::State::complete) {
        std::pair<std::string, std::string> reply{parsed.fields[0], parsed.fields[1]};
        read_.erase(0, parsed.used);
        return reply;
      }
      if (parsed.state == keychain_wire::Parse::State::malformed) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd fd{from_, POLLIN, 0};
      if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) == 0) return std::nullopt;
      char buf[65536];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      read_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Ends it (its stdin closed, as its owner's end does) and returns its wait status: killed when
  // it has not ended after 30 s, which the status shows.
  int end() {
    if (to_ >= 0) ::close(to_);
    to_ = -1;
    if (from_ >= 0) ::close(from_);
    from_ = -1;
    if (pid_ > 0) {
      const bool ended =
          gax_testing::eventually([&] { return ::waitpid(pid_, &status_, WNOHANG) == pid_; }, std::chrono::seconds(30));
      if (!ended) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
      }
      pid_ = 0;
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int status_ = -1;
  std::string read_;
};

// A keyring of the suite's own, whose bus activates nothing: a locked item's prompt fails at once
// (rather than after starting the system's prompter), and the collection this suite locks is no
// other suite's.
class HelperMemory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keyring_ = new PrivateKeyring();
    skip_reason_ = keyring_->start(false);
  }
  static void TearDownTestSuite() {
    delete keyring_;
    keyring_ = nullptr;
  }
  void SetUp() override {
    if (kSanitized)
      GTEST_SKIP() << "a sanitizer's allocator holds freed blocks back: the helper's memory grows by design";
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }

  // Asks the keyring's service `method` with `args` (dbus-send's words); true when it answered.
  static bool ask_service(const std::string& method, const std::string& args) {
    return run_capture(keyring_->on_bus("dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                                        "/org/freedesktop/secrets org.freedesktop.Secret.Service." +
                                        method + " " + args + " >/dev/null 2>&1; echo rc=$?"))
               .find("rc=0") != std::string::npos;
  }

  // Stores `key` of `service` through `helper`, then locks it away: the login collection, which holds
  // it, is locked (no prompt can open it on this bus), and the items stored after it go to the
  // session collection, in memory, which costs the keyring no write of its file.
  static void store_locked(HelperChild& helper, std::string_view service, std::string_view key) {
    ASSERT_EQ(helper.ask(keychain_wire::kStore, service, key, "locked-value"),
              (std::pair<std::string, std::string>{"ok", ""}));
    ASSERT_TRUE(ask_service("Lock", "array:objpath:/org/freedesktop/secrets/collection/login"));
    ASSERT_TRUE(ask_service("SetAlias", "string:default objpath:/org/freedesktop/secrets/collection/session"));
  }

  static inline PrivateKeyring* keyring_ = nullptr;
  static inline std::string skip_reason_;
};

// The helper lives as long as the process it serves, which may read a secret for every call it
// makes: what it holds must not grow with the requests it answers, whatever they meet. Each kind of
// request a process makes (a store that replaces, a read, a list, a delete, a read of what is gone,
// a read, a status and a delete that meet a locked item, a store into a locked keyring) is asked of one helper 400
// times, after a round of every kind has warmed it (GLib's caches of the types and names it meets, the buffers that
// grow to the longest message). The bytes its allocator holds in use, as the helper reports them once it has let go of
// the requests before, grow by less than 12 KiB over each kind's 400: a kind that kept 32 bytes a request fails (a read
// used to keep about a kilobyte, a locked item two, a store into a locked keyring about 130 bytes).
TEST_F(HelperMemory, StaysFlatOverEachKindOfRequestAfterAWarmUp) {
  // The items in the keyring's collection in memory, so that a store costs it no write of its file
  // (the helper does the same either way); the locked item in the login collection, locked.
  HelperChild helper(keyring_->address());
  ASSERT_NO_FATAL_FAILURE(store_locked(helper, "gax-memory", "LOCKED"));
  std::vector<std::string> keys;
  for (int i = 0; i < 16; ++i) keys.push_back("KEY_" + std::to_string(i));
  using Ask = std::function<void(int)>;
  auto expect = [&](int i, std::string_view op, std::string_view key, std::string_view value, std::string_view outcome,
                    std::string_view text) {
    const auto reply = helper.ask(op, "gax-memory", key, value);
    ASSERT_TRUE(reply) << op << " " << i;
    EXPECT_EQ(reply->first, outcome) << op << " " << i << ": " << reply->second;
    if (reply->first == outcome) {
      EXPECT_EQ(reply->second, text) << op << " " << i;
    }
  };
  const std::pair<const char*, Ask> kinds[] = {
      {"a store that replaces",
       [&](int i) { expect(i, keychain_wire::kStore, keys[i % 16], "value-" + std::to_string(i), "ok", ""); }},
      {"a read",
       [&](int i) {
         // Each key read holds the value stored last; the first round stores one for each.
         if (i < 16) expect(i, keychain_wire::kStore, keys[i], "value-of-" + keys[i], "ok", "");
         expect(i, keychain_wire::kGet, keys[i % 16], {}, "ok", "value-of-" + keys[i % 16]);
       }},
      {"a list of three names",
       [&](int i) {
         std::string names;
         for (const std::string& key : {keys[i % 16], keys[(i + 1) % 16], std::string("NONE")}) {
           keychain_wire::put_field(names, "gax-memory");
           keychain_wire::put_field(names, key);
         }
         const auto reply = helper.ask(keychain_wire::kStatuses, {}, {}, names);
         ASSERT_TRUE(reply) << i;
         EXPECT_EQ(reply->first, "ok") << i;
         EXPECT_EQ(reply->second, "2:ok,0:,2:ok,0:,6:absent,0:,") << i;
       }},
      {"a delete",
       [&](int i) {
         expect(i, keychain_wire::kStore, keys[i % 16], "v", "ok", "");
         expect(i, keychain_wire::kRemove, keys[i % 16], {}, "ok", "");
       }},
      {"a read of what is gone", [&](int i) { expect(i, keychain_wire::kGet, "GONE", {}, "absent", ""); }},
      {"a request that meets a locked item",
       [&](int i) {
         static const std::string_view ops[] = {keychain_wire::kGet, keychain_wire::kStatus, keychain_wire::kRemove};
         static const std::string_view said[] = {"get_password: the keychain is locked",
                                                 "status: the keychain is locked",
                                                 "delete_credential: the keychain is locked"};
         expect(i, ops[i % 3], "LOCKED", {}, "unavailable", said[i % 3]);
       }},
      {"a store into a locked keyring",
       [&](int i) {
         // The default collection is the locked one for this kind alone (into_locked, below).
         expect(i, i % 2 == 0 ? keychain_wire::kStore : keychain_wire::kPublish, keys[i % 16], "value", "unavailable",
                i % 2 == 0 ? "set_password: the keychain is locked" : "publish_password: the keychain is locked");
       }},
  };
  // Runs `ask` with the default collection the locked one where the kind is a store into a locked
  // keyring, the in-memory one otherwise.
  auto run_kind = [&](std::string_view name, const Ask& ask, int from, int to) {
    const bool into_locked = name == "a store into a locked keyring";
    if (into_locked) {
      ASSERT_TRUE(ask_service("SetAlias", "string:default objpath:/org/freedesktop/secrets/collection/login"));
    }
    for (int i = from; i < to; ++i) ASSERT_NO_FATAL_FAILURE(ask(i)) << name;
    if (into_locked) {
      ASSERT_TRUE(ask_service("SetAlias", "string:default objpath:/org/freedesktop/secrets/collection/session"));
    }
  };
  auto in_use = [&]() -> long {
    const auto reply = helper.ask(keychain_wire::kMemory);
    return reply && reply->first == "ok" ? std::atol(reply->second.c_str()) : -1;
  };
  constexpr int kWarm = 100, kRequests = 400;
  constexpr long kMostGrowth = 12 << 10;
  for (const auto& [name, ask] : kinds) ASSERT_NO_FATAL_FAILURE(run_kind(name, ask, 0, kWarm));
  for (const auto& [name, ask] : kinds) {
    const long before = in_use();
    ASSERT_GT(before, 0);
    ASSERT_NO_FATAL_FAILURE(run_kind(name, ask, 0, kRequests));
    const long after = in_use();
    ASSERT_GT(after, 0);
    EXPECT_LT(after - before, kMostGrowth) << name << ": the helper held " << before << " bytes before " << kRequests
                                           << " of them and " << after << " after";
  }
  const int status = helper.end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the helper's wait status " << status;
}

// The Private_Dirty of a process (its pages written and not shared), in KiB; -1 when unread.
long private_dirty_kib(pid_t pid) {
  const auto rollup = proc_text(pid, "smaps_rollup");
  if (!rollup) return -1;
  const auto at = rollup->find("\nPrivate_Dirty:");
  return at == std::string::npos ? -1 : std::atol(rollup->c_str() + at + 15);
}

// The helper waits for its next request without growing, whatever other clients of the keyring do:
// each change of a collection (a rename, a lock or an unlock by a screen lock, a browser, a
// password manager) is a signal the service sends to whoever subscribed, and a helper that took
// them would hold each one (about 1.8 KB) until its next request. A thousand renames while it
// waits leave the bytes its allocator holds and its dirty pages where they were.
TEST_F(HelperMemory, AnIdleHelperGrowsWithNothingOthersDoToTheKeyring) {
  const std::string sender =
      "import sys, jeepney\n"
      "from jeepney.io.blocking import open_dbus_connection\n"
      "conn = open_dbus_connection(bus=sys.argv[1])\n"
      "where = jeepney.DBusAddress('/org/freedesktop/secrets/collection/session', "
      "bus_name='org.freedesktop.secrets', interface='org.freedesktop.DBus.Properties')\n"
      "for i in range(1000):\n"
      "    reply = conn.send_and_get_reply(jeepney.new_method_call(where, 'Set', 'ssv', "
      "('org.freedesktop.Secret.Collection', 'Label', ('s', 'renamed %d' % i))))\n"
      "    assert reply.header.message_type == jeepney.MessageType.method_return, reply\n"
      "print('renamed', flush=True)\n";
  if (run_capture("/usr/bin/python3 -c 'import jeepney' 2>&1; echo rc=$?").find("rc=0") == std::string::npos) {
    GTEST_SKIP() << "python3-jeepney cannot be imported by /usr/bin/python3: no client renames the collection";
  }
  HelperChild helper(keyring_->address());
  ASSERT_TRUE(ask_service("SetAlias", "string:default objpath:/org/freedesktop/secrets/collection/session"));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(helper.ask(keychain_wire::kStore, "gax-idle", "KEY", "value"),
              (std::pair<std::string, std::string>{"ok", ""}));
    ASSERT_EQ(helper.ask(keychain_wire::kGet, "gax-idle", "KEY"), (std::pair<std::string, std::string>{"ok", "value"}));
  }
  auto in_use = [&]() -> long {
    const auto reply = helper.ask(keychain_wire::kMemory);
    return reply && reply->first == "ok" ? std::atol(reply->second.c_str()) : -1;
  };
  auto idle_dirty = [&]() -> long {
    // Read only while it waits for its next request (its main thread in read on stdin).
    long kib = -1;
    EXPECT_TRUE(gax_testing::eventually([&] { return !in_a_request(helper.pid()); }, std::chrono::seconds(10)));
    kib = private_dirty_kib(helper.pid());
    return kib;
  };
  const long before = in_use(), dirty_before = idle_dirty();
  ASSERT_GT(before, 0);
  ASSERT_GT(dirty_before, 0);
  const auto renamed = run_capture(keyring_->on_bus("/usr/bin/python3 -c " + shell_quote(sender) + " " +
                                                    shell_quote(keyring_->address()) + " 2>&1"));
  ASSERT_NE(renamed.find("renamed"), std::string::npos) << renamed;
  // The helper's answer comes once it has read all the service sent before (a round trip to it).
  const long after = in_use(), dirty_after = idle_dirty();
  ASSERT_GT(after, 0);
  EXPECT_LT(after - before, 4 << 10) << "bytes in use " << before << " before the renames, " << after << " after";
  EXPECT_LE(dirty_after - dirty_before, 8)
      << "Private_Dirty " << dirty_before << " KiB before, " << dirty_after << " KiB after";
  const int status = helper.end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the helper's wait status " << status;
}

// Its own suite, after the others: once locked, the collection cannot be unlocked again without
// a prompt, so nothing that runs after it in the process may need it.
class LockedKeychain : public Keychain {};

// The Secret Service's reply to a search for the attributes (the unlocked items' paths, then the
// locked ones'), read over the bus without unlocking anything.
std::string search_items(const std::string& service, const std::string& key) {
  return run_capture(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.SearchItems dict:string:string:service," +
      shell_quote(service) + ",username," + shell_quote(key) + ",target,default 2>&1");
}

TEST_F(LockedKeychain, DeleteOfALockedItemFailsAndTheItemStays) {
  SecretStore store;
  const SecretRef ref("gax-test", "LOCKED_KEY");
  ASSERT_TRUE(store.put(ref, "kept"));
  const std::string found = search_items("gax-test", "LOCKED_KEY");
  const auto at = found.find("object path \"");
  ASSERT_NE(at, std::string::npos) << found;
  const std::string item = found.substr(at, found.find('\n', at) - at);
  std::string locked = run_capture(
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default 2>&1; echo rc=$?");
  ASSERT_NE(locked.find("rc=0"), std::string::npos) << locked;
  // No prompt can unlock it in this session: the delete must fail, never report success.
  auto removed = store.remove(ref);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), SecretError::unavailable("delete_credential: the keychain is locked"));
  const std::string after = search_items("gax-test", "LOCKED_KEY");
  EXPECT_NE(after.find(item), std::string::npos) << "the item is still there: " << after;
  // Deleting what does not exist needs no unlock and still succeeds.
  EXPECT_TRUE(store.remove(SecretRef("gax-test", "NEVER_STORED")));
}

// How a helper the test starts itself ended: its wait status and what it wrote to stderr.
struct HelperEnd {
  int status = 0;
  std::string err;
};

// Runs the helper with the library at `library` preloaded (PreloadCopy), stdin at its end (so that it
// ends as soon as it is up), stderr read. A helper still running after 30 s is killed, which the
// status shows.
HelperEnd run_helper_preloading(const char* library) {
  HelperEnd end;
  const PreloadCopy lib(library);
  if (!lib.failure().empty()) return {-1, lib.failure()};
  const std::string env = PreloadCopy::env();
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return {-1, "pipe2 failed"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err[1], 2);
    if (!lib.place_in_child()) ::_exit(126);
    char* const argv[] = {const_cast<char*>(GAX_KEYCHAIN_HELPER), nullptr};
    char* const envp[] = {const_cast<char*>(env.c_str()), nullptr};
    ::execve(GAX_KEYCHAIN_HELPER, argv, envp);
    ::_exit(127);
  }
  ::close(err[1]);
  if (pid < 0) {
    ::close(err[0]);
    return {-1, "fork failed"};
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  char buf[512];
  for (;;) {
    pollfd fd{err[0], POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) == 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(err[0], buf, sizeof buf);
    if (n > 0) {
      end.err.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(err[0]);
  while (::waitpid(pid, &end.status, 0) < 0 && errno == EINTR) {
  }
  return end;
}

std::string describe(const HelperEnd& end) {
  std::ostringstream out;
  if (WIFEXITED(end.status)) out << "exited " << WEXITSTATUS(end.status);
  if (WIFSIGNALED(end.status)) out << "killed by signal " << WTERMSIG(end.status);
  return out.str() + ", stderr: " + end.err;
}

// The helper wipes every block it frees, and the C library's check of a block freed twice still
// ends it: a library in the helper that frees one block twice aborts it as it would any program,
// rather than the block being handed to two later mallocs. Freed once, the helper runs on. Each
// end is judged only once the library's mark shows it was loaded into the helper.
TEST(KeychainHelperFree, ABlockFreedTwiceEndsTheHelper) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime owns the helper's allocator and its checks";
  const HelperEnd once = run_helper_preloading(GAX_KEYCHAIN_FREE_ONCE);
  ASSERT_NE(once.err.find("gax_keychain_free loaded: frees a block 1 times"), std::string::npos) << describe(once);
  EXPECT_TRUE(WIFEXITED(once.status) && WEXITSTATUS(once.status) == 0) << describe(once);
  const HelperEnd twice = run_helper_preloading(GAX_KEYCHAIN_FREE_TWICE);
  ASSERT_NE(twice.err.find("gax_keychain_free loaded: frees a block 2 times"), std::string::npos) << describe(twice);
  ASSERT_TRUE(WIFSIGNALED(twice.status)) << describe(twice);
  EXPECT_EQ(WTERMSIG(twice.status), SIGABRT) << describe(twice);
  EXPECT_NE(twice.err.find("double free"), std::string::npos) << describe(twice);
}

// A program on PATH, by its full path; empty when there is none.
std::string on_path(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Text no other run has: a name or a value the search below can only find where this run put it.
std::string unique_text(std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::mt19937_64 random(std::random_device{}());
  std::string out(size, '0');
  for (char& c : out) c = digits[random() & 15];
  return out;
}

// What a search of a helper's memory saw: which needles each mapping held, and what it read.
struct MemorySearch {
  std::vector<std::string> hits;  // "<mapping> at <address>: <needle's name>"
  std::set<std::string> read;     // the mappings read, by name ("[heap]", "[stack]", a file; "" anonymous)
  bool environment = false;       // the helper's environment (on its main stack) was among what it read
  std::string failure;            // why its memory could not be read
};

// Every readable mapping of `pid` (or only those named `only`) read through /proc/<pid>/mem, as its
// parent may, and searched for each needle (a name for the report, and its bytes).
MemorySearch search_memory(pid_t pid, const std::vector<std::pair<std::string, std::string>>& needles,
                           std::string_view only = {}) {
  MemorySearch out;
  const auto maps = proc_text(pid, "maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) {
    if (mem >= 0) ::close(mem);
    out.failure = "the helper's maps or mem could not be opened: " + std::string(std::strerror(errno));
    return out;
  }
  std::size_t longest = 0;
  for (const auto& [name, bytes] : needles) longest = std::max(longest, bytes.size());
  const std::string environment = "DBUS_SESSION_BUS_ADDRESS=";
  std::istringstream lines(*maps);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, name);
    if (perms.empty() || perms[0] != 'r' || name == "[vvar]" || name == "[vvar_vclock]" || name == "[vsyscall]")
      continue;
    if (!only.empty() && name != only) continue;
    const auto dash = range.find('-');
    const std::uint64_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
    // In pieces, each overlapping the one before by a needle's length less one byte.
    constexpr std::uint64_t kPiece = 1 << 20;
    std::string piece;
    bool read_any = false;
    for (std::uint64_t at = lo; at < hi;) {
      const std::uint64_t back = at > lo ? std::min<std::uint64_t>(longest, at - lo) : 0;
      const std::uint64_t from = at - back, to = std::min(hi, at + kPiece);
      piece.resize(to - from);
      const ssize_t n = ::pread(mem, piece.data(), piece.size(), static_cast<off_t>(from));
      if (n <= 0) break;
      piece.resize(static_cast<std::size_t>(n));
      read_any = true;
      for (const auto& [needle_name, bytes] : needles) {
        if (piece.find(bytes) != std::string::npos) {
          std::ostringstream hit;
          hit << (name.empty() ? "an anonymous mapping" : name) << " at " << std::hex << lo << ": " << needle_name;
          out.hits.push_back(hit.str());
        }
      }
      if (piece.find(environment) != std::string::npos) out.environment = true;
      at = from + piece.size();
    }
    if (read_any) out.read.insert(name);
  }
  ::close(mem);
  return out;
}

// Waits until the helper is idle (blocked reading its next request), then searches its memory;
// the search is kept only if the helper was still idle once it ended.
MemorySearch search_idle_helper(pid_t helper, const std::vector<std::pair<std::string, std::string>>& needles,
                                std::string_view only = {}) {
  MemorySearch found;
  const bool idle = gax_testing::eventually(
      [&] {
        if (in_a_request(helper)) return false;
        found = search_memory(helper, needles, only);
        return !in_a_request(helper);
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10));
  if (!idle) found.failure = "the helper was never idle";
  return found;
}

// The end of a helper's stderr (a memory checker's report), for a failure's message.
std::string tail_of(const std::filesystem::path& file) {
  const std::string text = gax_testing::read_file(file);
  constexpr std::size_t kShown = 6000;
  return text.size() > kShown ? "..." + text.substr(text.size() - kShown) : text;
}

// The helper under valgrind's memcheck, through every kind of request it answers, a locked item's
// and a 1 MiB value's among them, ends with no report: no read of memory nobody wrote (the stack
// wipe reads none of the stack it clears), none of a freed block (the free learns nothing from
// blocks the C library holds), and no block left with nothing pointing at it. What GLib keeps for
// the process's life (its types, the kept connection, its threads), still reachable or only
// possibly lost at the end, is not a fault: leaks count only when definite.
class HelperUnderAMemoryChecker : public HelperMemory {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime in the helper does not run under valgrind";
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    valgrind_ = on_path("valgrind");
    if (valgrind_.empty()) GTEST_SKIP() << "valgrind is not on PATH";
  }
  std::string valgrind_;
};

TEST_F(HelperUnderAMemoryChecker, AnswersEveryKindOfRequestWithNoReport) {
  gax_testing::TempDir tmp;
  const std::filesystem::path log = tmp / "memcheck.log";
  constexpr int kReported = 99;
  HelperOptions options;
  options.run_under = {valgrind_,
                       "--tool=memcheck",
                       "--error-exitcode=" + std::to_string(kReported),
                       "--leak-check=full",
                       "--errors-for-leak-kinds=definite",
                       "--show-leak-kinds=definite",
                       "--num-callers=30",
                       "--log-file=" + log.string()};
  HelperChild helper(keyring_->address(), options);
  ASSERT_NO_FATAL_FAILURE(store_locked(helper, "gax-checked", "LOCKED")) << tail_of(log);
  auto expect = [&](std::string_view op, std::string_view key, std::string_view value, std::string_view outcome,
                    std::string_view text) {
    const auto reply = helper.ask(op, "gax-checked", key, value);
    ASSERT_TRUE(reply) << op << " " << key << ": no reply; " << tail_of(log);
    EXPECT_EQ(reply->first, outcome) << op << " " << key << ": " << reply->second;
    EXPECT_EQ(reply->second, text) << op << " " << key;
  };
  const std::string big = unique_text(std::size_t{1} << 20);
  std::string names;
  for (int i = 0; i < 10; ++i) {
    keychain_wire::put_field(names, "gax-checked");
    keychain_wire::put_field(names, "KEY_" + std::to_string(i));
  }
  const std::string listed = [] {
    std::string text;
    for (int i = 0; i < 10; ++i) {
      keychain_wire::put_field(text, i < 4 ? keychain_wire::kOk : keychain_wire::kAbsent);
      keychain_wire::put_field(text, "");
    }
    return text;
  }();
  constexpr int kRounds = 25;
  for (int i = 0; i < kRounds; ++i) {
    const std::string key = "KEY_" + std::to_string(i % 4), value = "value-" + std::to_string(i);
    ASSERT_NO_FATAL_FAILURE(expect(keychain_wire::kStore, key, "first-" + value, keychain_wire::kOk, ""));
    ASSERT_NO_FATAL_FAILURE(expect(keychain_wire::kStore, key, value, keychain_wire::kOk, ""));
    ASSERT_NO_FATAL_FAILURE(expect(keychain_wire::kGet, key, {}, keychain_wire::kOk, value));
    const auto statuses = helper.ask(keychain_wire::kStatuses, {}, {}, names);
    ASSERT_TRUE(statuses) << tail_of(log);
    // KEY_0 to KEY_3 stored since the fourth round, the rest never.
    if (i >= 3) {
      EXPECT_EQ(statuses->second, listed) << i;
    }
    ASSERT_NO_FATAL_FAILURE(expect(keychain_wire::kStore, "GONE", value, keychain_wire::kOk, ""));
    ASSERT_NO_FATAL_FAILURE(expect(keychain_wire::kRemove, "GONE", {}, keychain_wire::kOk, ""));
    ASSERT_NO_FATAL_FAILURE(expect(keychain_wire::kGet, "GONE", {}, keychain_wire::kAbsent, ""));
    const auto probe = helper.ask(keychain_wire::kProbe);
    ASSERT_TRUE(probe) << tail_of(log);
    EXPECT_EQ(probe->first, keychain_wire::kOk) << probe->second;
    ASSERT_NO_FATAL_FAILURE(
        expect(keychain_wire::kGet, "LOCKED", {}, keychain_wire::kUnavailable, "get_password: the keychain is locked"));
    ASSERT_NO_FATAL_FAILURE(
        expect(keychain_wire::kStatus, "LOCKED", {}, keychain_wire::kUnavailable, "status: the keychain is locked"));
    ASSERT_NO_FATAL_FAILURE(expect(keychain_wire::kRemove, "LOCKED", {}, keychain_wire::kUnavailable,
                                   "delete_credential: the keychain is locked"));
    if (i % 12 == 0) {
      ASSERT_NO_FATAL_FAILURE(expect(keychain_wire::kStore, "BIG", big, keychain_wire::kOk, ""));
      ASSERT_NO_FATAL_FAILURE(expect(keychain_wire::kGet, "BIG", {}, keychain_wire::kOk, big));
    }
  }
  const int status = helper.end();
  const std::string report = gax_testing::read_file(log);
  // The checker ran the helper and saw its end, or the rest means nothing.
  ASSERT_NE(report.find("Memcheck, a memory error detector"), std::string::npos) << report;
  EXPECT_NE(report.find("ERROR SUMMARY: 0 errors"), std::string::npos) << tail_of(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the helper's wait status " << status << " (" << kReported << ": memcheck reported)\n"
      << tail_of(log);
}

// The helper's stacks wiped as deep as its calls went, down to the end of each thread's own stack:
// whatever the stack's limit (with none, a thread's stack is the C library's default, not the
// limit's), and however deep a request went (a library it loads may go megabytes deep).
class HelperStack : public HelperMemory {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "a sanitizer's runtime owns the helper's allocator and keeps stacks of its own";
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  }
  // Skips where the helper's stack limit cannot be raised to `limit`.
  static std::string cannot_raise_to(rlim_t limit) {
    rlimit now{};
    if (::getrlimit(RLIMIT_STACK, &now) != 0) return "getrlimit failed";
    if (now.rlim_max != RLIM_INFINITY && (limit == RLIM_INFINITY || now.rlim_max < limit)) {
      return "the hard stack limit (" + std::to_string(now.rlim_max) + " bytes) is below the one the test gives";
    }
    return {};
  }
  static void expect_nothing_found(const MemorySearch& found) {
    ASSERT_TRUE(found.failure.empty()) << found.failure;
    std::string read;
    for (const auto& name : found.read) read += " '" + name + "'";
    EXPECT_TRUE(found.read.contains("[stack]")) << read;
    EXPECT_TRUE(found.environment) << "the search never met the helper's environment:" << read;
    std::string hits;
    for (const auto& hit : found.hits) hits += "\n  " + hit;
    EXPECT_TRUE(found.hits.empty()) << hits;
  }
};

TEST_F(HelperStack, WithNoLimitALargeValueIsServedAndNothingIsKept) {
  if (const auto why = cannot_raise_to(RLIM_INFINITY); !why.empty()) GTEST_SKIP() << why;
  HelperOptions options;
  options.stack_limit = RLIM_INFINITY;
  HelperChild helper(keyring_->address(), options);
  const std::string key = "UNLIMITED_" + unique_text(24);
  const std::string value = unique_text(std::size_t{3} << 19);
  ASSERT_EQ(helper.ask(keychain_wire::kStore, "gax-stack", key, value),
            (std::pair<std::string, std::string>{"ok", ""}));
  const auto got = helper.ask(keychain_wire::kGet, "gax-stack", key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, keychain_wire::kOk) << got->second.substr(0, 200);
  EXPECT_TRUE(got->second == value) << got->second.size() << " bytes";
  // The request after the large one: its wipes (the worker's, past the large message it read) run
  // inside each thread's own stack.
  ASSERT_EQ(helper.ask(keychain_wire::kStatus, "gax-stack", key), (std::pair<std::string, std::string>{"ok", ""}));
  std::vector<std::pair<std::string, std::string>> needles = {{"the key", key}};
  for (std::size_t at : {std::size_t{0}, value.size() / 3, value.size() / 2, value.size() - 32}) {
    needles.push_back({"the value's 32 bytes at " + std::to_string(at), value.substr(at, 32)});
  }
  const MemorySearch found = search_idle_helper(helper.pid(), needles);
  ASSERT_NO_FATAL_FAILURE(expect_nothing_found(found));
  EXPECT_TRUE(found.read.contains("[heap]"));
  const int status = helper.end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the helper's wait status " << status;
}

// A preloaded library (testing/deep_search.c) copies each request's key 3 MiB below the main
// thread's frame, past the 2 MiB a quarter of the usual 8 MiB limit gave the wipe, before the
// search it stands in front of.
TEST_F(HelperStack, ARequestThatWentMegabytesDeepLeavesNothingOnTheStack) {
  constexpr rlim_t kLimit = rlim_t{8} << 20;
  if (const auto why = cannot_raise_to(kLimit); !why.empty()) GTEST_SKIP() << why;
  gax_testing::TempDir tmp;
  const PreloadCopy deep(GAX_KEYCHAIN_DEEP);
  ASSERT_TRUE(deep.failure().empty()) << deep.failure();
  HelperOptions options;
  options.preload = &deep;
  options.stack_limit = kLimit;
  options.stderr_file = tmp / "stderr";
  HelperChild helper(keyring_->address(), options);
  const std::string key = "DEEP_" + unique_text(24);
  ASSERT_EQ(helper.ask(keychain_wire::kGet, "gax-stack", key), (std::pair<std::string, std::string>{"absent", ""}));
  const std::string err = gax_testing::read_file(options.stderr_file);
  const std::string mark = "gax_keychain_deep: a key copied ";
  const auto at = err.find(mark);
  ASSERT_NE(at, std::string::npos) << "the library was not loaded, or never called: " << err;
  const std::size_t depth = std::stoul(err.substr(at + mark.size()));
  ASSERT_GT(depth, std::size_t{5} << 19) << err;
  ASSERT_NO_FATAL_FAILURE(expect_nothing_found(search_idle_helper(helper.pid(), {{"the key", key}}, "[stack]")));
  const int status = helper.end();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the helper's wait status " << status;
}

}  // namespace
}  // namespace gax_secrets
