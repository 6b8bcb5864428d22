// Module functions that forward agent-to-agent server and agent-UI surface
// operations over a GaxRuntime's daemon connection, and the local A2UI
// payload check. Each forwarding call sends one request and returns the
// daemon's result whole, as compact JSON text with sorted keys; every failure
// is RuntimeError, except a2a_dispatch's malformed params (ValueError).
#include <memory>
#include <string>
#include <string_view>

#include "gax_a2ui/validator.hpp"
#include "gax_daemon_client/proxy/frame.hpp"
#include "gax_json/argument_error.hpp"
#include "gax_json/value.hpp"
#include "gax_runtime/runtime_core.hpp"

namespace gax_runtime {

namespace b = binding;

namespace {

namespace px = gax_daemon_client::proxy;
using A2aJson = boost::json::value;

constexpr const char* kShareSessionNeedsHandler =
    "share_session_runtime=true requires a tool handler \u2014 call `register_tool_handler` before "
    "`start_a2a_server`. Without one, A2A peer tool dispatch would reject every call with -32601 on this WS "
    "connection.";

RuntimeCore& a2a_runtime(b::Call& c) { return b::self_as<RuntimeCore>(c.object(0)); }

// One daemon call with the whole result rendered; the client's failure text passes unchanged.
gax_async::Task<std::expected<std::string, std::string>> a2a_call(
    std::shared_ptr<gax_daemon_client::DaemonClient> client, std::string method, A2aJson params) {
  auto r = co_await client->call(std::move(method), std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return gax_json::write(*r);
}

PyObject* a2a_forward(b::Call& c, std::string method, A2aJson params) {
  auto out = b::block(a2a_call(a2a_runtime(c).client(), std::move(method), std::move(params)));
  if (!out) throw b::runtime_error(std::move(out.error()));
  return b::str(*out);
}

// The caller's text goes out parsed on the shared runtime; a parse fault reads
// "invalid {method} params JSON: ..." and nothing is sent.
PyObject* a2a_forward_text(b::Call& c, const px::Row& row, const std::string& params_json) {
  auto out = b::block(px::json_call(a2a_runtime(c).client(), row, params_json));
  if (!out) throw b::runtime_error(std::move(out.error()));
  return b::str(*out);
}

A2aJson a2ui_parsed(b::Call& c, std::size_t i, std::string_view fault) {
  auto v = gax_json::parse(c.text(i));
  if (!v) throw b::runtime_error(std::string(fault) + v.error().message());
  return std::move(*v);
}

constexpr px::Row kA2aStart{"a2a.start", px::Path::call_json};
constexpr px::Row kA2aSend{"a2a.send", px::Path::call_json};

}  // namespace

PyObject* py_start_a2a_server(b::Call& c) {
  const std::string& params_json = c.text(1);
  // Only the JSON value true asks for the session's tool bridge; a text that
  // does not parse skips this and fails below with the parser's text.
  if (auto v = gax_json::parse(params_json); v && v->is_object()) {
    const auto* share = v->get_object().if_contains("share_session_runtime");
    if (share && share->is_bool() && share->get_bool()) {
      if (!b::tool_handler_slot().is_set()) throw b::runtime_error(kShareSessionNeedsHandler);
      a2a_runtime(c).install_tool_bridge();
    }
  }
  return a2a_forward_text(c, kA2aStart, params_json);
}

PyObject* py_send_a2a_message(b::Call& c) { return a2a_forward_text(c, kA2aSend, c.text(1)); }
PyObject* py_stop_a2a_server(b::Call& c) { return a2a_forward(c, "a2a.stop", nullptr); }
PyObject* py_a2a_server_status(b::Call& c) { return a2a_forward(c, "a2a.status", nullptr); }

PyObject* py_a2a_dispatch(b::Call& c) {
  auto params = gax_json::parse(c.text(2));
  if (!params) throw b::value_error(gax_json::invalid_json("a2a.dispatch params", params.error()));
  return a2a_forward(c, c.text(1), std::move(*params));
}

PyObject* py_a2ui_apply(b::Call& c) {
  return a2a_forward(c, "a2ui.apply", a2ui_parsed(c, 1, "invalid A2UI envelope: "));
}
PyObject* py_a2ui_action(b::Call& c) {
  return a2a_forward(c, "a2ui.action", a2ui_parsed(c, 1, "invalid A2UI action JSON: "));
}
PyObject* py_a2ui_ingest(b::Call& c) {
  return a2a_forward(c, "a2ui.ingest", a2ui_parsed(c, 1, "invalid A2UI payload: "));
}
PyObject* py_a2ui_surfaces(b::Call& c) { return a2a_forward(c, "a2ui.surfaces", nullptr); }
PyObject* py_a2ui_get(b::Call& c) { return a2a_forward(c, "a2ui.get", boost::json::object{{"surface_id", c.text(1)}}); }
PyObject* py_a2ui_reap(b::Call& c) { return a2a_forward(c, "a2ui.reap", nullptr); }
PyObject* py_a2ui_capabilities(b::Call& c) { return a2a_forward(c, "a2ui.capabilities", nullptr); }

PyObject* py_a2ui_validate_payload(b::Call& c) {
  auto r = gax_a2ui::validate_payload_json(c.text(0));
  if (!r) throw b::runtime_error(std::move(r.error()));
  return b::str(*r);
}

}  // namespace gax_runtime
