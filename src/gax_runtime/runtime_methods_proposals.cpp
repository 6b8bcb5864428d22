// The proposal-submission methods of GaxRuntime: the daemon executes the
// proposal and, for every host-tool action, calls back with "tools.execute",
// which the process-wide Python tool handler serves on the "gax-tools-execute"
// thread while the submitting thread waits with the GIL released.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_daemon_client/text.hpp"
#include "gax_json/argument_error.hpp"
#include "gax_json/value.hpp"
#include "gax_runtime/runtime_core.hpp"
#include "gax_runtime/runtime_methods.hpp"

namespace gax_runtime {
namespace {

namespace b = binding;
namespace dc = gax_daemon_client;
using Json = boost::json::value;

constexpr const char* kNoToolHandler =
    "no tool handler registered \u2014 call `register_tool_handler` before `submit_proposal`. Proposals carrying "
    "host-tool actions cannot be executed without one.";

// Parameter positions of one method's row.
struct Positions {
  std::size_t proposal;
  std::size_t session_id;
  std::size_t scope;
};

// Texts from Python are valid UTF-8, so the Unicode trim applies.
bool is_blank(std::string_view s) { return gax_daemon_client::text::trim(s).empty(); }

// The body shared by both methods. The checks run in this order so that a
// missing handler is reported even for a malformed proposal, and the bridge
// is in place before anything can be sent.
PyObject* submit(b::Call& c, Positions at) {
  // Without a handler the daemon would reject every host-tool action.
  if (!b::tool_handler_slot().is_set()) throw b::runtime_error(kNoToolHandler);
  RuntimeCore& core = b::self_as<RuntimeCore>(c.self());
  core.install_tool_bridge();

  auto proposal = gax_json::parse(c.text(at.proposal));
  if (!proposal) throw b::value_error(gax_json::invalid_json("proposal", proposal.error()));
  std::optional<Json> scope;
  if (c.present(at.scope) && !is_blank(c.text(at.scope))) {
    auto parsed = gax_json::parse(c.text(at.scope));
    if (!parsed) throw b::value_error(gax_json::invalid_json("scope", parsed.error()));
    scope = std::move(*parsed);
  }

  boost::json::object params{{"proposal", std::move(*proposal)}};
  // An empty session id is the caller's to send; only None leaves it out.
  if (c.present(at.session_id)) params["session_id"] = c.text(at.session_id);
  if (scope) params["scope"] = std::move(*scope);

  auto run = [](std::shared_ptr<dc::DaemonClient> client, Json p) -> gax_async::Task<std::expected<Json, std::string>> {
    auto r = co_await client->call("proposal.submit", std::move(p));
    co_return r;
  };
  auto result = b::block(run(core.client(), Json(std::move(params))));
  if (!result) throw b::runtime_error(std::move(result.error()));
  return b::str(gax_json::write(*result));
}

PyObject* submit_proposal(b::Call& c) { return submit(c, {0, 1, 2}); }

PyObject* execute_proposal(b::Call& c) {
  // The thread first: a handler is never stored without the thread that serves it.
  ensure_tool_drain_task();
  // The handler it replaces is released after the slot's lock, since its
  // finalizer may run Python code that reads the slot.
  b::tool_handler_slot().set(b::Ref::borrow(c.object(1)));
  return submit(c, {0, 2, 3});
}

const b::Entry kProposalMethods[] = {
    {"submit_proposal", "proposal_json: json, session_id: str | None = None, scope_json: str | None = None",
     "Submit a proposal for execution by the daemon, using the tool handler\n"
     "registered through `register_tool_handler`.\n\n"
     "The first call on this object installs the bridge that carries the\n"
     "daemon's \"tools.execute\" requests to that handler; later calls reuse it,\n"
     "and registering another handler swaps it without touching the bridge.\n"
     "Fails at once when no handler is registered, since the daemon would\n"
     "otherwise reject every host-tool action.\n\n"
     "`session_id` scopes per-action policy to a session opened with the\n"
     "daemon's \"session.policy.open\". `scope_json` is an optional serialised\n"
     "runtime scope (`callerId`, `tenantId`, `claims`, all optional) forwarded\n"
     "as `scope`; it is parsed here so that malformed JSON is reported clearly.\n"
     "Returns the daemon's proposal result as JSON text.",
     submit_proposal},
    {"execute_proposal",
     "proposal_json: json, tool_fn: object, session_id: str | None = None, scope_json: str | None = None",
     "Install `tool_fn` as the process's tool handler and submit the proposal:\n"
     "the same as `register_tool_handler(tool_fn)` followed by\n"
     "`submit_proposal(...)`. `tool_fn` takes the tool call as JSON text and\n"
     "returns the tool's result as JSON text; it stays installed afterwards.\n\n"
     "In the returned proposal result, an action result that had succeeded\n"
     "before an abort restored the proposal's state carries\n"
     "`rolled_back: true`; callers detect a rollback by that member.",
     execute_proposal},
};

}  // namespace

PyMethodDef* with_proposal_methods(PyMethodDef* base) {
  static PyMethodDef* table = b::joined_methods(base, b::method_defs<kProposalMethods>("GaxRuntime"));
  return table;
}

}  // namespace gax_runtime
