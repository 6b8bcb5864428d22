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
#include "gax_json/argument_error.hpp"
#include "gax_json/value.hpp"
#include "gax_runtime/runtime_core.hpp"
#include "gax_runtime/runtime_methods.hpp"

namespace gax_runtime {
namespace {

namespace b = binding;
namespace px = gax_daemon_client::proxy;
using Json = boost::json::value;

px::Client forwarding_client(b::Call& c) { return b::self_as<RuntimeCore>(c.self()).client(); }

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
          if (!v) throw b::runtime_error(gax_json::invalid_json(k.label, v.error()));
          p[k.key] = std::move(*v);
        }
        break;
    }
  }
  return p;
}

using BuiltProxy = px::Proxy<std::string> (*)(px::Client, Json);

std::string call(b::Call& c, BuiltProxy proxy, Json params) {
  auto o = b::block(proxy(forwarding_client(c), std::move(params)));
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

// The whole params value is the caller's JSON, whatever its type.
Json whole(b::Call& c, std::size_t i, std::string_view what) {
  auto v = gax_json::parse(c.text(i));
  if (!v) throw b::runtime_error(gax_json::invalid_json(what, v.error()));
  return std::move(*v);
}

// A channel selector: absent or blank selects the default channel ({}); any
// other text is one JSON value, sent whatever its type.
Json selector(b::Call& c) {
  if (!c.present(0) || gax_daemon_client::text::trim(c.text(0)).empty()) return boost::json::object();
  auto v = gax_json::parse(c.text(0));
  if (!v) throw b::value_error(gax_json::invalid_json("messaging channel", v.error()));
  return std::move(*v);
}

PyObject* stop_meeting(b::Call& c) {
  return b::str(
      call(c, px::proxy_meeting_stop, boost::json::object{{"meeting_id", c.text(0)}, {"summarize", c.flag(1)}}));
}

// A row: name, parameters, doc, the proxy and the keys of its arguments.
#define FORWARD(name, params, doc, proxy, ...)                                                       \
  {                                                                                                  \
    name, params, doc, +[](b::Call& c) -> PyObject* { return forward(c, px::proxy, {__VA_ARGS__}); } \
  }

constexpr Rule V = Rule::V, O = Rule::O, F = Rule::F, J = Rule::J, T = Rule::T, L = Rule::L, N = Rule::N;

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
    FORWARD("coder_unwatch", "", "Stop `coder.session_changed` notifications on this connection.", proxy_coder_unwatch),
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
    {"coder_approve_merge",
     "session_id: str, approve: bool, accept_finding: bool | None = None, "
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
    FORWARD("coder_start",
            "repo: str, intent: str, *, contract_json: json | None = None, contract_source: str | None = None, "
            "subscribe: bool | None = None, headless: bool | None = None, engine: str | None = None, "
            "max_iterations: u32 | None = None, model: str | None = None, repair_invokes: u32 | None = None, "
            "transient_retries: u32 | None = None, browser: bool | None = None, lattice_json: json | None = None, "
            "isolate_external_network: bool | None = None, distributed: bool | None = None, "
            "workers: list[str] | None = None, discussion_id: str | None = None, base: str | None = None, "
            "trust_source_repo: str | None = None, organization_id: str | None = None, personal: bool | None = None",
            "Start a coder session: the daemon provisions an isolated git worktree of\n"
            "`repo` and derives a verifiable outcome contract from `intent` (or takes\n"
            "`contract_json`). Waits for the daemon's reply without an idle limit.",
            proxy_coder_start, {"repo", V}, {"intent", V}, {"contract", J, "contract"}, {"contract_source", T},
            {"subscribe", F}, {"headless", F}, {"engine", T}, {"max_iterations", O}, {"model", T},
            {"repair_invokes", O}, {"transient_retries", O}, {"browser", F}, {"lattice", J, "node"},
            {"isolate_external_network", F}, {"distributed", F}, {"workers", L}, {"discussion_id", T}, {"base", T},
            {"trust_source_repo", T}, {"organization_id", T}, {"personal", F}),

    // --- coder discussions --------------------------------------------------------------------
    FORWARD("coder_discuss_start",
            "repo: str, *, resume_id: str | None = None, model: str | None = None, "
            "organization_id: str | None = None, personal: bool | None = None",
            "Open a read-only discussion grounded in `repo`, kept in the daemon's\n"
            "memory; `resume_id` resumes an earlier one. The agent's answers stream as\n"
            "`coder.discuss.event` notifications.",
            proxy_coder_discuss_start, {"repo", V}, {"resume_id", O}, {"model", O}, {"organization_id", O},
            {"personal", F}),
    FORWARD("coder_discuss_list", "", "List the open discussions.", proxy_coder_discuss_list),
    FORWARD("coder_discuss_send", "discussion_id: str, text: str",
            "Send one operator message to a discussion; the answer streams as\n"
            "`coder.discuss.event` notifications, not as this call's reply.",
            proxy_coder_discuss_send, {"discussion_id", V}, {"text", V}),
    FORWARD("coder_discuss_close", "discussion_id: str", "Free a discussion.", proxy_coder_discuss_close,
            {"discussion_id", V}),
    FORWARD("coder_discuss_promote", "discussion_id: str",
            "Distil a discussion into a proposed intent with constraints; starts\n"
            "nothing (no worktree, no branch, no session).",
            proxy_coder_discuss_promote, {"discussion_id", V}),

    // --- declarative agents -------------------------------------------------------------------
    FORWARD("declagent_list", "", "", proxy_declagents_list),
    FORWARD("declagent_get", "id: str", "", proxy_declagents_get, {"id", V}),
    FORWARD("declagent_remove", "id: str", "", proxy_declagents_remove, {"id", V}),
    FORWARD("declagent_revert", "id: str", "", proxy_declagents_revert, {"id", V}),
    FORWARD("declagent_run_scenarios", "id: str", "", proxy_declagents_run_scenarios, {"id", V}),
    FORWARD("declagent_set_enabled", "id: str, enabled: bool", "", proxy_declagents_set_enabled, {"id", V},
            {"enabled", V}),
    FORWARD("declagent_routing_stats", "", "The learned routing statistics of the declarative agents, as JSON.",
            proxy_declagents_routing_stats),
    FORWARD("declagent_route", "need: str, invoke: bool",
            "Route a need to the best-matching declarative agent by capability\n"
            "similarity, and run it when `invoke` is true. Returns the decision as JSON.",
            proxy_declagents_route, {"need", V}, {"invoke", V}),
    FORWARD("declagent_invoke", "id: str, input: str",
            "Invoke a declarative agent with `input` (sent as a string, also when it\n"
            "holds JSON). Returns the agent's result as JSON.",
            proxy_declagents_invoke, {"id", V}, {"input", V}),
    FORWARD("declagent_route_split",
            "need: str, invoke: bool, max_subtasks: u32 | None = None, decomposition_mode: str | None = None, "
            "sad_hints: u32 | None = None, sad_iterations: u32 | None = None, "
            "sad_convergence_jaccard: f64 | None = None",
            "Split a composite need into subtasks, each routed to a declarative agent,\n"
            "and run them when `invoke` is true. Returns the plan as JSON.",
            proxy_declagents_route_split, {"need", V}, {"invoke", V}, {"max_subtasks", O}, {"decomposition_mode", O},
            {"sad_hints", O}, {"sad_iterations", O}, {"sad_convergence_jaccard", N}),

    // --- discovery and projects ---------------------------------------------------------------
    FORWARD("discovery_report", "identifier: str, outcome: str", "Report the outcome of using a discovered capability.",
            proxy_discovery_report, {"identifier", V}, {"outcome", V}),
    FORWARD("discovery_resolve", "need: str, limit: u32 | None = None",
            "Resolve a need to the capabilities that can serve it, best first.", proxy_discovery_resolve, {"need", V},
            {"limit", O}),
    FORWARD("discovery_route_compose",
            "need: str, max_subtasks: u32 | None = None, decomposition_mode: str | None = None, "
            "sad_hints: u32 | None = None, sad_iterations: u32 | None = None, "
            "sad_convergence_jaccard: f64 | None = None, candidates_per_step: u32 | None = None, "
            "rerank: bool = False",
            "Compose a route of discovered capabilities for a composite need.", proxy_discovery_route_compose,
            {"need", V}, {"max_subtasks", O}, {"decomposition_mode", O}, {"sad_hints", O}, {"sad_iterations", O},
            {"sad_convergence_jaccard", N}, {"candidates_per_step", O}, {"rerank", V}),
    FORWARD("project_create",
            "name: str, kind: str | None = None, *, existing_agent_id: str | None = None, "
            "builder_draft_json: json | None = None",
            "Create a coder project.", proxy_projects_create, {"name", V}, {"kind", O}, {"existing_agent_id", O},
            {"builder_draft", J, "builder_draft"}),
    FORWARD("project_get", "slug: str", "Read one coder project by its slug.", proxy_projects_get, {"slug", V}),
    FORWARD("project_list", "", "List the coder projects.", proxy_projects_list),

    // --- meetings and the maker's service -----------------------------------------------------
    {"start_meeting", "request_json: json",
     "Start a meeting capture from a request document; its voice events arrive\n"
     "through the registered voice-event handler.",
     +[](b::Call& c) -> PyObject* {
       return b::str(call(c, px::proxy_meeting_start, whole(c, 0, "meeting.start request")));
     }},
    {"stop_meeting", "meeting_id: str, summarize: bool = True",
     "Stop a meeting capture, with a post-meeting summary unless `summarize` is\nFalse.", stop_meeting},
    FORWARD("get_meeting", "meeting_id: str, root_override: str | None = None", "Read one stored meeting.",
            proxy_meeting_get, {"meeting_id", V}, {"root", O}),
    FORWARD("list_meetings", "root_override: str | None = None", "List the meetings the daemon has stored.",
            proxy_meeting_list, {"root", O}),
    FORWARD("tindlow_capabilities", "", "What the signed-in account may do on the maker's hosted service.",
            proxy_tindlow_capabilities),
    FORWARD("tindlow_m365_generate_document",
            "content_brief: str, output_file_path: str, document_type: str | None = None, title: str | None = None, "
            "author: str | None = None",
            "Generate a Word document from a brief through the maker's hosted service.",
            proxy_tindlow_generate_document, {"content_brief", V}, {"output_file_path", V}, {"document_type", O},
            {"title", O}, {"author", O}),

    // --- messaging channels and the assistant identity ----------------------------------------
    {"messaging_status", "request_json: json | None = None",
     "The live readiness of a channel's approval transport, with the last\n"
     "delivery and the last error; gated to host or locally authenticated\nclients.",
     +[](b::Call& c) -> PyObject* { return b::str(call(c, px::proxy_messaging_status, selector(c))); }},
    {"messaging_test_send", "request_json: json | None = None",
     "Send a fixed, clearly labelled self-test message to the channel's paired\n"
     "handle and answer whether it went out; gated.",
     +[](b::Call& c) -> PyObject* { return b::str(call(c, px::proxy_messaging_test_send, selector(c))); }},
    {"messaging_config_get", "request_json: json | None = None",
     "The channel's approval-transport configuration; gated.",
     +[](b::Call& c) -> PyObject* { return b::str(call(c, px::proxy_messaging_config_get, selector(c))); }},
    {"messaging_config_set", "request_json: json",
     "Change a channel's configuration or allowlist; gated. Slack tokens go to\n"
     "the OS keychain, never to disk.",
     +[](b::Call& c) -> PyObject* {
       return b::str(call(c, px::proxy_messaging_config_set, whole(c, 0, "messaging.config.set")));
     }},
    {"messaging_pairing_start", "request_json: json | None = None",
     "Mint a fresh pairing code for the channel, to be shown only in the local\nUI; gated.",
     +[](b::Call& c) -> PyObject* { return b::str(call(c, px::proxy_messaging_pairing_start, selector(c))); }},
    {"messaging_pairing_status", "request_json: json | None = None",
     "Whether a pairing is in flight on the channel, and the active code for a\nhost-authenticated caller.",
     +[](b::Call& c) -> PyObject* { return b::str(call(c, px::proxy_messaging_pairing_status, selector(c))); }},
    {"assistant_identity_get", "",
     "The assistant's name, spellings, voice aliases, the user's profile and the\nproduct brand; not gated.",
     +[](b::Call& c) -> PyObject* { return b::str(call(c, px::proxy_assistant_identity_get, nullptr)); }},
    {"assistant_identity_set", "request_json: json",
     "Name the assistant and set the profile; gated, since a rename moves the\n"
     "voice wake word. Absent members keep their values; null clears one.",
     +[](b::Call& c) -> PyObject* {
       return b::str(call(c, px::proxy_assistant_identity_set, whole(c, 0, "assistant.identity.set")));
     }},
};

// The table's shorthand ends with it: this file is compiled in a batch with others.
#undef FORWARD

}  // namespace

PyMethodDef* with_daemon_methods(PyMethodDef* base) {
  static PyMethodDef* table = b::joined_methods(base, b::method_defs<kDaemonMethods>("GaxRuntime"));
  return table;
}

}  // namespace gax_runtime
