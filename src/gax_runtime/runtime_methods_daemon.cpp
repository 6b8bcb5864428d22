// GaxRuntime methods that forward one call each to a fixed daemon method:
// coder sessions, and the other daemon services whose params are an object
// built from the Python arguments. Every row names its daemon method and, per
// argument, the params key and the rule that maps it; the reply comes back
// whole as compact JSON text with sorted keys. Every failure, a malformed
// JSON argument included, is RuntimeError; nothing is sent when an argument
// is refused.
#include <optional>
#include <string>
#include <string_view>

#include "gax_daemon_client/proxy/forward.hpp"
#include "gax_daemon_client/text.hpp"
#include "gax_json/value.hpp"
#include "gax_runtime/runtime_core.hpp"
#include "gax_runtime/runtime_methods.hpp"

namespace gax_runtime {
namespace {

namespace b = binding;
namespace px = gax_daemon_client::proxy;
using Json = boost::json::value;

px::Client client(b::Call& c) { return b::self_as<RuntimeCore>(c.self()).client(); }

// How one argument reaches the params object.
enum class Rule {
  V,  // always: the text or the flag as it is
  O,  // omitted when absent; otherwise the text (empty included) or the number
  F,  // `true` only for True; False and None both omit the key
  T,  // omitted when absent or blank; otherwise the text without surrounding white space
  L,  // a non-empty list of texts as an array; absent or empty omits the key
  J,  // omitted when absent; otherwise the parsed JSON value, any type
  N,  // a real number: omitted when absent; NaN and infinities as null
};

// One argument's key and rule, in the order of the Python parameters. `label`
// names a JSON argument in its parse fault ("invalid {label} JSON: ...").
struct Key {
  const char* key;
  Rule rule;
  const char* label = nullptr;
};

using Keys = std::initializer_list<Key>;

boost::json::object build(b::Call& c, Keys keys) {
  boost::json::object p;
  std::size_t i = 0;
  for (const Key& k : keys) {
    std::size_t at = i++;
    if (!k.key) continue;  // an argument the method reads itself
    const auto& param = c.signature().params[at];
    switch (k.rule) {
      case Rule::V:
        if (param.kind == binding::Kind::boolean)
          p[k.key] = c.flag(at);
        else
          p[k.key] = c.text(at);
        break;
      case Rule::O:
        if (!c.present(at)) break;
        if (param.kind == binding::Kind::u32 || param.kind == binding::Kind::u64)
          p[k.key] = c.u64(at);
        else
          p[k.key] = c.text(at);
        break;
      case Rule::N:
        if (c.present(at)) p[k.key] = px::number_or_null(c.f64(at));
        break;
      case Rule::F:
        if (c.present(at) && c.flag(at)) p[k.key] = true;
        break;
      case Rule::T:
        if (c.present(at)) {
          std::string_view t = gax_daemon_client::text::trim(c.text(at));
          if (!t.empty()) p[k.key] = t;
        }
        break;
      case Rule::L:
        if (c.present(at) && !c.texts(at).empty()) p[k.key] = px::string_array(c.texts(at));
        break;
      case Rule::J:
        if (c.present(at)) {
          auto v = gax_json::parse(c.text(at));
          if (!v) throw b::runtime_error(std::string("invalid ") + k.label + " JSON: " + v.error().message());
          p[k.key] = std::move(*v);
        }
        break;
    }
  }
  return p;
}

using BuiltProxy = px::Proxy<std::string> (*)(px::Client, Json);

std::string call(b::Call& c, BuiltProxy proxy, Json params) {
  auto o = b::block(proxy(client(c), std::move(params)));
  if (!o) throw b::runtime_error(o.error());
  return std::move(*o);
}

PyObject* forward(b::Call& c, BuiltProxy proxy, Keys keys) { return b::str(call(c, proxy, build(c, keys))); }

// True only when the session detail holds the JSON boolean true under `member`.
bool offers(const std::string& detail, std::string_view member) {
  auto v = gax_json::parse(detail);
  if (!v || !v->is_object()) return false;
  const auto* m = v->get_object().if_contains(member);
  return m && m->is_bool() && m->get_bool();
}

std::string session_detail(b::Call& c) {
  return call(c, px::proxy_coder_get, boost::json::object{{"session_id", c.text(0)}});
}

// session_id, text, steer: steering is refused here unless the session says it
// can take it now.
PyObject* coder_respond(b::Call& c) {
  if (c.flag(2) && !offers(session_detail(c), "steering_available"))
    throw b::runtime_error(
        "This task or daemon does not support steering now. Wait for a running native task, or update the daemon.");
  return forward(c, px::proxy_coder_respond, {{"session_id", Rule::V}, {"text", Rule::V}, {"steer", Rule::V}});
}

// session_id, approve, accept_finding, delivery
PyObject* coder_approve_merge(b::Call& c) {
  auto delivery = c.opt_text(3);
  if (delivery && *delivery != "checkout" && *delivery != "branch")
    throw b::runtime_error("delivery must be checkout or branch");
  bool accept_finding = c.present(2) && c.flag(2);
  if (delivery == "checkout" && c.flag(1) && !accept_finding &&
      !offers(session_detail(c), "checkout_delivery_available"))
    throw b::runtime_error(
        "checkout delivery is unavailable for this task; update the daemon or review the retained worktree");
  return forward(c, px::proxy_coder_approve_merge,
                 {{"session_id", Rule::V}, {"approve", Rule::V}, {"accept_finding", Rule::F}, {"delivery", Rule::O}});
}

// A row: name, parameters, doc, the proxy and the keys of its arguments.
#define FORWARD(name, params, doc, proxy, ...) \
  {name, params, doc, +[](b::Call& c) -> PyObject* { return forward(c, px::proxy, {__VA_ARGS__}); }}

constexpr Rule V = Rule::V, O = Rule::O, F = Rule::F, J = Rule::J;

const b::Entry kDaemonMethods[] = {
    // --- coder sessions ---------------------------------------------------------------------
    FORWARD("coder_list", "", "List coder sessions, live and persisted, newest first.", proxy_coder_list),
    FORWARD("coder_get", "session_id: str",
            "The full detail of a coder session, including its contract and the check\n"
            "results.",
            proxy_coder_get, {"session_id", V}),
    FORWARD("coder_watch", "renew: bool | None = None",
            "The current session list, and this connection registered for\n"
            "`coder.session_changed` notifications, in one step. With `renew` True,\n"
            "the cheap lease renewal: the daemon re-registers the connection and\n"
            "answers only `was_registered`; false means the registration had been\n"
            "shed and the caller should take a full snapshot.",
            proxy_coder_watch, {"renew", F}),
    FORWARD("coder_unwatch", "", "Stop `coder.session_changed` notifications on this connection.",
            proxy_coder_unwatch),
    FORWARD("coder_cancel", "session_id: str, reason: str | None = None",
            "Cancel a coder session: stop its loop and abandon it. `reason` names a\n"
            "cause other than an operator's decision; leave it out when a person\n"
            "cancelled. Cancelling a finished session succeeds with\n"
            "`already_terminal` true.",
            proxy_coder_cancel, {"session_id", V}, {"reason", O}),
    {"coder_respond", "session_id: str, text: str, steer: bool = False",
     "Answer a coder session's question or, with `steer` True, queue native\n"
     "guidance for a running session.",
     coder_respond},
    {"coder_approve_merge", "session_id: str, approve: bool, accept_finding: bool | None = None, "
                            "delivery: str | None = None",
     "Approve (publish the `gax/coder/<id>` branch) or deny (abandon) a session\n"
     "awaiting merge approval. A no-change finding is accepted only with\n"
     "`accept_finding` True. `delivery` is \"checkout\" or \"branch\".",
     coder_approve_merge},
    FORWARD("coder_refresh_review", "session_id: str",
            "Rerun the accepted checks of a pending native review against its current\n"
            "files, without inference, and restage the diff; never delivers.",
            proxy_coder_refresh_review, {"session_id", V}),
    FORWARD("coder_revise_contract", "session_id: str, request: str",
            "Redraft a proposed contract from a plain-English request; read `revised`\n"
            "before trusting `contract`.",
            proxy_coder_revise_contract, {"session_id", V}, {"request", V}),
    FORWARD("coder_confirm_contract", "session_id: str, contract_json: json | None = None",
            "Confirm the proposed contract, optionally replaced by the edited\n"
            "`contract_json`, and start the work loop.",
            proxy_coder_confirm_contract, {"session_id", V}, {"contract", J, "contract"}),
};

}  // namespace

PyMethodDef* with_daemon_methods(PyMethodDef* base) {
  static std::vector<PyMethodDef> joined = [base] {
    std::vector<PyMethodDef> out;
    for (PyMethodDef* d = base; d->ml_name; ++d) out.push_back(*d);
    for (PyMethodDef* d = b::method_defs<kDaemonMethods>("GaxRuntime"); d->ml_name; ++d) out.push_back(*d);
    out.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return out;
  }();
  return joined.data();
}

}  // namespace gax_runtime
