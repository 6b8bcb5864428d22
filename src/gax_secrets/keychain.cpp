// The OS keychain: each secret one "text/plain" item of the default collection, found by
// (service, username = key, target = "default").
//
// Every operation is done by a helper program of ours, gax-keychain (keychain_main.cpp), never by
// libsecret in this process. GLib serves every D-Bus connection of a process from one worker
// thread: in a process forked from one that had used the keychain that thread does not exist (and
// GLib's state is undefined there), so no connection made in this process could ever be read
// again; a program started by exec has no such past.
//
// One helper serves the process: started under the keeper on first use and kept, it holds one bus
// connection and one Secret Service session for every operation after the first, and answers one
// request after another over one socket (its stdin and stdout). Operations from every thread take
// turns at it; one waiting for its turn ends when its stop is asked. The helper belongs to the
// process that started it: a forked child finds a helper of another fork generation and starts its
// own, never sending to, reading from or waiting on its parent's (whose state, a lock included, is
// left as the fork made it). A helper found dead (crashed, killed) is started again.
//
// The operation looks at the stop of the blocking job it runs in (Ctrl-C in a Python entry, a
// time limit): once it is asked to stop, the call returns at once; a helper in the middle of the
// request is killed with whatever it waits on (a keyring that does not answer, an unlock prompt),
// and the next operation starts a new one. A daemon restarted since the last call is met inside
// the helper, which drops a connection whose service or session is gone and asks again over a new
// one.
//
// The buffers of an exchange (the request, which holds a stored value, and the reply read, which
// holds a read one) are wiped once it is over: this process keeps the value only as the caller is
// handed it.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "gax_async/blocking.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/private_file.hpp"
#include "gax_base/unicode.hpp"
#include "gax_process/process.hpp"
#include "gax_secrets/keychain_wire.hpp"
#include "gax_secrets/secret_store.hpp"

extern char** environ;

namespace gax_secrets {
namespace {

namespace wire = keychain_wire;

const std::string& helper_path() {
#ifdef GAX_KEYCHAIN_HELPER_BUILD_PATH
  static const std::string path = gax_process::helper_program("gax-keychain", GAX_KEYCHAIN_HELPER_BUILD_PATH);
#else
  static const std::string path = gax_process::helper_program("gax-keychain", nullptr);
#endif
  return path;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string os_text(int err) {
  std::string out = "the keychain helper could not be run: ";
  char buf[256];
  out += ::strerror_r(err, buf, sizeof buf);
  return out;
}

// What of this process's environment the helper gets: the bus, the runtime folder and home it
// finds the bus and its keyring by, and the locale; never a token, a key or anything else.
std::map<std::string, std::string> helper_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = entry.substr(0, eq);
    if (key == "DBUS_SESSION_BUS_ADDRESS" || key == "XDG_RUNTIME_DIR" || key == "HOME" || key == "LANG" ||
        key.starts_with("LC_"))
      env.emplace(key, entry.substr(eq + 1));
  }
  return env;
}

// Why a call ended without the helper's reply.
enum class Ended { stopped, failed };

struct Answer {
  std::string outcome;
  std::string text;
};

using Asked = std::expected<Answer, std::pair<Ended, std::string>>;

// A running helper: its process (under the keeper: it ends with this process however that ends,
// and dropping it kills it) and this side of its socket.
struct Helper {
  gax_process::Child child;
  gax_base::File socket;
  std::map<std::string, std::string> env;  // what it was started with
  bool answered = false;                   // it has answered a request
  std::string unread;                      // bytes after the last reply (none from a sound helper)
  // Our end of the socket is closed in forked copies: the helper is this process's alone.
  gax_base::ForkPrivateFd socket_ours_alone{};
};

// The keychain's state in one process: made by the first operation of each fork generation. Only
// the thread whose turn it is (`busy` set by it) touches `helper`.
struct ProcessState {
  explicit ProcessState(std::uint64_t gen, ProcessState* before) : generation(gen), previous(before) {}
  const std::uint64_t generation;
  // The state of the process this one was forked from, left as the fork made it (its helper is the
  // parent's; its lock may have been held by a thread that is not here). Kept reachable, never used.
  ProcessState* const previous;
  // A forked child never takes this one, held or not: its first operation makes a state of its
  // own generation (process_state), and this one becomes its `previous`.
  std::mutex m;
  std::condition_variable_any turn;
  bool busy = false;
  std::optional<Helper> helper;
};

constinit std::atomic<ProcessState*> g_state{nullptr};

ProcessState& process_state() {
  const std::uint64_t generation = gax_base::fork_generation();
  ProcessState* seen = g_state.load(std::memory_order_acquire);
  while (seen == nullptr || seen->generation != generation) {
    auto* fresh = new ProcessState(generation, seen);
    if (g_state.compare_exchange_strong(seen, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread of this generation made it first: `seen` is now that one
  }
  return *seen;
}

// Holds the turn at the helper; released at scope end.
class Turn {
 public:
  explicit Turn(ProcessState& s) : s_(s) {}
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  // Waits for the turn; false when `stop` was asked first.
  bool take(const std::stop_token& stop) {
    std::unique_lock lock(s_.m);
    if (!s_.turn.wait(lock, stop, [&] { return !s_.busy; })) return false;
    s_.busy = held_ = true;
    return true;
  }
  ~Turn() {
    if (!held_) return;
    {
      std::lock_guard lock(s_.m);
      s_.busy = false;
    }
    s_.turn.notify_one();
  }

 private:
  ProcessState& s_;
  bool held_ = false;
};

std::expected<Helper, std::string> start_helper(std::map<std::string, std::string> env) {
  const std::string& program = helper_path();
  if (program.empty()) return std::unexpected("the keychain helper program gax-keychain is missing beside this module");
  // One socket carries the requests and the replies (the helper's stdin and stdout both): a send
  // to a helper that is gone fails with EPIPE, never a SIGPIPE to this process.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(os_text(errno));
  gax_base::File ours(pair[0]), theirs(pair[1]);
  gax_base::ForkPrivateFd ours_alone(ours.fd());
  if (!set_nonblocking(ours.fd())) return std::unexpected(os_text(errno));
  gax_process::Spec spec;
  spec.argv = {program};
  spec.clear_env = true;
  spec.env_set = env;
  spec.in = gax_process::Spec::Stdio::fd;
  spec.in_fd = theirs.fd();
  spec.out = gax_process::Spec::Stdio::fd;
  spec.out_fd = theirs.fd();
  spec.err = gax_process::Spec::Stdio::null;
  spec.end_descendants = true;
  spec.kill_on_drop = true;
  auto child = gax_process::spawn(spec);
  if (!child) return std::unexpected("the keychain helper could not be started: " + child.error());
  theirs.close();  // the helper holds its own copy now
  return Helper{std::move(*child), std::move(ours), std::move(env), false, {}, std::move(ours_alone)};
}

// One request and its reply over `h`. `lost` is set when the helper was found gone before it read
// anything of this request's answer (so the request may be sent again to a new one). Never holds
// the GIL or a lock while it waits; a stop kills nothing here (the caller drops the helper).
Asked exchange(Helper& h, std::string_view request, const std::stop_token& stop, std::string_view op, bool& lost) {
  lost = false;
  auto fail = [&](std::string why) {
    return std::unexpected(std::pair{Ended::failed, std::string(op) + ": " + std::move(why)});
  };
  auto stopped = [&] { return std::unexpected(std::pair{Ended::stopped, std::string(op) + ": the call was stopped"}); };
  // Woken by the stop: the wait below ends the moment it is asked to.
  gax_base::File wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.is_open()) return fail(os_text(errno));
  std::stop_callback on_stop(stop, [fd = wake.fd()] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });
  const int fd = h.socket.fd();
  std::size_t sent = 0;
  // Read straight into this block, grown and given up only through the wiping calls.
  wire::Wiped reply_block(std::move(h.unread));
  std::string& reply = reply_block.str();
  bool eof = false;
  for (;;) {
    if (stop.stop_requested()) return stopped();
    if (!reply.empty()) {
      auto parsed = wire::read_message(reply, wire::kReplyFields);
      if (parsed.state == wire::Parse::State::malformed) return fail("the keychain helper's answer is malformed");
      if (parsed.state == wire::Parse::State::complete) {
        if (sent < request.size()) return fail("the keychain helper answered before it was asked");
        h.unread = reply.substr(parsed.used);
        h.answered = true;
        return Answer{std::string(parsed.fields[0]), std::string(parsed.fields[1])};
      }
      if (reply.size() > 2 * wire::kMaxField) return fail("the keychain helper's answer is too long");
    }
    if (eof) {
      lost = reply.empty();
      auto status = h.child.try_wait();
      return fail("the keychain helper ended without an answer (" +
                  (status ? status->to_string() : std::string("still running")) + ")");
    }
    const bool sending = sent < request.size();
    pollfd fds[2] = {{wake.fd(), POLLIN, 0}, {fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0}};
    // A bounded wait: a forked copy of this process holding the helper's end (forked while the
    // socket was being made) would keep the stream from ending, so the helper's exit is also
    // looked for directly.
    const int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) return fail(os_text(errno));
    if (ready <= 0) {
      if (h.child.try_wait())
        eof = true;  // nothing more can come: whatever the socket holds is read below
      else
        continue;
    }
    if (fds[0].revents != 0) return stopped();
    if (sending && (fds[1].revents & POLLOUT)) {
      const ssize_t w = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The helper is gone before it took the whole request: its reply (or none) says why.
        eof = true;
      }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) || eof) {
      for (;;) {
        const long r = wire::read_onto_wiped(reply, [fd](char* p, std::size_t n) { return ::recv(fd, p, n, 0); });
        if (r > 0) continue;
        if (r < 0 && errno == EINTR) continue;
        // The end of the stream, or a reset one (the helper died with the request unread).
        if (r == 0 || errno != EAGAIN) eof = true;
        break;
      }
    }
  }
}

// One operation through this process's helper: its reply, or why there is none (`op` names the
// operation in failure texts).
Asked ask_helper(std::string_view operation, const SecretRef& ref, std::string_view value, std::string_view op) {
  const std::stop_token stop = gax_async::current_job_stop();
  auto stopped = [&] { return std::unexpected(std::pair{Ended::stopped, std::string(op) + ": the call was stopped"}); };
  if (stop.stop_requested()) return stopped();
  const std::string_view fields[] = {operation, ref.service, ref.key, value};
  const wire::Wiped request = wire::message(fields);

  ProcessState& state = process_state();
  Turn turn(state);
  // A turn given as the stop came is handed on untouched.
  if (!turn.take(stop) || stop.stop_requested()) return stopped();
  auto env = helper_environment();
  // A helper that is gone, or that was started in another environment (a bus address changed
  // since), is replaced.
  if (state.helper && (state.helper->env != env || state.helper->child.try_wait())) state.helper.reset();
  // A helper that was found gone before it answered anything of this request is replaced and the
  // request asked again, once: it may have died idle since its last answer.
  for (int round = 0;; ++round) {
    if (!state.helper) {
      auto started = start_helper(env);
      if (!started) return std::unexpected(std::pair{Ended::failed, std::string(op) + ": " + started.error()});
      state.helper.emplace(std::move(*started));
    }
    bool lost = false;
    const bool answered_before = state.helper->answered;
    Asked a = exchange(*state.helper, request.view(), stop, op, lost);
    if (a) {
      // A sound helper writes nothing after a reply: one that did is not trusted with the next.
      if (!state.helper->unread.empty()) state.helper.reset();
      return a;
    }
    // Stopped in the middle of the request, or failed: the helper is not trusted with the next one
    // (its answer to this one may still come); dropping it kills it.
    state.helper.reset();
    if (a.error().first == Ended::failed && lost && answered_before && round == 0) continue;
    return a;
  }
}

SecretError ended_error(const std::pair<Ended, std::string>& why) {
  if (why.first == Ended::stopped) return SecretError::cancelled(why.second);
  return SecretError::unavailable(why.second);
}

// The failure a reply names, or nothing for the outcomes the caller reads itself.
std::optional<SecretError> failure_of(const Answer& a) {
  if (a.outcome == wire::kUnavailable) return SecretError::unavailable(a.text);
  if (a.outcome == wire::kBackend) return SecretError::backend(a.text);
  if (a.outcome == wire::kOk || a.outcome == wire::kAbsent) return std::nullopt;
  return SecretError::backend("the keychain helper's answer is malformed");
}

// The client takes every name as a C string: a name it would cut short or could not send never
// reaches it (the store refuses such names first; this keeps the backend safe on its own).
std::optional<SecretError> name_refusal(const SecretRef& ref) {
  if (auto fault = secret_name_fault(ref.service, ref.key)) return SecretError::backend("entry: " + *fault);
  return std::nullopt;
}

class Keychain final : public SecretBackend {
 public:
  SecretResult<std::string> get(const SecretRef& ref) override {
    if (auto e = name_refusal(ref)) return std::unexpected(std::move(*e));
    auto a = ask_helper(wire::kGet, ref, {}, "get_password");
    if (!a) return std::unexpected(ended_error(a.error()));
    if (auto e = failure_of(*a)) return std::unexpected(std::move(*e));
    if (a->outcome == wire::kAbsent) return std::unexpected(SecretError::not_found(ref.service, ref.key));
    if (!gax_base::is_valid_utf8(a->text)) return std::unexpected(SecretError::backend("get_password: value encoding"));
    return std::move(a->text);
  }

  SecretResult<> put(const SecretRef& ref, std::string_view value) override {
    return store(ref, value, wire::kStore, "set_password");
  }
  SecretResult<> publish(const SecretRef& ref, std::string_view value) override {
    return store(ref, value, wire::kPublish, "publish_password");
  }

  // An item that stays locked is a failure before anything is deleted: a delete is reported only
  // when it happened. Deleting what does not exist succeeds.
  SecretResult<> remove(const SecretRef& ref) override {
    if (auto e = name_refusal(ref)) return std::unexpected(std::move(*e));
    auto a = ask_helper(wire::kRemove, ref, {}, "delete_credential");
    if (!a) return std::unexpected(ended_error(a.error()));
    if (auto e = failure_of(*a)) return std::unexpected(std::move(*e));
    return {};
  }

  SecretResult<SecretStatus> status(const SecretRef& ref) override {
    if (auto e = name_refusal(ref)) return std::unexpected(std::move(*e));
    auto a = ask_helper(wire::kStatus, ref, {}, "status");
    if (!a) return std::unexpected(ended_error(a.error()));
    if (auto e = failure_of(*a)) return std::unexpected(std::move(*e));
    return SecretStatus{ref.service, ref.key, a->outcome == wire::kOk};
  }

  // One request for every name the client can take; a name it would cut short is refused alone.
  std::vector<SecretResult<SecretStatus>> statuses(std::span<const SecretRef> refs) override {
    std::vector<SecretResult<SecretStatus>> out(refs.size(), std::unexpected(SecretError::backend("status")));
    std::vector<std::size_t> asked;
    std::vector<std::string_view> names_asked;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      if (auto e = name_refusal(refs[i])) {
        out[i] = std::unexpected(std::move(*e));
        continue;
      }
      names_asked.push_back(refs[i].service);
      names_asked.push_back(refs[i].key);
      asked.push_back(i);
    }
    if (asked.empty()) return out;
    const wire::Wiped names = wire::message(names_asked);
    auto a = ask_helper(wire::kStatuses, SecretRef(), names.view(), "status");
    auto every = [&](const SecretError& e) {
      for (std::size_t i : asked) out[i] = std::unexpected(e);
      return out;
    };
    if (!a) return every(ended_error(a.error()));
    if (auto e = failure_of(*a)) return every(*e);
    auto fields = wire::read_list(a->text);
    if (!fields || fields->size() != 2 * asked.size())
      return every(SecretError::backend("the keychain helper's answer is malformed"));
    for (std::size_t n = 0; n < asked.size(); ++n) {
      const Answer one{std::string((*fields)[2 * n]), std::string((*fields)[2 * n + 1])};
      const SecretRef& ref = refs[asked[n]];
      if (auto e = failure_of(one)) {
        out[asked[n]] = std::unexpected(std::move(*e));
      } else {
        out[asked[n]] = SecretStatus{ref.service, ref.key, one.outcome == wire::kOk};
      }
    }
    return out;
  }

  AvailabilityCheck availability() override {
    auto a = ask_helper(wire::kProbe, SecretRef("gax-internal", "__availability_probe__"), {}, "availability");
    if (!a) {
      if (a.error().first == Ended::stopped) return {false, "the check was stopped"};
      return {false, "platform failure: " + a.error().second};
    }
    if (a->outcome == wire::kOk) return {true, std::nullopt};
    if (a->outcome == wire::kUnavailable) return {false, a->text};
    return {true, std::nullopt};
  }

 private:
  static SecretResult<> store(const SecretRef& ref, std::string_view value, std::string_view operation,
                              std::string_view op) {
    if (auto e = name_refusal(ref)) return std::unexpected(std::move(*e));
    auto a = ask_helper(operation, ref, value, op);
    if (!a) return std::unexpected(ended_error(a.error()));
    if (auto e = failure_of(*a)) return std::unexpected(std::move(*e));
    return {};
  }
};

}  // namespace

std::shared_ptr<SecretBackend> os_keychain() {
  static const std::shared_ptr<SecretBackend> kOne = std::make_shared<Keychain>();
  return kOne;
}

}  // namespace gax_secrets
