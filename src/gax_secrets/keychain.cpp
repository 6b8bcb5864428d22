// The OS keychain: each secret one "text/plain" item of the default collection, found by
// (service, username = key, target = "default").
//
// Every operation is done by a helper program of ours, gax-keychain (keychain_main.cpp), started
// fresh for it under the keeper, never by libsecret in this process. GLib serves every D-Bus
// connection of a process from one worker thread: in a process forked from one that had used the
// keychain that thread does not exist (and GLib's state is undefined there), so no connection
// made in this process could ever be read again; a program started by exec has no such past. So
// a forked child reaches the keychain as its parent does, over connections of its own, and what
// the parent holds stays the parent's. Each operation meets the service as it is now: a daemon
// restarted since the last call (a crash and re-activation, a new login) is simply the one asked.
//
// The operation looks at the stop of the blocking job it runs in (Ctrl-C in a Python entry, a
// time limit): once it is asked to stop, the call returns at once and the helper is killed with
// whatever it waits on (a keyring that does not answer, an unlock prompt).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "gax_async/blocking.hpp"
#include "gax_base/unicode.hpp"
#include "gax_process/process.hpp"
#include "gax_secrets/keychain_wire.hpp"
#include "gax_secrets/secret_store.hpp"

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

// A descriptor of ours, closed at scope end.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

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

// Why a call ended without the helper's reply.
enum class Ended { stopped, failed };

struct Answer {
  std::string outcome;
  std::string text;
};

// One operation through the helper: its reply, or why there is none (`op` names the operation in
// failure texts). Never holds the GIL or a lock while it waits.
std::expected<Answer, std::pair<Ended, std::string>> ask_helper(std::string_view operation, const SecretRef& ref,
                                                                std::string_view value, std::string_view op) {
  const std::stop_token stop = gax_async::current_job_stop();
  auto fail = [&](std::string why) {
    return std::unexpected(std::pair{Ended::failed, std::string(op) + ": " + std::move(why)});
  };
  auto stopped = [&] { return std::unexpected(std::pair{Ended::stopped, std::string(op) + ": the call was stopped"}); };
  if (stop.stop_requested()) return stopped();
  const std::string& program = helper_path();
  if (program.empty()) return fail("the keychain helper program gax-keychain is missing beside this module");

  // One socket carries the request and the reply (the helper's stdin and stdout both): a send
  // to a helper that is gone fails with EPIPE, never a SIGPIPE to this process.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(os_text(errno));
  Fd ours(pair[0]), theirs(pair[1]);
  // Woken by the stop: the wait below ends the moment it is asked to.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return fail(os_text(errno));
  std::stop_callback on_stop(stop, [fd = wake.fd] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  });

  gax_process::Spec spec;
  spec.argv = {program};
  spec.in = gax_process::Spec::Stdio::fd;
  spec.in_fd = theirs.fd;
  spec.out = gax_process::Spec::Stdio::fd;
  spec.out_fd = theirs.fd;
  spec.err = gax_process::Spec::Stdio::null;
  // Under the keeper: the helper ends with this process however it ends, and dropping the child
  // (a stop, a failure here) kills it.
  spec.end_descendants = true;
  spec.kill_on_drop = true;
  auto child = gax_process::spawn(spec);
  if (!child) return fail("the keychain helper could not be started: " + child.error());
  // Only the helper holds its end now: its exit ends the stream.
  theirs.close();
  if (!set_nonblocking(ours.fd)) return fail(os_text(errno));

  std::string request;
  for (std::string_view field : {operation, std::string_view(ref.service), std::string_view(ref.key), value})
    wire::put_field(request, field);
  std::size_t sent = 0;
  std::string reply;
  std::optional<wire::Parse> parsed;
  bool eof = false;
  for (;;) {
    if (stop.stop_requested()) return stopped();
    const bool sending = sent < request.size();
    pollfd fds[2] = {{wake.fd, POLLIN, 0}, {ours.fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0}};
    // A bounded wait: a forked copy of this process holding the helper's end (forked while the
    // socket was being made) would keep the stream from ending, so the helper's exit is also
    // looked for directly.
    const int ready = ::poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) return fail(os_text(errno));
    if (ready <= 0) {
      if (!child->try_wait()) continue;
      eof = true;  // nothing more can come: whatever the socket holds is read below
    }
    if (fds[0].revents != 0) return stopped();
    if (sending && (fds[1].revents & POLLOUT)) {
      const ssize_t w = ::send(ours.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The helper is gone before it took the whole request: its reply (or none) says why.
        sent = request.size();
      }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) || eof) {
      char chunk[65536];
      for (;;) {
        const ssize_t r = ::recv(ours.fd, chunk, sizeof chunk, 0);
        if (r > 0) {
          reply.append(chunk, static_cast<std::size_t>(r));
          continue;
        }
        if (r < 0 && errno == EINTR) continue;
        // The end of the stream, or a reset one (the helper died with the request unread).
        if (r == 0 || errno != EAGAIN) eof = true;
        break;
      }
      parsed = wire::read_message(reply, wire::kReplyFields);
      if (parsed->state == wire::Parse::State::malformed) return fail("the keychain helper's answer is malformed");
      if (parsed->state == wire::Parse::State::need_more && reply.size() > 2 * wire::kMaxField)
        return fail("the keychain helper's answer is too long");
    }
    // The reply is whole once the helper has ended: its exit ended the stream.
    if (eof) break;
  }
  if (!parsed || parsed->state != wire::Parse::State::complete) {
    auto status = child->try_wait();
    return fail("the keychain helper ended without an answer (" +
                (status ? status->to_string() : std::string("still running")) + ")");
  }
  return Answer{std::move(parsed->fields[0]), std::move(parsed->fields[1])};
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
