// Secret reads for synchronous code: a blocking front over one dedicated
// thread ("gax-secret-broker") that runs its own single-threaded runtime and
// asks the daemon with "secret.get", one read at a time in arrival order.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}

namespace gax_daemon_client {

class DaemonClient;

// Why a read gave no secret.
struct SecretBrokerReadError {
  enum class Kind {
    unavailable,  // the broker or the daemon connection could not serve the read
    not_found,    // the daemon has no such secret
    refused,      // the daemon refused, or answered in a form the broker cannot use
  };
  Kind kind = Kind::unavailable;
  std::string message;  // unavailable, refused
  std::string service;  // not_found
  std::string key;      // not_found

  static SecretBrokerReadError unavailable(std::string text) { return {Kind::unavailable, std::move(text), {}, {}}; }
  static SecretBrokerReadError not_found(std::string service, std::string key) {
    return {Kind::not_found, {}, std::move(service), std::move(key)};
  }
  static SecretBrokerReadError refused(std::string text) { return {Kind::refused, std::move(text), {}, {}}; }

  std::string display() const;
};

using SecretRead = std::expected<std::string, SecretBrokerReadError>;

// How the reader reaches the operating system; tests replace either part.
struct SecretBrokerSeams {
  // Runs `body` on a new detached thread; throws std::system_error when the
  // thread cannot be started. Default: a thread named "gax-secret-broker".
  std::function<void(std::function<void()> body)> start_thread;
  // Builds the worker's runtime (I/O and timers); throws when it cannot.
  // Default: a single-threaded io_context.
  std::function<std::unique_ptr<boost::asio::io_context>()> build_runtime;
};

class BlockingDaemonSecretReader {
 public:
  // How long an operator read waits for its answer.
  static constexpr std::chrono::milliseconds kOperatorDeadline{2000};

  // Starts the worker thread, which owns `client` for every read of this
  // reader and its copies; the failure text when the thread cannot start.
  static std::expected<BlockingDaemonSecretReader, std::string> create(std::shared_ptr<DaemonClient> client,
                                                                       SecretBrokerSeams seams = {});

  // A plain read; blocks without deadline. No service means "gax". Made in a blocking job
  // (gax_async::current_job_stop), either read ends as soon as the job is asked to stop
  // (unavailable, "the read was cancelled"), and the worker skips it if its turn has not come.
  // An operator read past its deadline is still served in its turn, its answer dropped.
  // In a forked child, a reader made before the fork refuses both reads at once (unavailable,
  // saying the process was forked): its worker thread stayed with the parent.
  SecretRead get(std::optional<std::string> service, std::string key) const;
  // An operator read; answers within kOperatorDeadline.
  SecretRead get_for_operator(std::optional<std::string> service, std::string key) const;

  // Reads sent and not yet taken by the worker.
  std::size_t queued_reads() const;

  // Copies share the worker, which ends once every copy is gone and the read
  // it is serving (if any) is finished.

  struct Sender;

 private:
  explicit BlockingDaemonSecretReader(std::shared_ptr<Sender> tx) : tx_(std::move(tx)) {}
  SecretRead read(std::optional<std::string> service, std::string key, bool operator_read) const;
  std::shared_ptr<Sender> tx_;
};

}  // namespace gax_daemon_client
