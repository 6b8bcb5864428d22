// The GaxRuntime class: construction, the raw daemon calls, closing, the
// Python daemon handlers and the scoped-runtime factory. Methods of other
// parts of the system join this table as rows.
#include "gax_daemon_client/bridge.hpp"
#include "gax_runtime/classes.hpp"
#include "gax_runtime/runtime_core.hpp"
#include "gax_runtime/runtime_methods.hpp"
#include "gax_runtime/services_root.hpp"

namespace gax_runtime {

namespace b = binding;

namespace {

RuntimeCore& core_of(b::Call& c) { return b::self_as<RuntimeCore>(c.self()); }

PyObject* py_daemon_call(b::Call& c) { return b::str(core_of(c).daemon_call(c.text(0), c.text(1))); }

PyObject* py_daemon_call_host_management(b::Call& c) {
  return b::str(core_of(c).daemon_call_host_management(c.text(0), c.text(1)));
}

PyObject* py_close(b::Call& c) {
  core_of(c).close();
  return b::none();
}

PyObject* py_open_session(b::Call&) {
  throw b::runtime_error(
      "open_session is not exposed in the FFI bindings — use the daemon's session.open WS JSON-RPC method directly.");
}

PyObject* py_close_session(b::Call&) {
  throw b::runtime_error(
      "close_session is not exposed in the FFI bindings — use the daemon's session.close WS JSON-RPC method directly.");
}

PyObject* py_register_daemon_handler(b::Call& c) {
  core_of(c).register_daemon_handler(c.text(0), c.object(1));
  return b::none();
}

PyObject* py_register_daemon_notification_handler(b::Call& c) {
  core_of(c).register_daemon_notification_handler(c.text(0), c.object(1));
  return b::none();
}

PyObject* py_with_scoped_consumer(b::Call& c) {
  auto client = gax_daemon_client::build_scoped_client(c.text(0), c.text(1), c.text(2), c.text(3), c.text(4),
                                                       services().env, services().clock);
  if (!client) throw b::value_error(client.error());
  // Connected now, not on the first call, so a refused receipt fails here.
  auto connect =
      [](std::shared_ptr<gax_daemon_client::DaemonClient> cl) -> gax_async::Task<std::expected<void, std::string>> {
    auto r = co_await cl->connect();
    co_return r;
  };
  auto connected = b::block(connect(*client));
  if (!connected) throw b::runtime_error(connected.error());
  return b::wrap(b::find_class("ScopedInferenceRuntime"), RuntimeCore::over(std::move(*client)));
}

RuntimeCore* make_runtime(b::Call&) { return RuntimeCore::create(services()); }

const b::Entry kRuntimeMethods[] = {
    {"daemon_call", "method: str, params_json: json",
     "Generic JSON-RPC escape hatch. Params and result are JSON strings;\n"
     "daemon rejections raise `DaemonRpcError` with `code`, `message`, and\n"
     "optional `data` attributes.",
     py_daemon_call},
    {"daemon_call_host_management", "method: str, params_json: json",
     "Host-management-token twin of `daemon_call`; the existing method\n"
     "allowlist remains enforced before the token is read or sent.",
     py_daemon_call_host_management},
    {"close", "",
     "Release this runtime's daemon socket and browser session. Idempotent.\n"
     "A later daemon-backed call reconnects with a fresh daemon session.",
     py_close},
    {"disconnect", "",
     "Alias for `close` for callers that describe the lifecycle in transport\n"
     "terms.",
     py_close},
    {"open_session", "",
     "Open a policy-scoping session — not exposed in the FFI bindings.\n"
     "Use the daemon's session.open WS JSON-RPC method directly.",
     py_open_session},
    {"close_session", "_session_id: str", "Close a session — not exposed in the FFI bindings.", py_close_session},
    {"register_daemon_handler", "method: str, handler: object",
     "Serve daemon requests of `method` on this runtime's connection with\n"
     "`handler(params_json) -> str` (JSON text), on a thread of its own.",
     py_register_daemon_handler},
    {"register_daemon_notification_handler", "method: str, handler: object",
     "Receive daemon notifications of `method` on this runtime's connection\n"
     "with `handler(params_json)`, on a thread of its own.",
     py_register_daemon_notification_handler},
    {"with_scoped_consumer",
     "daemon_url: str, issuance_receipt_json: json, expected_parent_agent_id: str, expected_resource_key: str, "
     "expected_work_context_json: json",
     "Authenticate an auxiliary inference socket without taking the parent's inbox.\n"
     "Ownership expectations must come from the original trusted launcher.",
     py_with_scoped_consumer, b::kStatic},
};

}  // namespace

PyObject* gax_runtime_class() {
  static const b::ClassSpec spec{
      "GaxRuntime",
      "GaxRuntime()\n--\n\n",
      "",
      with_personal_methods(with_browser_methods(with_secret_methods(with_daemon_methods(with_inference_methods(
          with_proposal_methods(with_agent_state_methods(b::method_defs<kRuntimeMethods>("GaxRuntime")))))))),
      &traverse_core,
      &clear_core};
  return b::make_class<RuntimeCore>(spec, &make_runtime);
}

}  // namespace gax_runtime
