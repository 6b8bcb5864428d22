#include "gax_daemon_client/secret_broker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <utility>

#include "gax_async/blocking.hpp"
#include "gax_async/channel.hpp"
#include "gax_async/thread.hpp"
#include "gax_base/fork.hpp"
#include "gax_daemon_client/client.hpp"
#include "gax_json/reply.hpp"
#include "gax_json/value.hpp"
#include "gax_proto/daemon_protocol.hpp"

namespace gax_daemon_client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDefaultService = "gax";

// Where one read's outcome meets its caller, who may stop waiting (a Ctrl-C, a stopped job). Made
// per read in the process whose worker serves it (an inherited reader refuses to read).
struct BrokerReadSlot {
  std::mutex mu;
  std::condition_variable_any ready;
  std::optional<SecretRead> outcome;
  bool dropped = false;  // the worker went away without answering
  bool left = false;     // the caller was cancelled: the worker need not serve the read
};

// The worker's end of a slot: answers once, and a reply dropped unanswered wakes the caller.
class BrokerReply {
 public:
  explicit BrokerReply(std::shared_ptr<BrokerReadSlot> slot) : slot_(std::move(slot)) {}
  BrokerReply(BrokerReply&&) = default;
  // A reply written over is dropped first, so its caller is told.
  BrokerReply& operator=(BrokerReply&& o) noexcept {
    if (this != &o) {
      BrokerReply replaced(std::move(*this));
      slot_ = std::move(o.slot_);
    }
    return *this;
  }
  ~BrokerReply() {
    if (!slot_) return;
    {
      std::lock_guard lock(slot_->mu);
      if (!slot_->outcome) slot_->dropped = true;
    }
    slot_->ready.notify_all();
  }
  void set_value(SecretRead outcome) {
    {
      std::lock_guard lock(slot_->mu);
      slot_->outcome = std::move(outcome);
    }
    slot_->ready.notify_all();
  }
  bool caller_left() const {
    std::lock_guard lock(slot_->mu);
    return slot_->left;
  }

 private:
  std::shared_ptr<BrokerReadSlot> slot_;
};

struct SecretReadRequest {
  std::optional<std::string> service;
  std::string key;
  bool operator_read = false;
  // Dropped unanswered when the worker goes away; the caller is told.
  BrokerReply reply;
};

using RequestChannel = gax_async::Channel<SecretReadRequest>;

// Makes later sends fail and drops every queued read unanswered.
void close_and_drop(RequestChannel& chan) {
  chan.close();
  while (chan.try_recv()) {
  }
}

// Held by the worker's body: however the worker ends, or if it never runs,
// nobody is left waiting on a read that will not be served.
struct WorkerEnd {
  explicit WorkerEnd(std::shared_ptr<RequestChannel> c) : chan(std::move(c)) {}
  WorkerEnd(const WorkerEnd&) = delete;
  WorkerEnd& operator=(const WorkerEnd&) = delete;
  ~WorkerEnd() { close_and_drop(*chan); }
  std::shared_ptr<RequestChannel> chan;
};

std::string error_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

SecretRead map_reply(std::expected<Json, DaemonCallError> r, const std::string& service, const std::string& key,
                     bool operator_read) {
  using E = SecretBrokerReadError;
  if (r) {
    if (auto value = gax_json::string_at(*r, {"value"})) return std::move(*value);
    return std::unexpected(E::refused("daemon secret.get returned a malformed success response"));
  }
  const DaemonCallError& err = r.error();
  if (err.is_rpc()) {
    const std::string& message = err.rpc_error().message;
    auto doc = gax_json::parse(message);
    if (doc && gax_json::string_at(*doc, {"code"}) == "not_found") return std::unexpected(E::not_found(service, key));
    return std::unexpected(E::refused(message));
  }
  const std::string& text = err.transport_text();
  // Only an operator read may fall back to the local store, so only there does
  // a proven refusal need to be told apart from an unreachable daemon.
  if (operator_read && transport_proves_daemon_refusal(text)) return std::unexpected(E::refused(text));
  return std::unexpected(E::unavailable(text));
}

Task<SecretRead> serve_read(DaemonClient& client, const SecretReadRequest& req) {
  std::string service = req.service.value_or(std::string(kDefaultService));
  boost::json::object params;
  params["key"] = req.key;
  if (service != kDefaultService) params["service"] = service;
  if (req.operator_read) params["operator_broker"] = true;
  // A secret read from mended text is not the secret the daemon holds: the read is refused.
  auto r = co_await client.call_structured(std::string(gax_proto::daemon::kMethodSecretGet), std::move(params),
                                           MendedReply::refuse);
  co_return map_reply(std::move(r), service, req.key, req.operator_read);
}

// One read at a time, in arrival order, until every reader is gone. A read
// is never retried: a failure is the outcome.
Task<void> broker_loop(std::shared_ptr<RequestChannel> chan, std::shared_ptr<DaemonClient> client) {
  for (;;) {
    auto req = co_await chan->recv();
    if (!req) co_return;
    // A caller that stopped waiting before its turn came is not asked for.
    const bool wanted = !req->reply.caller_left();
    if (wanted) {
      SecretRead outcome = co_await serve_read(*client, *req);
      // A caller that stopped waiting meanwhile never reads it: the outcome is discarded.
      req->reply.set_value(std::move(outcome));
    }
  }
}

Task<void> worker_main(std::shared_ptr<RequestChannel> chan, std::shared_ptr<DaemonClient> client) {
  try {
    co_await broker_loop(chan, client);
  } catch (...) {
    // The worker is done for; reads already queued are dropped unanswered.
  }
  close_and_drop(*chan);
  // Close the connection so that its receive task ends on this runtime,
  // which is about to go.
  co_await client->reset();
}

std::unique_ptr<asio::io_context> default_runtime() {
  auto ctx = std::make_unique<asio::io_context>(1);
  // Builds the reactor and the timer queue now, so that a failure shows here.
  asio::steady_timer probe(*ctx);
  return ctx;
}

void run_worker(std::shared_ptr<RequestChannel> chan, std::shared_ptr<DaemonClient> client,
                const std::function<std::unique_ptr<asio::io_context>()>& build) {
  std::unique_ptr<asio::io_context> ctx;
  std::string build_error;
  try {
    ctx = build();
    if (!ctx) build_error = "no runtime";
  } catch (...) {
    build_error = error_text(std::current_exception());
  }
  if (!ctx) {
    // Nothing can be served, but every caller still gets an answer.
    const std::string text = "start daemon secret broker runtime: " + build_error;
    while (auto req = chan->recv_blocking())
      req->reply.set_value(std::unexpected(SecretBrokerReadError::unavailable(text)));
    return;
  }
  bool done = false;
  asio::co_spawn(*ctx, worker_main(chan, client), [&done](std::exception_ptr) { done = true; });
  while (!done)
    if (ctx->run_one() == 0) break;
  // Let the closed connection's receive task see its end before the runtime goes.
  for (int i = 0; i < 16 && ctx->poll() > 0; ++i) {
  }
  close_and_drop(*chan);
  client.reset();
  ctx.reset();
}

}  // namespace

std::string SecretBrokerReadError::display() const {
  switch (kind) {
    case Kind::unavailable: return "daemon secret broker unavailable: " + message;
    case Kind::not_found: return "secret not found in daemon secret store: service=" + service + " key=" + key;
    case Kind::refused: return "daemon secret broker refused the read: " + message;
  }
  return message;
}

// The only sending side of the request channel; the last copy of a reader
// closes it, which ends the worker. The worker is a thread of the process that started it: a
// forked child that inherited a reader gets no answer through it (its reads are refused at once)
// and leaves the channel as it is, the parent's worker's to drain.
struct BlockingDaemonSecretReader::Sender {
  explicit Sender(std::shared_ptr<RequestChannel> c) : chan(std::move(c)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (inherited())
      new std::shared_ptr<RequestChannel>(std::move(chan));  // leaked on purpose
    else
      chan->close();
  }
  bool inherited() const { return generation != gax_base::fork_generation(); }
  std::shared_ptr<RequestChannel> chan;
  const std::uint64_t generation = gax_base::fork_generation();
};

std::expected<BlockingDaemonSecretReader, std::string> BlockingDaemonSecretReader::create(
    std::shared_ptr<DaemonClient> client, SecretBrokerSeams seams) {
  auto chan = std::make_shared<RequestChannel>();
  auto build = seams.build_runtime ? std::move(seams.build_runtime) : default_runtime;
  auto end = std::make_shared<WorkerEnd>(chan);
  std::function<void()> body = [chan, client = std::move(client), build = std::move(build), end]() mutable {
    run_worker(chan, std::move(client), build);
  };
  try {
    if (seams.start_thread) {
      seams.start_thread(std::move(body));
    } else {
      gax_async::start_named_thread("gax-secret-broker", std::move(body)).detach();
    }
  } catch (const std::system_error& e) {
    return std::unexpected("start daemon secret broker worker: " + e.code().message());
  } catch (const std::exception& e) {
    return std::unexpected(std::string("start daemon secret broker worker: ") + e.what());
  }
  return BlockingDaemonSecretReader(std::make_shared<Sender>(std::move(chan)));
}

std::size_t BlockingDaemonSecretReader::queued_reads() const { return tx_->chan->size(); }

SecretRead BlockingDaemonSecretReader::get(std::optional<std::string> service, std::string key) const {
  return read(std::move(service), std::move(key), false);
}

SecretRead BlockingDaemonSecretReader::get_for_operator(std::optional<std::string> service, std::string key) const {
  return read(std::move(service), std::move(key), true);
}

SecretRead BlockingDaemonSecretReader::read(std::optional<std::string> service, std::string key,
                                            bool operator_read) const {
  using E = SecretBrokerReadError;
  if (tx_->inherited())
    return std::unexpected(
        E::unavailable("the daemon secret broker's worker belongs to the process this one was forked from; start a "
                       "reader in this process instead of the one inherited"));
  auto slot = std::make_shared<BrokerReadSlot>();
  if (!tx_->chan->send(SecretReadRequest{std::move(service), std::move(key), operator_read, BrokerReply(slot)}))
    return std::unexpected(E::unavailable("daemon secret broker worker is not running"));
  // A plain read waits without a deadline but not past a stop of the blocking job it runs in (a
  // Ctrl-C of the Python call that needs the secret).
  const std::stop_token stop = gax_async::current_job_stop();
  const auto answered = [&slot] { return slot->outcome.has_value() || slot->dropped; };
  std::unique_lock lock(slot->mu);
  if (!operator_read) {
    if (!slot->ready.wait(lock, stop, answered)) {
      slot->left = true;
      return std::unexpected(E::unavailable("the read was cancelled"));
    }
    if (slot->outcome) return std::move(*slot->outcome);
    return std::unexpected(E::unavailable("daemon secret broker worker stopped before replying"));
  }
  const std::string prefix =
      "daemon secret broker did not answer within " + std::to_string(kOperatorDeadline.count()) + "ms: ";
  if (!slot->ready.wait_for(lock, stop, kOperatorDeadline, answered)) {
    if (stop.stop_requested()) {
      slot->left = true;
      return std::unexpected(E::unavailable("the read was cancelled"));
    }
    // Past the deadline the read is still served in its turn; its answer goes nowhere.
    return std::unexpected(E::unavailable(prefix + "timed out waiting on channel"));
  }
  if (slot->outcome) return std::move(*slot->outcome);
  return std::unexpected(E::unavailable(prefix + "channel is empty and sending half is closed"));
}

}  // namespace gax_daemon_client
