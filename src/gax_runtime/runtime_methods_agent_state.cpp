// The agent-state methods of GaxRuntime. Each row is one Python method: its
// name, parameter list, doc string and a body that converts the arguments,
// waits for one proxy with the GIL released and maps the outcome: a value
// as the proxy gives it, any failure as RuntimeError with the proxy's text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gax_daemon_client/proxy/agents.hpp"
#include "gax_daemon_client/proxy/maintenance.hpp"
#include "gax_daemon_client/proxy/memory.hpp"
#include "gax_daemon_client/proxy/runs.hpp"
#include "gax_daemon_client/proxy/skills.hpp"
#include "gax_daemon_client/proxy/state.hpp"
#include "gax_daemon_client/proxy/sync.hpp"
#include "gax_daemon_client/proxy/tools.hpp"
#include "gax_json/argument_error.hpp"
#include "gax_json/value.hpp"
#include "gax_runtime/runtime_core.hpp"
#include "gax_runtime/runtime_methods.hpp"

namespace gax_runtime {
namespace {

namespace b = binding;
namespace px = gax_daemon_client::proxy;
using px::Outcome;

// Finds the client from the bound Python object: self_as<RuntimeCore> reads the core behind self,
// and RuntimeCore::client() gives a reference to the shared_ptr that the core holds. The bodies
// below call this inside the argument list of a proxy, so self is read while the GIL is still
// held, before the wait begins. Keep that order when adding a body: read everything that comes
// from the Call first, then wait.
px::Client client(b::Call& c) { return b::self_as<RuntimeCore>(c.self()).client(); }

// Keeps "not given" apart from 0. query_facts("x", k=0) hands the proxy an engaged optional
// holding 0, while query_facts("x") hands it an empty one. Where a proxy wants a plain number, the
// row folds the empty case itself: set_replan_config(3) passes 3, then 0 for delay_ms through
// value_or(0), then the row's constant true, then false for replan_on_rejected.
std::optional<std::uint32_t> opt_u32(b::Call& c, std::size_t i) {
  // The conditional reads argument i only after present(i) has said yes, so c.u32 is not asked to
  // convert an argument that was left out. The arm with the value names std::optional explicitly
  // because a bare number and std::nullopt have no common type for the ?: operator.
  return c.present(i) ? std::optional<std::uint32_t>(c.u32(i)) : std::nullopt;
}
// The floating-point counterpart, for parameters where 0.0 is a meaningful setting of its own. In
// set_utility_retrieval(0.5, 0.0) the exploration value arrives as an engaged 0.0, while
// set_utility_retrieval(0.5) passes an empty optional; folding the two together with value_or(0)
// would lose the difference that the method's doc string promises.
std::optional<double> opt_f64(b::Call& c, std::size_t i) {
  // Same shape as opt_u32: presence is tested first, and only then is the argument converted.
  return c.present(i) ? std::optional<double>(c.f64(i)) : std::nullopt;
}
// Gives three states: true, false and not given. Test the result with care, since `if (opt)` on an
// optional<bool> asks whether a value is there and not whether it is true.
// fleet_worker_set(accepts_work=False) produces an engaged optional holding false, which is a
// request to change the setting, whereas leaving the argument out produces an empty one.
std::optional<bool> opt_flag(b::Call& c, std::size_t i) {
  // The flag is converted only when it was given. A caller that wants a plain default adds
  // value_or at the point of use, as set_replan_config does with false, so the choice of default
  // stays visible in that row.
  return c.present(i) ? std::optional<bool>(c.flag(i)) : std::nullopt;
}

// Waits for the proxy with the GIL released; its failure text becomes RuntimeError.
template <class T>
T wait(gax_async::Task<Outcome<T>> proxy) {
  // The task is moved into block, so it is used up by this call and cannot be waited for twice.
  // The GIL is held again once block returns, which is what lets the converters below build a
  // Python object straight from the result. Nothing before this line in a body should leave a
  // Python object half built, because other Python threads may run during the wait.
  auto o = b::block(std::move(proxy));
  // This tests the outer outcome alone. A successful answer that is itself false, 0, an empty list
  // or an empty optional passes through as a value. On failure the exception leaves the converter
  // that called wait before it creates any Python object, so there is nothing to clean up.
  if (!o) throw b::runtime_error(o.error());
  // The value is moved out because `o` ends with this function. For T = void there is no value to
  // return, and the constexpr test removes the return statement in that instantiation, so one
  // template serves both the value converters and nothing().
  if constexpr (!std::is_void_v<T>) return std::move(*o);
}

// The converter for proxies that answer with a string. The text is handed to Python as a str
// without being parsed here, so a JSON reply stays JSON text, and a reply of null reaches the
// caller as the four characters "null" rather than as None. Use optional_text when the absence of
// an answer must become None.
PyObject* text(gax_async::Task<Outcome<std::string>> p) { return b::str(wait(std::move(p))); }
// For a proxy whose success may carry no text. Three results are possible: a failure, which wait
// turns into an exception; a success without text; and a success with text. For example,
// export_skill on a key that cannot be exported is a success with an empty optional, not an error.
PyObject* optional_text(gax_async::Task<Outcome<std::optional<std::string>>> p) {
  // wait removes the outer outcome and leaves the inner optional, which b::optional_str then maps
  // to a Python value. The two layers must stay separate: collapsing them would make a failed call
  // look the same as a missing answer.
  return b::optional_str(wait(std::move(p)));
}
// Carries the full unsigned 64-bit range to Python, whose int has no fixed width. It serves
// identifiers as well as real counts: add_fact returns its fact id through here. Narrowing the
// type to 32 bits would turn an id such as 4294967297 (2 to the 32nd, plus 1) into 1. A result of
// 0 is an ordinary answer, as when unregister_tool matched nothing.
PyObject* count(gax_async::Task<Outcome<std::uint64_t>> p) { return b::integer(wait(std::move(p))); }
// A false here is an answer from the daemon, for instance state_exists on a key that is not there
// or tool_cancel on an unknown handle. A call that failed does not come back as false, because
// wait has already thrown by then, so a caller may rely on False meaning "no".
PyObject* flag(gax_async::Task<Outcome<bool>> p) { return b::boolean(wait(std::move(p))); }
// Turns the proxy's list of strings into a Python list of str, as used by state_keys and
// domains_needing_evolution. An empty list means that the call succeeded and had nothing to
// report; a failed call raises in wait instead, so the two cannot be mistaken for each other.
PyObject* texts(gax_async::Task<Outcome<px::Texts>> p) { return b::str_list(wait(std::move(p))); }
// For proxies whose success carries no value, such as state_set or register_tool. Returning None
// still tells the caller something: the task has finished without a failure, since any failure
// text would have been raised.
PyObject* nothing(gax_async::Task<Outcome<void>> p) {
  // Here T is deduced as void, so wait returns nothing and the call has to be a statement of its
  // own rather than an argument of a converter as in the helpers above. Dropping it would return
  // None without running the task to its end or noticing its failure.
  wait(std::move(p));
  // Reached only after wait has returned normally, so None is not produced for a failed call.
  return b::none();
}

// The skill record of "skill.ingest"; the daemon answers with the number it
// assigned, taken whole.
PyObject* ingest_skill(b::Call& c) {
  // The indices follow the order of the parameter string in the "ingest_skill" row of kMethods: 0
  // is name, 5 is task_keywords, 7 is supersedes. Neither side names the other, so a parameter
  // inserted in the middle there means renumbering here. Boost.JSON's initialiser lists refer to
  // their elements instead of owning them until the object is built, so the temporaries from
  // c.text() have to be consumed within this one declaration, as they are.
  boost::json::object p{{"name", c.text(0)},        {"code", c.text(1)},
                        {"platform", c.text(2)},    {"persona", c.text(3)},
                        {"url_pattern", c.text(4)}, {"task_keywords", px::string_array(c.texts(5))},
                        {"description", c.text(6)}};
  // The member is added only when the argument was given; otherwise the key is missing from the
  // request rather than present with null. Note the two names: Python callers write supersedes,
  // while the key sent is supersedes_skill. With supersedes="old" the object gains
  // "supersedes_skill":"old".
  if (c.present(7)) p["supersedes_skill"] = c.text(7);
  // The reply is kept in a variable of its own because both error paths below still need it for
  // px::reply_size after it has been parsed. The call cannot go through text() or count(): the
  // proxy answers with JSON text, and the method is to return a Python int.
  std::string reply = wait(px::proxy_skill_ingest(client(c), gax_json::write(p)));
  // The reply has to be a single JSON number, such as 42. Parsing it is a separate step from the
  // call, so a daemon that answered with something unreadable gives an error about the response
  // and not about the connection.
  auto v = gax_json::parse(reply);
  // Text that is not JSON at all ends here. The message is built from peer_message() and the
  // reply's size, not from the reply itself, unlike the errors about a caller's own JSON further
  // down, which use message(). Keep to that distinction when adding another check of daemon
  // output.
  if (!v)
    throw b::runtime_error("parse ingest_skill response: " + v.error().peer_message() + ", " + px::reply_size(reply));
  // Boost.JSON stores whole numbers in two kinds, and its parser picks the unsigned kind only for
  // values above the signed 64-bit maximum, 9223372036854775807. This branch therefore takes the
  // very large ids, and the next one the ordinary ones; dropping either would refuse valid
  // replies. get_uint64 requires the kind to match, so the is_uint64 test must come first.
  if (v->is_uint64()) return b::integer(v->get_uint64());
  // An ordinary id such as 42 is parsed as a signed number and takes this branch. The test for >=
  // 0 has to precede the cast: without it, a reply of -1 would become 18446744073709551615 and be
  // returned as though it were an id. Zero is accepted.
  if (v->is_int64() && v->get_int64() >= 0) return b::integer(static_cast<std::uint64_t>(v->get_int64()));
  // What is left is valid JSON of the wrong sort: a negative number, a string, null, an object, or
  // a number with a fraction or exponent, which Boost.JSON keeps as a double. So 42.0 ends here
  // although its value is whole. The daemon had already answered when this is raised, so the error
  // does not show that the skill was not stored.
  throw b::runtime_error("ingest_skill returned non-u64 (" + px::reply_size(reply) + ")");
}

// With a domain the params are {"domain": ...}; without one, null.
PyObject* list_skills(b::Call& c) {
  // Starts empty, and the empty optional is what stands for "no domain" when it reaches the proxy.
  // It is kept distinct from a string, so an argument left out is not turned into a filter on an
  // empty name.
  std::optional<std::string> params;
  // Writing the object through gax_json::write, rather than joining strings, keeps the text valid
  // JSON for any domain. list_skills("web") gives {"domain":"web"}, and a quote or backslash in
  // the name is escaped.
  if (c.present(0)) params = gax_json::write(boost::json::object{{"domain", c.text(0)}});
  // Both cases go through the same proxy call; params is moved because it is not used again.
  return text(px::proxy_skills_list(client(c), std::move(params)));
}

// Collects eight arguments into a struct of named fields instead of passing them by position. The
// index of each must match its place in the parameter string of the "foreman_run" row. Optional
// arguments that were not given stay empty in the struct: foreman_run("fix it", max_attempts=2)
// sets goal and max_attempts and leaves the other six without a value, so that no default is
// invented on this side.
PyObject* foreman_run(b::Call& c) {
  px::ForemanRun a;
  // The goal is the one required argument, so it is read with text() and not with an optional
  // reader.
  a.goal = c.text(0);
  a.repo = c.opt_text(1);
  a.adapter = c.opt_text(2);
  // Indices 3 and 4 are both optional string lists, so swapping them would still compile while
  // running the wrong command at the wrong gate: 3 is verify_command and 4 is
  // union_verify_command. A command is passed as a list of strings, and this function neither
  // joins nor splits it.
  a.verify_command = c.opt_texts(3);
  a.union_verify_command = c.opt_texts(4);
  a.max_attempts = opt_u32(c, 5);
  // distributed=False is sent on as an explicit false, while leaving the argument out leaves the
  // field empty. Do not shorten this to c.flag(6), which would read an argument that may not be
  // there.
  a.distributed = opt_flag(c, 6);
  a.workers = c.opt_texts(7);
  // The struct is moved into the proxy, so `a` must not be read after this line. The wait happens
  // inside text(), with the arguments already converted, and it sets no time limit of its own.
  return text(px::proxy_foreman_run(client(c), std::move(a)));
}

// All nine settings are optional, so a caller can change one and leave the rest alone. That rests
// on each field staying empty when its argument was not given: fleet_worker_set(max_parallel=2)
// fills max_parallel and nothing else. Replacing an optional reader by one with a default would
// make an unrelated call overwrite a limit that the operator had set earlier.
PyObject* fleet_worker_set(b::Call& c) {
  px::FleetWorkerSettings s;
  // False and "not given" mean different things here: False withdraws the instance from taking
  // work, and an empty field leaves its enrolment as it was.
  s.accepts_work = opt_flag(c, 0);
  s.repos = c.opt_texts(1);
  // Indices 2, 3 and 4 are all optional 32-bit numbers, so the compiler will not notice if two are
  // exchanged. Check them against the row's parameter string: max_parallel, local_parallel,
  // dispatches_per_hour.
  s.max_parallel = opt_u32(c, 2);
  s.local_parallel = opt_u32(c, 3);
  s.dispatches_per_hour = opt_u32(c, 4);
  // Read as 64 bits, unlike the three numbers above, to match the u64 that the row declares for
  // this parameter. The two have to change together.
  s.max_subtask_secs = c.opt_u64(5);
  s.allowed_tools = c.opt_texts(6);
  // As with accepts_work, an explicit False is carried through as a value and is not treated as an
  // absent argument.
  s.fetch_missing_base = opt_flag(c, 7);
  s.fetch_remote = c.opt_text(8);
  // Unlike the two agent_permissions rows, which call the core's host-management function
  // directly, this method uses an ordinary proxy and the shared client, so a failure takes the
  // same route through wait as in the other bodies.
  return text(px::proxy_fleet_worker_set(client(c), std::move(s)));
}

// Policies registered here are global; a malformed value is refused before
// anything is sent rather than registered as null.
PyObject* register_policy(b::Call& c) {
  // Index 6 is session_id. The test stands first so that a call asking for a session-scoped policy
  // ends before anything is read or sent. Ignoring the argument instead would register a policy
  // for all sessions when the caller had asked for one. This refusal is a RuntimeError, whereas a
  // malformed value_json further down is a ValueError.
  if (c.present(6))
    throw b::runtime_error(
        "register_policy(session_id=...) is not exposed in the FFI bindings \u2014 open a session directly via the "
        "daemon's session.open WS JSON-RPC method and register policies against that surface.");
  // Only the name and the rule are always in the request. Which of the other members a given rule
  // needs is not decided here; those that were given are forwarded.
  boost::json::object p{{"name", c.text(0)}, {"rule", c.text(1)}};
  // An argument left out gives no member at all, not a member with null. For example, ("no_rm",
  // "deny_tool", target="rm") sends name, rule and target, and the keys for key, pattern and value
  // do not appear.
  if (c.present(2)) p["target"] = c.text(2);
  if (c.present(3)) p["key"] = c.text(3);
  if (c.present(4)) p["pattern"] = c.text(4);
  // Presence is tested before parsing, which keeps two requests apart: leaving value_json out
  // sends no value member, while value_json="null" is valid JSON and sends "value":null.
  if (c.present(5)) {
    // The argument is JSON text and not a plain string. "5" becomes the number 5 and "true" a
    // boolean, while a string value needs its own quotes: "\"prod\"" becomes prod, and bare prod
    // is refused on the next line.
    auto value = gax_json::parse(c.text(5));
    // Thrown while the request is still being assembled, so no policy has been sent at this point.
    // ValueError marks it as a mistake in the argument, which callers can tell from the
    // RuntimeError of a failed call.
    if (!value) throw b::value_error("invalid value_json for register_policy: " + value.error().message());
    // The parsed value is stored, not its text, so that it appears in the request as real JSON.
    // Storing the string would send "value":"5" where the caller meant "value":5.
    p["value"] = std::move(*value);
  }
  // The object is written out only now, after the optional members have been added. Success
  // returns None; the name that the caller passed is what unregister_policy later takes to remove
  // the policy.
  return nothing(px::proxy_policy_register(client(c), gax_json::write(p)));
}

// The proposal is parsed here, with the GIL held: malformed JSON is the
// caller's ValueError, not a daemon failure.
PyObject* verify_proposal(b::Call& c) {
  // The text is parsed rather than pasted into the request, so that what is sent is a complete
  // JSON document. Only the syntax is checked here; whether the proposal makes sense is for the
  // daemon to report, in the reply's valid and issues members.
  auto proposal = gax_json::parse(c.text(0));
  // Leaves before the client is touched, so malformed input raises the same ValueError whether or
  // not a daemon is running.
  if (!proposal) throw b::value_error(gax_json::invalid_json("proposal", proposal.error()));
  // Wraps the proposal in an object under the key "proposal". The input {"actions":[]} becomes
  // {"proposal":{"actions":[]}}. Moving the parsed value in avoids copying a large tree, and it
  // leaves `proposal` without usable content, so nothing below may read it again.
  std::string params = gax_json::write(boost::json::object{{"proposal", std::move(*proposal)}});
  // A proposal that the daemon finds invalid is still a successful call: its report comes back as
  // text. An exception from this line means that the call itself failed.
  return text(px::proxy_verify(client(c), std::move(params)));
}

// Adapts the client's notify to the Task<Outcome<void>> that nothing() waits for. The parameters
// are taken by value on purpose: a coroutine keeps its parameters in its own frame, so the client
// handle, the method name and the params are still there when it resumes after a suspension.
// References would tie the task to the lifetime of the caller's temporaries.
gax_async::Task<Outcome<void>> notify(px::Client cl, std::string method, boost::json::value params) {
  // The awaited result is returned and not dropped, so a notification that could not be sent
  // carries its failure text to wait and is raised in Python. method and params are moved because
  // the frame has no further use for them.
  co_return co_await cl->notify(std::move(method), std::move(params));
}

// Builds the object with delta already present as null, so the member is part of the message for
// each event, unlike the optional members of register_policy, which disappear. chat_event("s1",
// "done") sends {"session_id":"s1","kind":"done","delta":null}. The kind is passed on as given,
// without a check against the list in the doc string.
PyObject* chat_event(b::Call& c) {
  boost::json::object p{{"session_id", c.text(0)}, {"kind", c.text(1)}, {"delta", nullptr}};
  // Overwrites the null put there above, so the object still has one delta member. An empty string
  // that was given stays an empty string and is not turned back into null.
  if (c.present(2)) p["delta"] = c.text(2);
  // Sent as a notification, which in JSON-RPC has no reply. Returning None therefore means that
  // the client's notify finished without a failure, not that the daemon has accepted or forwarded
  // the event. Each call waits for its own task before returning, so one thread that streams
  // tokens starts its events one after another.
  return nothing(notify(client(c), "agent.chat.event", std::move(p)));
}

// A row: name, parameters, doc, and the body (with the call as `c`).
#define METHOD(name, params, doc, body)                       \
  {                                                           \
    name, params, doc, +[](b::Call& c) -> PyObject* { body; } \
  }
// A row whose one parameter, the request's JSON text, goes to the proxy as it is.
#define REQUEST(name, proxy, doc) METHOD(name, "request_json: json", doc, return text(px::proxy(client(c), c.text(0))))
// Expands to the same body as REQUEST; only the Python parameter name differs, params_json in
// place of request_json. That name is part of the method's signature, so moving a row from one
// macro to the other changes what callers see. The second argument is the bare name of a function
// in px, which the macro qualifies itself. The text is not parsed in the row, so malformed JSON is
// not caught here as it is in verify_proposal.
#define PARAMS(name, proxy, doc) METHOD(name, "params_json: json", doc, return text(px::proxy(client(c), c.text(0))))

// A body reads its arguments by their position in the row's parameter string, so the string and
// the indices must change together. METHOD turns its lambda into a plain function pointer with the
// unary +, so a body cannot capture; a comma outside parentheses would also split the macro's
// arguments, so longer bodies are named functions placed in a braced row. The two
// agent_permissions rows call daemon_call_host_management on the core instead of using a proxy, so
// their failures do not pass through wait.
const b::Entry kMethods[] = {
    // --- tools, verification, chat events, agent permissions ------------------------------------
    METHOD("list_tools", "",
           "The tools currently registered on the daemon's runtime, as a JSON array of\n"
           "full tool schemas sorted by name, each with the `source` the runtime\n"
           "assigned (\"builtin\", \"user_defined\", \"subprocess\" or \"mcp\"). Sorted, so\n"
           "two calls with no registration between them give identical text.",
           return text(px::proxy_tools_list(client(c)))),
    METHOD("tool_poll", "handle: str",
           "Drain the buffered chunks and the current status of a detached (streaming\n"
           "or long-running) tool invocation. `handle` is the `tool_handle` that the\n"
           "detached tool-call action returned. Returns the poll result (`handle`,\n"
           "`tool`, `action_id`, `status`, `chunks`, and `result` or `error` when\n"
           "present), or None for a handle the daemon does not know or has fully\n"
           "consumed.",
           return optional_text(px::proxy_tools_poll(client(c), c.text(0)))),
    METHOD("tool_cancel", "handle: str",
           "Ask for cooperative cancellation of a detached tool invocation. True when\n"
           "the handle was known (the invocation is sealed as cancelled unless already\n"
           "finished), False otherwise.",
           return flag(px::proxy_tools_cancel(client(c), c.text(0)))),
    METHOD("register_tool", "name: str", "", return nothing(px::proxy_tools_register(client(c), c.text(0)))),
    METHOD("register_tool_schema", "schema_json: json",
           "Register a tool with a full tool schema. The daemon's verification then\n"
           "checks each action's parameters against the schema's `parameters`, and the\n"
           "schema's idempotency, cache lifetime and rate-limit hints take effect. The\n"
           "caller-settable fields are `name` and, optionally, `description`,\n"
           "`parameters`, `returns`, `idempotent`, `cache_ttl_secs` and `rate_limit`\n"
           "(`max_calls`, `interval_secs`); the daemon assigns `source` as\n"
           "\"user_defined\".",
           return nothing(px::proxy_tools_register_schema(client(c), c.text(0)))),
    METHOD("unregister_tool", "name: str",
           "Remove a tool by name from the runtime's registry and schema map and return\n"
           "how many were removed; 0 is not an error, so cleanup may call it\n"
           "unconditionally.",
           return count(px::proxy_tools_unregister(client(c), c.text(0)))),
    {"verify_proposal", "proposal_json: json",
     "Verify a proposal against the daemon's current state and registered tools.\n"
     "The report has `valid`, `issues`, `simulated_state`, `execution_levels`,\n"
     "`conflicts` and `evidence` (the checks run, assumptions, untested regions,\n"
     "residual risks and a coverage confidence from 0 to 1).",
     verify_proposal},
    METHOD("server_schema", "",
           "The machine-readable wire schema of the daemon's release, its SHA-256 digest\n"
           "and the release version (read when served, not part of the digested\n"
           "document).",
           return text(px::proxy_server_schema(client(c)))),
    METHOD("register_agent_basics", "", "", return nothing(px::proxy_register_agent_basics(client(c)))),
    {"chat_event", "session_id: str, kind: str, delta: str | None = None",
     "Stream one delta of a chat turn back to the daemon; meant to be called from\n"
     "an agent.chat handler (registered with `register_chat_handler`). The daemon\n"
     "forwards each event to the host as agents.chat.event, keyed by `session_id`.\n"
     "`kind` is one of \"token\", \"tool_call\", \"done\", \"error\"; `delta` carries\n"
     "the text and is omitted for a bare signal.",
     chat_event},
    METHOD("agent_permissions_list_grants", "params_json: json",
           "List the daemon's durable permission grants; host-management only.",
           return b::str(b::self_as<RuntimeCore>(c.self()).daemon_call_host_management("agent_permissions.list_grants",
                                                                                       c.text(0)))),
    METHOD("agent_permissions_revoke_grant", "params_json: json",
           "Revoke one exactly-scoped durable permission grant; host-management only.",
           return b::str(b::self_as<RuntimeCore>(c.self()).daemon_call_host_management("agent_permissions.revoke_grant",
                                                                                       c.text(0)))),

    // --- memory -------------------------------------------------------------------------------
    // The fact id and the counts come back whole: a 64-bit id is never cut to 32 bits.
    METHOD("add_fact",
           "subject: str, body: str, kind: str, confidence: f64 | None = None, fact_id: str | None = None, "
           "tags: list[str] | None = None, source: str | None = None",
           "",
           return count(px::proxy_memory_add_fact(client(c), c.text(0), c.text(1), c.text(2), opt_f64(c, 3),
                                                  c.opt_text(4), c.opt_texts(5), c.opt_text(6)))),
    METHOD("fact_count", "", "", return count(px::proxy_memory_fact_count(client(c)))),
    METHOD("consolidate", "", "Run the memory consolidation pass.",
           return text(px::proxy_memory_consolidate(client(c)))),
    METHOD("load_memory", "path: str", "", return count(px::proxy_memory_load(client(c), c.text(0)))),
    METHOD("persist_memory", "path: str", "", return count(px::proxy_memory_persist(client(c), c.text(0)))),
    METHOD("query_facts", "query: str, k: u32 | None = None", "",
           return text(px::proxy_memory_query(client(c), c.text(0), opt_u32(c, 1)))),
    METHOD("build_context", "query: str, model_context_window: u32 | None = None",
           "Build the full four-layer context for a query.\n\n"
           "`model_context_window` is accepted but not yet passed to the daemon's\n"
           "memory.build_context.",
           return text(px::proxy_memory_build_context(client(c), c.text(0)))),
    METHOD("build_context_fast", "query: str, model_context_window: u32 | None = None",
           "Build the context in the fast mode, for latency-sensitive callers such as\n"
           "voice and real-time paths. The fast mode leaves out the embedding flush,\n"
           "the skill lookup, the PPR-based scoring and the known unknowns, and keeps\n"
           "identity, constraints, facts in creation order, the conversation and the\n"
           "environment.",
           return text(px::proxy_memory_build_context_fast(client(c), c.text(0), opt_u32(c, 1)))),
    METHOD("utility_retrieval", "",
           "Read the live engine's utility-aware retrieval blend.\n\n"
           "Returns an object with `utility_weight` and `utility_exploration`.",
           return text(px::proxy_memory_utility_get(client(c)))),
    METHOD("set_utility_retrieval", "utility_weight: f64, utility_exploration: f64 | None = None",
           "Set the utility-aware retrieval blend. A weight of 0 means pure relevance;\n"
           "the exploration value scales the uncertainty term of the upper-confidence-\n"
           "bound score and counts only when the weight is above 0. Leaving the\n"
           "exploration value out keeps the engine's current value instead of setting\n"
           "it to zero. The change applies from the next context build.\n\n"
           "Returns the applied object with `utility_weight` and `utility_exploration`.",
           return text(px::proxy_memory_utility_set(client(c), c.f64(0), opt_f64(c, 1)))),
    REQUEST("memory_admission_table", proxy_memory_admission_table,
            "Read back the installed admission rules.\n\n"
            "Request: the empty object. Reply: an object with `enabled`, `table` and\n"
            "`ungated_surfaces`, the last naming the surfaces whose rule imposes no real\n"
            "constraint."),
    REQUEST("memory_set_admission_table", proxy_memory_set_admission_table,
            "Install or clear the durable-state admission rules.\n\n"
            "Request: an object with an optional `table` (an ownership table, or null).\n"
            "A null or absent `table` turns the gate off, which is the default; an empty\n"
            "table is not the same as off: it refuses every externally authored fact.\n"
            "Reply: an object with `enabled` and `ungated_surfaces`."),
    PARAMS("memory_delete", proxy_memory_delete, ""),
    PARAMS("memory_evaluate", proxy_memory_evaluate, ""),
    PARAMS("memory_maintain", proxy_memory_maintain, ""),
    PARAMS("memory_intervene", proxy_memory_intervene, ""),
    PARAMS("memory_update_status", proxy_memory_update_status, ""),
    PARAMS("memory_save_knowledge", proxy_memory_save_knowledge, ""),
    PARAMS("memory_save_procedural", proxy_memory_save_procedural, ""),

    // --- skills -------------------------------------------------------------------------------
    // find_skill and domains_needing_evolution raise on a failed call like their siblings.
    METHOD("find_skill", "persona: str, url: str, task: str, max_results: u32 | None = None", "",
           return text(px::proxy_skill_find(client(c), c.text(0), c.text(1), c.text(2), opt_u32(c, 3)))),
    METHOD("skill_meta", "key: str",
           "Fetch a skill's full `SkillMeta` record by key (lifecycle status, incumbent,\n"
           "version, statistics); returns its JSON, or the string \"null\".",
           return text(px::proxy_skill_meta(client(c), c.text(0)))),
    {"list_skills", "domain: str | None = None", "List the skills in the memory graph.", list_skills},
    METHOD("export_skill", "key: str",
           "Export a validated skill as a portable markdown document. Only active,\n"
           "healthy skills export; returns the markdown, or None when the key is absent\n"
           "or not exportable.",
           return optional_text(px::proxy_skill_export(client(c), c.text(0)))),
    METHOD("import_skill", "markdown: str",
           "Import a skill from a portable markdown document whose digest is verified;\n"
           "returns True on success. A pending receiver approval raises an error\n"
           "carrying the review identity; the complete governed receipt is obtained by\n"
           "calling skill.import through `daemon_call`. Malformed or tampered documents\n"
           "are rejected.",
           return flag(px::proxy_skill_import(client(c), c.text(0)))),
    {"ingest_skill",
     "name: str, code: str, platform: str, persona: str, url_pattern: str, task_keywords: list[str], "
     "description: str, supersedes: str | None = None",
     "", ingest_skill},
    METHOD("repair_skill", "skill_name: str",
           "Repair a degraded skill with daemon-side inference; returns the repaired\n"
           "code, or None when repair fails or the skill is not broken.",
           return optional_text(px::proxy_skill_repair(client(c), c.text(0)))),
    METHOD("report_outcome", "skill_name: str, outcome: str", "",
           return text(px::proxy_skill_report(client(c), c.text(0), c.text(1)))),
    METHOD("evolve_skills", "events_json: json, domain: str", "Evolve the skills of a domain from failed trace events.",
           return text(px::proxy_skills_evolve(client(c), c.text(0), c.text(1)))),
    METHOD("distill_skills", "events_json: json", "Distill skills from execution trace events.",
           return text(px::proxy_skills_distill(client(c), c.text(0)))),
    METHOD("ingest_distilled_skills", "skills_json: json",
           "Ingest distilled skills into the memory graph as active skills.",
           return count(px::proxy_skills_ingest_distilled(client(c), c.text(0)))),
    METHOD("ingest_provisional_skills", "skills_json: json, tenant: str | None = None",
           "Ingest distilled or evolved skills as provisional candidates on trial,\n"
           "which the promotion gate later validates; returns the count ingested.",
           return count(px::proxy_skills_ingest_provisional(client(c), c.text(0), c.opt_text(1)))),
    METHOD("domains_needing_evolution", "threshold: f64 | None = None", "Return the domains that need skill evolution.",
           return texts(px::proxy_skills_domains_needing_evolution(client(c), opt_f64(c, 0)))),
    METHOD("gate_skill_candidates", "",
           "Run the skill promotion gate; returns a JSON object with `promoted` and\n"
           "`rejected`, the lists of resolved candidate keys.",
           return text(px::proxy_skills_gate(client(c)))),
    REQUEST("adopt_skill_pack", proxy_skill_adopt_pack,
            "Adopt a skill pack through the daemon's deployment gate.\n\n"
            "`request_json` carries `pack` and an optional `requested_tier` (default\n"
            "`read_only`). The JSON receipt reports `loaded`, `pending`, `refused`,\n"
            "`requested_tier`, `provenance` and `trusted_signers`; a pending review\n"
            "bound to its receiver also carries `recipient`, `candidate_digest`, the\n"
            "requested tier and the exact `fingerprint`, which the host resolves through\n"
            "the receiver's approval authority before adopting again. Skills already\n"
            "admitted and unchanged keep their outcomes and health when a pack is\n"
            "adopted again in part."),
    REQUEST("ingest_skill_governed", proxy_skill_ingest_governed,
            "Ingest a skill through the deployment gate.\n\n"
            "`request_json` carries the skill fields (`name`, `code`, `platform`, and\n"
            "optionally `persona`, `url_pattern`, `description`, `supersedes`,\n"
            "`task_keywords`) with `requested_tier` and an optional `provenance`. The\n"
            "daemon ingests only when deployment is permitted and stamps the granted\n"
            "ceiling onto the skill. Returns an object with `ingested`, `decision`,\n"
            "`enforcement` and, when present, `node` and `pending_approval`; a pending\n"
            "denial is resolved through permission.approve or permission.reject with\n"
            "the returned `fingerprint`."),
    REQUEST("gate_skill_deployment_live", proxy_skill_gate_deployment,
            "Gate a skill's deployment capability against its provenance, with the\n"
            "named skill's live success and failure record in place of the provenance's\n"
            "lifecycle counts.\n\n"
            "`request_json` is an object with `skill_name`, `provenance` and\n"
            "`requested_tier` (`read_only`, `sandbox_edit` or `full_access`); returns the\n"
            "`SkillDeploymentDecision` JSON."),
    REQUEST("enforce_skill_deployment_live", proxy_skill_enforce_deployment,
            "Enforce a skill's deployment at load time against the daemon's durable\n"
            "approval ledger: the daemon gates the skill with its live record, then\n"
            "resolves the verdict against standing operator decisions (an allow or a\n"
            "downgrade deploys without asking; a denial is overridden, blocked or left\n"
            "pending).\n\n"
            "`request_json` as for `gate_skill_deployment_live`; returns an object with\n"
            "`decision`, `enforcement` and, when present, `pending_approval`, resolved\n"
            "through permission.approve or permission.reject with the returned\n"
            "`fingerprint`."),

    // --- state, events, permission tier, replanning -------------------------------------------
    // The state reads raise RuntimeError when the call fails, like every other
    // method: an unreachable daemon is not reported as a missing key, an empty
    // keyspace or a "no". A missing key is still the daemon's answer ("null", False).
    METHOD("state_get", "key: str, tenant: str | None = None",
           "Read one key of the daemon's state.\n\n"
           "`tenant`, when given, scopes the read to that tenant's keyspace.",
           return text(px::proxy_state_get(client(c), c.text(0), c.opt_text(1)))),
    METHOD("state_set", "key: str, value_json: json, tenant: str | None = None",
           "Write one key; `value_json` is the new value as JSON text.\n\n`tenant` scopes the write.",
           return nothing(px::proxy_state_set(client(c), c.text(0), c.text(1), c.opt_text(2)))),
    METHOD("state_keys", "tenant: str | None = None", "List the state's keys.\n\n`tenant` scopes the list.",
           return texts(px::proxy_state_keys(client(c), c.opt_text(0)))),
    METHOD("state_exists", "key: str, tenant: str | None = None",
           "Tell whether a key exists.\n\n`tenant` scopes the check.",
           return flag(px::proxy_state_exists(client(c), c.text(0), c.opt_text(1)))),
    METHOD("state_snapshot", "tenant: str | None = None",
           "Return a snapshot of the state.\n\n`tenant` scopes the snapshot.",
           return text(px::proxy_state_snapshot(client(c), c.opt_text(0)))),
    METHOD("event_count", "", "Count the events in the runtime's execution log.",
           return count(px::proxy_events_count(client(c)))),
    METHOD("event_query", "query_json: json",
           "Structured audit query over the event log.\n\n"
           "`query_json` is an `EventQuery` object; the reply is an object with `count`\n"
           "and `events`. The data of an `ActionFailed` event holds `params_digest`,\n"
           "`expected_effects` and `error_class` (one of \"timeout\",\n"
           "\"rejected_by_policy\", \"tool_error\", \"validation\", \"unknown\") and never the\n"
           "raw parameters; the data of an `ActionSucceeded` event holds the first two.",
           return text(px::proxy_events_query(client(c), c.text(0)))),
    METHOD("event_retention", "policy_json: json | None = None",
           "Read or install the event log's retention policy.\n\n"
           "A given `policy_json` (an object with `max_events` and `max_age_secs`)\n"
           "installs the policy; None reads the current one.",
           return text(px::proxy_events_retention(client(c), c.opt_text(0)))),
    METHOD("event_cost_by_agent", "",
           "Per-agent token and cost report, folded from the session's metered\n"
           "inference events. The reply is a JSON array.",
           return text(px::proxy_events_cost_by_agent(client(c)))),
    METHOD("verify_event_log_chain", "",
           "Verify the tamper-evidence chain of the session's event log.\n\n"
           "The reply is {\"verified\": n} or {\"tampered_at\": i}. Cutting events off the\n"
           "head or the tail of the log is not detectable: the chain has no anchored\n"
           "head hash.",
           return text(px::proxy_events_chain_verify(client(c)))),
    METHOD("enable_event_log_hash_chaining", "",
           "Turn on tamper-evident hash chaining for the session's event log.\nIdempotent.",
           return nothing(px::proxy_events_chain_enable(client(c)))),
    METHOD("permission_get_tier", "",
           "Read the standing permission tier granted to this connection's daemon\n"
           "session, against which every proposal submitted on this connection is\n"
           "judged: one of \"read_only\", \"sandbox_edit\", \"full_access\".",
           return text(px::proxy_permission_get_tier(client(c)))),
    METHOD("permission_set_tier", "tier: str",
           "Set this connection's standing tier and return the tier as the daemon now\n"
           "holds it. `tier` is one of \"read_only\", \"sandbox_edit\", \"full_access\".\n\n"
           "Dropping to \"read_only\" makes the daemon's runtime escalate every write\n"
           "this client proposes to a human instead of running it; raising the tier is\n"
           "decided by the daemon's host whenever the daemon runs under a host token,\n"
           "so that an agent connection cannot raise its own tier.",
           return text(px::proxy_permission_set_tier(client(c), c.text(0)))),
    METHOD("set_replan_config", "max_replans: u32, delay_ms: u32 | None = None, replan_on_rejected: bool | None = None",
           "Set the replanning configuration of this runtime.\n\n"
           "`max_replans`: 0 disables replanning (the default); `delay_ms`: the delay\n"
           "between attempts; `replan_on_rejected`: when true, rejections by the\n"
           "validator, a policy or a capability (not only failures at run time) also\n"
           "trigger rollback and replanning; default false.",
           return nothing(px::proxy_replan_set_config(client(c), c.u32(0), opt_u32(c, 1).value_or(0), true,
                                                      opt_flag(c, 2).value_or(false)))),

    // --- host registry, agent messaging, supervision ----------------------------------------
    METHOD("host_agents", "", "host.agents - the current snapshot of the host's agent registry.",
           return text(px::proxy_host_agents(client(c)))),
    METHOD("host_devices", "", "host.devices - the current snapshot of the host's device registry.",
           return text(px::proxy_host_devices(client(c)))),
    METHOD("host_approvals", "", "host.approvals - the host approvals that are still pending.",
           return text(px::proxy_host_approvals(client(c)))),
    METHOD("host_events", "limit: u64 | None = None", "host.events - the recent host events, the newest last.",
           return text(px::proxy_host_events(client(c), c.opt_u64(0)))),
    REQUEST("host_notify", proxy_host_notify, "host.notify - emit a host notification meant for the user."),
    REQUEST("host_set_status", proxy_host_set_status,
            "host.set_status - publish the status of an agent that this connection owns."),
    REQUEST("host_register_agent", proxy_host_register_agent,
            "host.register_agent - register an agent on this connection."),
    REQUEST("host_unregister_agent", proxy_host_unregister_agent,
            "host.unregister_agent - unregister an agent that this connection owns."),
    REQUEST("host_register_device", proxy_host_register_device,
            "host.register_device - register a device on this connection."),
    REQUEST("host_update_device", proxy_host_update_device,
            "host.update_device - update a device that this connection owns."),
    REQUEST("host_request_approval", proxy_host_request_approval,
            "host.request_approval - ask for approval of a gated action."),
    REQUEST("host_resolve_approval", proxy_host_resolve_approval,
            "host.resolve_approval - resolve one pending host approval."),
    REQUEST("agents_peers", proxy_agents_peers,
            "agents.peers - list the peers that this connection can see.\n\n"
            "Reply: JSON rows, each telling the capability of the peer's kind to receive\n"
            "(`can_receive`) apart from the present outcome of the delivery check\n"
            "(`reachable`); a send stays the final word, because later checks depend on\n"
            "the sender and the message. A blank request is sent as the empty object."),
    REQUEST("agents_message", proxy_agents_message,
            "agents.message - send a text to one peer.\n\n"
            "Request: an object with `to`, `body` and an optional `summary`. The daemon\n"
            "takes the sender from the agent identity bound to the connection; a `from`\n"
            "member has no effect."),
    REQUEST("agents_message_pending", proxy_agents_message_pending,
            "agents.message.pending - list the peer messages that wait for an operator's\n"
            "decision.\n\n"
            "The daemon serves this queue to the host alone (the call carries the\n"
            "host-management token): an agent may neither read the queue that holds its\n"
            "messages back nor approve from it. A blank request is sent as the empty\n"
            "object."),
    REQUEST("agents_message_approve", proxy_agents_message_approve,
            "agents.message.approve - release or drop one held message (with the\n"
            "host-management token)."),
    REQUEST("supervision_subscribe", proxy_supervision_subscribe,
            "supervision.subscribe - register this connection as a supervisor of the\n"
            "admission gate.\n\n"
            "Request: an object with an optional `filter`, which holds optional `tools`,\n"
            "`sessions` and `min_reversibility`. The daemon then delivers intents as\n"
            "supervision.intent notifications on the same connection; a caller that\n"
            "cannot read notifications polls `supervision_pending` instead, or every\n"
            "supervised proposal waits until it fails closed."),
    REQUEST("supervision_pending", proxy_supervision_pending,
            "supervision.pending - list every intent that is waiting for a verdict.\n\n"
            "Request: the empty object."),
    REQUEST("supervision_decide", proxy_supervision_decide,
            "supervision.decide - answer one intent.\n\n"
            "Request: an object with `intent_id` and `decision`; `decision` holds `kind`\n"
            "and an optional `reason`."),
    REQUEST("supervision_unsubscribe", proxy_supervision_unsubscribe,
            "supervision.unsubscribe - stop supervising.\n\n"
            "Request: the empty object. Intents that are already waiting run out their\n"
            "timeout and fail closed; they are not released."),

    // --- self-healing, metrics, evolution, foreman, fleet -------------------------------------
    METHOD("heal_run", "",
           "Run one sweep of the self-healing repair loop now: at most one item for each\n"
           "configured target. It stands down when a sweep is already running; it may\n"
           "run a real coding agent and open a pull request, and never merges. Returns\n"
           "the sweep's result.",
           return text(px::proxy_heal_run(client(c)))),
    METHOD("heal_status", "",
           "Status of the self-healing repair loop (as opposed to `selfheal_status`, the\n"
           "watch-only detector): whether the loop is enabled and why not, its cadence,\n"
           "the configured targets, the rejected targets with reasons, the review panel\n"
           "and the engine.",
           return text(px::proxy_heal_status(client(c)))),
    METHOD("selfheal_status", "",
           "Status of the watch-only self-heal detector: cadence, `auto_fix_enabled`,\n"
           "`max_concurrent`, `max_per_day`, `max_rounds_per_key`, an optional\n"
           "`auto_fix_refusal_reason`, the last tick, the source route with its path or\n"
           "refusal, the detector identifiers, the active counts and the filing mode.",
           return text(px::proxy_selfheal_status(client(c)))),
    METHOD("selfheal_run", "",
           "Run one detection tick now, never overlapping another, together with the\n"
           "automatic-fix hook, which is on by default.",
           return text(px::proxy_selfheal_run(client(c)))),
    METHOD("selfheal_detections", "query_json: json | None = None",
           "List the active self-heal detections, each with its route and an optional\n"
           "local issue path.\n\n"
           "`query_json`: optional filters and bounded offset/limit pagination.\n"
           "Recurring tool failures add `eligible`, a `reconstructed_call` (the tool and\n"
           "its exact params, with no secrets) and an optional private\n"
           "`reconstructed_call_path`; durable coder state adds `auto_fix_attempts`,\n"
           "`auto_fix_exhausted`, `auto_fix_in_progress` and `last_auto_fix_attempt`\n"
           "(with `exit_code` and `failure_class`); remote deduplication adds\n"
           "`auto_fix_awaiting_review`, `auto_fix_parked`, `remote_pr_number` and\n"
           "`remote_pr_url`.",
           return text(px::proxy_selfheal_detections(client(c), c.opt_text(0)))),
    METHOD("selfheal_fix", "dedup_key: str",
           "Start one bounded coding attempt, owned by a template, for an eligible\n"
           "recurring tool failure named by its deduplication key. Returns the durable\n"
           "attempt result; the call waits for it however long it takes.",
           return text(px::proxy_selfheal_fix(client(c), c.text(0)))),
    METHOD("selfheal_dismiss", "dedup_key: str",
           "Append an operator's dismissal marker for one stable detection\n"
           "deduplication key, without deleting history.",
           return text(px::proxy_selfheal_dismiss(client(c), c.text(0)))),
    METHOD("metrics_summary", "", "The daemon's live operational rollup.",
           return text(px::proxy_metrics_summary(client(c)))),
    METHOD("metrics_alerts", "thresholds_json: json | None = None",
           "Evaluate the live metrics against thresholds.\n\n"
           "`thresholds_json`: an `AlertThresholds` object, or None for the daemon's\n"
           "defaults. Returns `{summary, alerts}`.",
           return text(px::proxy_metrics_alerts(client(c), c.opt_text(0)))),
    METHOD("plan_evolution_live", "request_json: json",
           "Plan an evolution cycle over the daemon's live engine signals; the live\n"
           "counterpart of the module's stateless `plan_evolution` function.\n\n"
           "Request: `{ policy?: { pressure_threshold?, budget? } }`. Returns the\n"
           "`EvolutionPlan`, with `decisions`, `spent` and `evolve_now`.",
           return text(px::proxy_evolution_plan(client(c), c.text(0)))),
    METHOD("run_evolution_cycle_live", "request_json: json",
           "Run one evolution cycle over the daemon's live signals for the five\n"
           "components (memory, skills, context, harness, tools) and carry out each\n"
           "component that the plan says to evolve now. A change to the harness or the\n"
           "context is gated on an operator's approval or on a measurement that the\n"
           "request asks for; the tools component is reported as out of scope.\n\n"
           "Request: an object with the optional members `policy`, `dry_run`,\n"
           "`harness_baseline_metrics`, `harness_candidate_metrics`, `harness_measure`\n"
           "and `context_measure`; the two measures each take an object with `model` and\n"
           "the optional `split`, `held_in_fraction`, `split_seed`, `max_turns` and\n"
           "`tasks_dir` (`harness_measure` excludes the two supplied-metrics members).\n"
           "Returns the cycle record `{ plan, steps, evolved, out_of_scope,\n"
           "pending_approvals?, measurement? }`, each step `{ component, ran, applied,\n"
           "out_of_scope, outcome }`. The call waits for the cycle however long it takes.",
           return text(px::proxy_evolution_run(client(c), c.text(0)))),
    METHOD("foreman_plan", "goal: str, repo: str | None = None, max_attempts: u32 | None = None",
           "Decompose a coding goal into a scheduled subtask plan annotated with\n"
           "footprints; `repo` defaults to the daemon's working directory. Returns a\n"
           "`ForemanPlanReport`.",
           return text(px::proxy_foreman_plan(client(c), c.text(0), c.opt_text(1), opt_u32(c, 2)))),
    {"foreman_run",
     "goal: str, repo: str | None = None, adapter: str | None = None, verify_command: list[str] | None = None, "
     "union_verify_command: list[str] | None = None, max_attempts: u32 | None = None, "
     "distributed: bool | None = None, workers: list[str] | None = None",
     "Plan a coding goal, then farm the subtasks out to an external coding\n"
     "command-line tool (`adapter`, default \"claude-code\") in isolated worktrees,\n"
     "gating each worktree and the integrated union. `distributed` spreads the\n"
     "subtasks over every instance that has the repository and is enrolled as a\n"
     "fleet worker, and `workers` narrows placement to named instances; this\n"
     "instance is always in the pool and the merge gate always runs here.\n\n"
     "This spends real agent quota, on other machines too when distributed.\n"
     "Returns `{ plan, ran, run?, placements? }`; the call waits for the run\n"
     "however long it takes.",
     foreman_run},
    METHOD("fleet_inventory", "", "This instance's agents, capabilities and models: one `InstanceInventory`.",
           return text(px::proxy_fleet_inventory(client(c)))),
    METHOD("fleet_composite", "include_remote: bool | None = None, timeout_ms: u64 | None = None",
           "Every agent, capability and model across this daemon and every reachable\n"
           "instance, folded so that one row names every instance that offers it.\n"
           "`timeout_ms` bounds each peer by itself, so that a sleeping machine shows as\n"
           "an unreachable row with its reason rather than a missing one. Returns a\n"
           "`FleetComposite`.",
           return text(px::proxy_fleet_composite(client(c), opt_flag(c, 0), c.opt_u64(1)))),
    METHOD("fleet_worker_get", "",
           "Whether this instance takes farmed-out coding work, and within which limits:\n"
           "`{ config, profile }`.",
           return text(px::proxy_fleet_worker_get(client(c)))),
    {"fleet_worker_set",
     "accepts_work: bool | None = None, repos: list[str] | None = None, max_parallel: u32 | None = None, "
     "local_parallel: u32 | None = None, dispatches_per_hour: u32 | None = None, "
     "max_subtask_secs: u64 | None = None, allowed_tools: list[str] | None = None, "
     "fetch_missing_base: bool | None = None, fetch_remote: str | None = None",
     "Enrol this instance as a fleet worker, or withdraw it; only the settings\n"
     "supplied change. It is for the operator alone (the call carries the\n"
     "host-management token) and is a real grant: enrolling lets a trusted peer run\n"
     "a coding tool against the checkouts named in `repos`.\n\n"
     "The limits belong to this machine, not to the caller: `dispatches_per_hour`\n"
     "budgets one peer's spend (concurrency is no bound on spend),\n"
     "`max_subtask_secs` caps the timeout that a sender asks for, and\n"
     "`allowed_tools` is intersected with what a dispatch requests;\n"
     "`fetch_missing_base` makes the machine fetch a base commit that it lacks from\n"
     "`fetch_remote` (its own remote, default \"origin\") instead of declining.",
     fleet_worker_set},

    // --- run records, cascade, builder --------------------------------------------------------
    PARAMS("runs_start", proxy_runs_start,
           "Open an agent run: the daemon gives the run a durable `run_id`, settles the\n"
           "owning `agent_id`, makes the run the session's current run before it replies,\n"
           "and records the start. Await it before submitting any proposal, so that the\n"
           "recording of each turn sees this run id.\n\n"
           "Request `RunStartRequest`: `intent`, and the optional `agent_id`,\n"
           "`agent_name`, `outcome_description`, `idempotency_key`. Without `agent_id`\n"
           "the daemon takes the session's agent binding, else GAX_AGENT_ID, else an id\n"
           "derived from `agent_name`. An `idempotency_key` becomes the `run_id`, and a\n"
           "start whose run already exists returns that run. Reply `{ run_id, agent_id }`."),
    PARAMS("runs_record_model_turn", proxy_runs_record_model_turn,
           "Record one completed model inference in the trace of the active run.\n\n"
           "Request `RunRecordModelTurnRequest`: run and turn ids, assistant text, the\n"
           "tool calls requested, model id, token usage and duration. Reply: the\n"
           "acknowledgement of the append."),
    PARAMS("runs_complete", proxy_runs_complete,
           "Close an agent run: the daemon records the run's terminal `AgentOutcome` and\n"
           "acknowledges. Await the acknowledgement before letting the connection\n"
           "close, so that a healthy run is never left to be marked `Incomplete`.\n\n"
           "Request `RunCompleteRequest`: `run_id`, `outcome`. Reply `{ run_id, ok }`."),
    REQUEST("cascade_run", proxy_cascade_run,
            "Run the cost-aware knowledge cascade on the daemon: its tiers are tried\n"
            "cheapest first, escalating on the confidence that the caller observed,\n"
            "within a budget and towards a target; the `self_reflect` tier reflects, the\n"
            "`human_expert` tier asks a person through the `ApprovalLedger`.\n\n"
            "Request `current_confidence`, `policy`, `observed`, and an optional\n"
            "`claim`. Reply `run`, and an optional `pending_approval`."),
    REQUEST("build_workflow", proxy_builder_build,
            "Build a runnable workflow from a natural-language goal with the daemon's\n"
            "builder; the daemon's catalogue of registered tools and models is\n"
            "authoritative, so the builder cross-checks the tools that the workflow\n"
            "names.\n\n"
            "Request `goal`, and the optional `existing` and `max_attempts`. Reply\n"
            "`valid`, `workflow`, `issues`, `warnings`, `attempts`."),

    // --- policies -------------------------------------------------------------------------------
    {"register_policy",
     "name: str, rule: str, target: str | None = None, key: str | None = None, pattern: str | None = None, "
     "value_json: str | None = None, session_id: str | None = None",
     "Register a policy that the daemon enforces on every action. Rule kinds:\n"
     "\"deny_tool\", \"deny_tool_param\" and \"require_state\". Without a session the\n"
     "policy is global (sessions are not exposed here). A `value_json` that is\n"
     "not valid JSON raises ValueError and registers nothing.",
     register_policy},
    METHOD("list_policies", "",
           "The global policies currently in force, as a JSON array of objects with\n"
           "`name` and `description`, so that a caller who registers a policy can also\n"
           "ask what is enforced.",
           return text(px::proxy_policy_list(client(c)))),
    METHOD("unregister_policy", "name: str",
           "Remove a global policy by name and return how many were removed. 0 means\n"
           "that nothing matched, which is not an error, so clean-up code can call it\n"
           "unconditionally. Policies scoped to a session are dropped by closing that\n"
           "session.",
           return count(px::proxy_policy_unregister(client(c), c.text(0)))),

    // --- sync and leases ----------------------------------------------------------------------
    REQUEST("sync_append", proxy_sync_append,
            "sync.append - record one operation on any sync surface.\n\n"
            "Request: an object with `surface`, `payload` and an optional `scope`."),
    REQUEST("sync_pump", proxy_sync_pump,
            "sync.pump - run one reconciliation pass against the relay: push, pull and\nacknowledge."),
    REQUEST("sync_rebase", proxy_sync_rebase,
            "sync.rebase - bring a device onto the latest checkpoint: a first start from\n"
            "nothing, or a device that fell behind coming back."),
    REQUEST("sync_resume", proxy_sync_resume,
            "sync.resume - the conversation for replay.\n\n"
            "Reply: the repaired array of `Message` records, valid for a model provider."),
    REQUEST("sync_status", proxy_sync_status,
            "sync.status - where the sync stands.\n\n"
            "Reply: the roster, the journal frontier, the stable frontier and the state\nhash."),
    REQUEST("sync_checkpoint", proxy_sync_checkpoint,
            "sync.checkpoint - publish a checkpoint made on this device at the stable\nfrontier."),
    REQUEST("sync_transcript", proxy_sync_transcript,
            "sync.transcript - the conversation transcript.\n\n"
            "Reply: the ordered array of turns, threaded by role."),
    REQUEST("sync_fence_check", proxy_sync_fence_check,
            "sync.fence_check - check the dispatch fence where an effect is about to\n"
            "happen. The fence combines the committed-run record (filled by\n"
            "`sync_record_intent`) with a linearizable read of whether the lease is\n"
            "still at the caller's epoch."),
    REQUEST("sync_record_turn", proxy_sync_record_turn,
            "sync.record_turn - route one conversation turn through the operation log,\n"
            "so that `sync_resume` replays a real transcript that a provider accepts."),
    REQUEST("sync_record_intent", proxy_sync_record_intent,
            "sync.record_intent - write to the intent ledger of leased execution,\n"
            "guarded so that an intent already in a terminal state is not written over;\n"
            "it fills the committed-run record that the fence check reads."),
    REQUEST("sync_assistant_action_get", proxy_sync_assistant_action_get, ""),
    REQUEST("sync_assistant_action_put", proxy_sync_assistant_action_put, ""),
    REQUEST("sync_assistant_checkpoint_get", proxy_sync_assistant_checkpoint_get, ""),
    REQUEST("sync_assistant_checkpoint_put", proxy_sync_assistant_checkpoint_put, ""),
    REQUEST("lease_acquire", proxy_lease_acquire,
            "lease.acquire - acquire the per-agent execution lease by compare-and-swap;\n"
            "every grant raises the lease's epoch."),
    REQUEST("lease_renew", proxy_lease_renew,
            "lease.renew - heartbeat: renew the lease only while the caller still holds\n"
            "it; the epoch stays the same."),
    REQUEST("lease_release", proxy_lease_release,
            "lease.release - hand the lease back cleanly, so that the next acquire need\n"
            "not wait out the lease's time-to-live."),
    REQUEST("lease_status", proxy_lease_status,
            "lease.status - linearizable read of the current lease.\n\n"
            "Reply: the lease, or null when there is none."),
};

// The table's shorthands end with it: this file is compiled in a batch with others.
#undef PARAMS
#undef REQUEST
#undef METHOD

}  // namespace

// Connects the table above to the class: method_defs turns the rows of kMethods into Python method
// definitions, and joined_methods puts them after those of base. The array is passed as a template
// argument, which works because it has static storage and is declared earlier in this file.
PyMethodDef* with_agent_state_methods(PyMethodDef* base) {
  // A function-local static is initialised once, on the first call, and C++ makes concurrent first
  // calls wait for that one initialisation. The first base therefore decides the contents: a later
  // call with another base gets the table built from the first. Python keeps pointers to the
  // method definitions it is given instead of copying them, which is why the table must not be
  // freed while the class exists.
  static PyMethodDef* table = b::joined_methods(base, b::method_defs<kMethods>("GaxRuntime"));
  // The same pointer comes back on each call, so the caller must treat it as shared and neither
  // free it nor append to it.
  return table;
}

}  // namespace gax_runtime
