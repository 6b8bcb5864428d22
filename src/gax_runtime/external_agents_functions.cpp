// Module functions of the external coding agents: listing (from the process's detection cache),
// detection, health and one invocation. Each releases the GIL while it waits; Ctrl-C cancels the
// wait, which ends the agent's whole process group.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "gax_async/coro.hpp"
#include "gax_external_agents/entry.hpp"
#include "gax_external_agents/runner.hpp"
#include "gax_runtime/binding/binding.hpp"
#include "gax_runtime/services_root.hpp"

namespace gax_runtime {

namespace b = binding;
namespace ea = gax_external_agents;

namespace {

// Set when the task's frames are gone: by then every agent child it started has had its process
// group killed. One call's own, which a forked child never waits on.
struct Settled {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void set() {
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  }
  void wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    cv.wait_for(lock, limit, [&] { return done; });
  }
};

template <class T>
gax_async::Task<T> settling(gax_async::Task<T> t, std::shared_ptr<Settled> s) {
  struct Mark {
    std::shared_ptr<Settled> s;
    ~Mark() { s->set(); }
  } mark{std::move(s)};
  co_return co_await std::move(t);
}

// As block(), and after Ctrl-C waits (GIL released, bounded) until the cancelled task has wound
// down, so the agents it started are gone when KeyboardInterrupt reaches the caller.
template <class T>
T block_settled(gax_async::Task<T> t) {
  auto settled = std::make_shared<Settled>();
  try {
    return b::block(settling(std::move(t), settled));
  } catch (const b::PyErrorSet&) {
    b::without_gil([&] { settled->wait_for(std::chrono::seconds(5)); });
    throw;
  }
}

PyObject* specs_text(const std::vector<ea::types::ExternalAgentSpec>& list) {
  auto text = ea::types::to_json(list);
  if (!text) throw b::runtime_error(text.error());
  return b::str(*text);
}

}  // namespace

PyObject* py_agents_list_external(b::Call& c) {
  auto list = block_settled(
      ea::entry::list_external(ea::host_from(services()), ea::entry::process_detection_cache(), c.flag(0)));
  return specs_text(list);
}

PyObject* py_agents_detect_external(b::Call& c) {
  auto list = block_settled(
      ea::entry::detect_external(ea::host_from(services()), ea::entry::process_detection_cache(), c.flag(0)));
  return specs_text(list);
}

PyObject* py_agents_health_external(b::Call& c) {
  auto answer = block_settled(ea::entry::health_external(ea::host_from(services()), c.opt_text(0), c.flag(1)));
  if (!answer) throw b::runtime_error(answer.error());
  if (auto* all = std::get_if<std::vector<ea::health::ExternalAgentHealth>>(&*answer))
    return b::str(ea::types::to_json(*all));
  return b::str(ea::types::to_json(std::get<ea::health::ExternalAgentHealth>(*answer)));
}

PyObject* py_agents_invoke_external(b::Call& c) {
  auto options = ea::entry::options_from_text(c.opt_text(2));
  if (!options) throw b::runtime_error(options.error());
  auto outcome =
      block_settled(ea::runner::invoke(ea::host_from(services()), c.text(0), c.text(1), std::move(*options)));
  if (auto* e = std::get_if<ea::runner::InvokeError>(&outcome)) throw b::runtime_error(e->message());
  return b::str(ea::runner::to_json(std::get<ea::runner::InvokeResult>(outcome)));
}

}  // namespace gax_runtime
