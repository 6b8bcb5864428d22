// The C++ value behind a GaxRuntime (and behind a ScopedInferenceRuntime):
// its own daemon client, its browser-session slot, whether the tools.execute
// bridge is installed, and the queues of the threads that carry its daemon
// traffic to Python. Dropping it releases the client and ends those threads
// once what they already hold is delivered.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "gax_base/fork.hpp"
#include "gax_daemon_client/bridge.hpp"
#include "gax_daemon_client/client.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/browser_slot.hpp"
#include "gax_services/services.hpp"

namespace gax_runtime {

class RuntimeCore {
 public:
  // A runtime for the default daemon URL (read from the services' environment), with the
  // voice.event, tools.cancel and agent.chat handlers and their three threads. Waits for nothing.
  static RuntimeCore* create(const gax_services::Services& services);
  // A runtime over `client` alone: no handlers, no threads, bridge never installed.
  static RuntimeCore* over(std::shared_ptr<gax_daemon_client::DaemonClient> client);
  ~RuntimeCore();
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;

  const std::shared_ptr<gax_daemon_client::DaemonClient>& client() const { return client_; }
  const std::shared_ptr<BrowserSessionSlot>& browser() const { return browser_; }

  // Raw daemon calls (GIL held on entry; released while waiting). The
  // daemon's error reply raises DaemonRpcError, anything else RuntimeError.
  std::string daemon_call(const std::string& method, const std::string& params_json);
  std::string daemon_call_host_management(const std::string& method, const std::string& params_json);
  // A forwarded call whose reply comes back whole as JSON text; every failure
  // is a RuntimeError with the call's failure text.
  std::string proxy_models_json(const std::string& method, boost::json::value params);
  // Closes the browser session, then resets the daemon connection.
  void close();

  // Python handlers of daemon requests / notifications of one method, each
  // on its own thread (GIL held).
  void register_daemon_handler(const std::string& method, PyObject* handler);
  void register_daemon_notification_handler(const std::string& method, PyObject* handler);

  // The collector's view of the Python handlers this runtime holds (GIL
  // held): a handler that captures its own runtime forms a cycle the
  // collector must see and break. In a forked child whose parent had a
  // thread inside the handlers' lock at the fork, it shows none.
  int traverse(visitproc visit, void* arg);
  // Releases every Python handler and ends their threads (GIL held); later
  // requests of their methods are refused, notifications dropped. In a
  // forked child, throws gax_base::HeldAcrossFork (releasing nothing) where
  // a thread of the parent held the handlers' lock at the fork.
  void release_handlers();
  // As release_handlers, for the collector's clear, which must not fail: in
  // such a child the handlers are left as they are.
  void clear_handlers() noexcept;

  // Installs the tools.execute bridge on this runtime's client, once.
  void install_tool_bridge();

 private:
  explicit RuntimeCore(std::shared_ptr<gax_daemon_client::DaemonClient> c) : client_(std::move(c)) {}
  std::string raw_call(const std::string& method, const std::string& params_json, bool host_management);

  std::shared_ptr<gax_daemon_client::DaemonClient> client_;
  std::shared_ptr<BrowserSessionSlot> browser_ = std::make_shared<BrowserSessionSlot>();
  std::atomic<bool> tool_bridge_installed_{false};
  std::atomic<unsigned> bridge_generation_{~0u};  // the process generation it was installed in
  std::unique_ptr<gax_daemon_client::RuntimeChannels> channels_;
  // A registered Python handler; its reference is read and changed only
  // with the GIL held.
  struct HandlerRef {
    binding::Ref fn;
  };
  // A registration made in a parent process keeps the parent's queue, whose
  // thread did not come along to a forked child: the child never closes it
  // (its lock and its waiter are the parent's) and never asks it anything.
  struct Registration {
    gax_daemon_client::DrainQueue queue;
    std::shared_ptr<HandlerRef> fn;
    std::uint64_t generation = gax_base::fork_generation();
    bool ours() const { return generation == gax_base::fork_generation(); }
  };
  void keep_handler(gax_daemon_client::DrainQueue q, std::shared_ptr<HandlerRef> fn);
  // Ends the registrations taken out of handlers_ (GIL held).
  static void release(std::vector<Registration> gone);

  // A runtime made before a fork may be used in the child: this lock fails
  // there at once where a thread of the parent held it at the fork.
  gax_base::ForkAwareMutex queues_mu_;
  std::vector<Registration> handlers_;
};

// The collector hooks of the classes over a RuntimeCore (see binding::ClassSpec).
inline int traverse_core(void* core, visitproc visit, void* arg) {
  return static_cast<RuntimeCore*>(core)->traverse(visit, arg);
}
inline void clear_core(void* core) { static_cast<RuntimeCore*>(core)->clear_handlers(); }

// Serves one tools.execute request text with the Python tool handler of
// the process (takes the GIL; on the "gax-tools-execute" thread).
gax_daemon_client::RequestResult serve_tool_request(const std::string& request_json);

// Creates the process-wide tools.execute queue and starts its
// "gax-tools-execute" thread on the first call; later calls do nothing.
void ensure_tool_drain_task();

}  // namespace gax_runtime
