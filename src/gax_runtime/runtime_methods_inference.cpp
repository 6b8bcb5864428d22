// The inference methods of GaxRuntime and of ScopedInferenceRuntime: plain,
// context-aware and tracked generation, classification, routing, reranking,
// embeddings and the outcome scoreboard. Each row converts its arguments,
// builds the daemon method's params (absent values as explicit nulls where
// the daemon expects every key), waits for one proxy with the GIL released
// and returns text. The scoped runtime reuses the same bodies over its own
// pinned client.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gax_daemon_client/proxy/inference.hpp"
#include "gax_daemon_client/proxy/runs.hpp"
#include "gax_json/value.hpp"
#include "gax_runtime/agent_runner.hpp"
#include "gax_runtime/runtime_core.hpp"
#include "gax_runtime/runtime_methods.hpp"

namespace gax_runtime {
namespace {

namespace b = binding;
namespace px = gax_daemon_client::proxy;
using px::Outcome;
using Json = boost::json::value;

constexpr std::uint64_t kDefaultMaxTokens = 4096;

px::Client client(b::Call& c) { return b::self_as<RuntimeCore>(c.self()).client(); }

std::string wait_text(gax_async::Task<Outcome<std::string>> proxy) {
  auto o = b::block(std::move(proxy));
  if (!o) throw b::runtime_error(o.error());
  return std::move(*o);
}

Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The routing hint: absent, empty or blank is no hint (null); anything else
// must be one JSON value of any type, forwarded as it is.
Json hint(b::Call& c, std::size_t i) {
  auto v = parse_intent_hint_py(c.opt_text(i));
  return v ? std::move(*v) : Json(nullptr);
}

// A JSON argument that is forwarded whatever its shape; blank is malformed.
Json json_arg(b::Call& c, std::size_t i, const char* label) {
  if (!c.present(i)) return nullptr;
  auto v = gax_json::parse(c.text(i));
  if (!v) throw b::value_error(std::string("invalid ") + label + " JSON: " + v.error().message());
  return std::move(*v);
}

boost::json::object max_tokens(b::Call& c, std::size_t i) {
  return boost::json::object{{"max_tokens", c.opt_u64(i).value_or(kDefaultMaxTokens)}};
}

// The reply's "text" member when it is a string, else "".
PyObject* reply_text(const std::string& reply, const std::string& fault_prefix) {
  auto v = gax_json::parse(reply);
  if (!v) throw b::runtime_error(fault_prefix + v.error().message());
  if (const auto* o = v->if_object())
    if (const auto* t = o->if_contains("text"); t && t->is_string())
      return b::str(std::string_view(t->get_string()));
  return b::str("");
}

std::string send_infer(b::Call& c, const boost::json::object& params) {
  return wait_text(px::proxy_infer(client(c), gax_json::write(params)));
}

// prompt, model, max_tokens, intent_json
boost::json::object infer_params(b::Call& c, bool with_context) {
  Json intent = hint(c, 3);
  boost::json::object p{{"prompt", c.text(0)},
                        {"model", text_or_null(c.opt_text(1))},
                        {"params", max_tokens(c, 2)},
                        {"intent", std::move(intent)}};
  if (with_context) p["context_query"] = c.text(0);
  return p;
}

PyObject* infer(b::Call& c) { return reply_text(send_infer(c, infer_params(c, false)), "parse infer result: "); }
PyObject* infer_with_context(b::Call& c) { return reply_text(send_infer(c, infer_params(c, true)), ""); }
PyObject* infer_with_context_tracked(b::Call& c) { return b::str(send_infer(c, infer_params(c, true))); }

// prompt, model, max_tokens, context, tools_json, messages_json, tool_choice,
// parallel_tool_calls, intent_json, images_json. The JSON arguments are read
// in the order tools, messages, images, then the hint: the first fault wins.
PyObject* infer_tracked(b::Call& c) {
  Json tools = json_arg(c, 4, "tools");
  Json messages = json_arg(c, 5, "messages");
  Json images = json_arg(c, 9, "images");
  Json intent = hint(c, 8);
  boost::json::object params = max_tokens(c, 2);
  params["tool_choice"] = text_or_null(c.opt_text(6));
  params["parallel_tool_calls"] = c.present(7) ? Json(c.flag(7)) : Json(nullptr);
  boost::json::object p{{"prompt", c.text(0)},
                        {"model", text_or_null(c.opt_text(1))},
                        {"params", std::move(params)},
                        {"context", text_or_null(c.opt_text(3))},
                        {"tools", std::move(tools)},
                        {"messages", std::move(messages)},
                        {"images", std::move(images)},
                        {"intent", std::move(intent)}};
  return b::str(send_infer(c, p));
}

// The caller's request goes to the proxy unread; the proxy refuses text that
// is not JSON before anything is sent.
PyObject* infer_tracked_with_request(b::Call& c) { return b::str(wait_text(px::proxy_infer(client(c), c.text(0)))); }

std::string strings_json(const std::vector<std::string>& v) { return gax_json::write(px::string_array(v)); }

PyObject* classify(b::Call& c) {
  return b::str(wait_text(px::proxy_classify(client(c), c.text(0), strings_json(c.texts(1)), c.opt_text(2))));
}

// Without a hint the params carry the prompt alone.
PyObject* route_model(b::Call& c) {
  auto intent = parse_intent_hint_py(c.opt_text(1));
  return b::str(wait_text(px::proxy_models_route(client(c), c.text(0), std::move(intent))));
}

PyObject* rerank(b::Call& c) {
  boost::json::object p{{"query", c.text(0)},
                        {"documents", px::string_array(c.texts(1))},
                        {"model", text_or_null(c.opt_text(2))},
                        {"top_n", c.present(3) ? Json(c.u64(3)) : Json(nullptr)},
                        {"instruction", text_or_null(c.opt_text(4))}};
  return b::str(wait_text(px::proxy_rerank(client(c), gax_json::write(p))));
}

PyObject* embed(b::Call& c) {
  return b::str(wait_text(px::proxy_embed(client(c), strings_json(c.texts(0)), c.opt_text(1))));
}

PyObject* outcome_scoreboard(b::Call& c) { return b::str(wait_text(px::proxy_outcomes_scoreboard(client(c)))); }

// Streaming needs the daemon connection's notifications, which these
// bindings do not surface; the arguments are still checked like any call's.
PyObject* infer_stream(b::Call&) {
  throw b::runtime_error(
      "infer_stream is not exposed in the FFI bindings \u2014 connect to the daemon's WebSocket (ws://127.0.0.1:9100 "
      "by default) and use the infer_stream JSON-RPC method to receive streaming tokens.");
}

#define P_INFER "prompt: str, model: str | None = None, max_tokens: u64 | None = None, intent_json: json | None = None"
#define P_TRACKED                                                                                            \
  "prompt: str, model: str | None = None, max_tokens: u64 | None = None, context: str | None = None, "       \
  "tools_json: json | None = None, messages_json: json | None = None, tool_choice: str | None = None, "      \
  "parallel_tool_calls: bool | None = None, intent_json: json | None = None, images_json: json | None = None"
#define P_CLASSIFY "text: str, labels: list[str], model: str | None = None"
#define P_ROUTE "prompt: str, intent_json: json | None = None"

const b::Entry kInferenceMethods[] = {
    {"infer", P_INFER,
     "Generate text using a local Qwen3 model. Returns plain text.\n\n"
     "`intent_json` is an optional serialized `IntentHint`\n"
     "(`{ task?, prefer_local?, require? }`). When provided, the adaptive\n"
     "router uses it to filter candidates and bias the score profile.",
     infer},
    {"infer_with_context", P_INFER,
     "Generate text grounded with memory context from the daemon's\n"
     "per-session roderor. Returns plain text.",
     infer_with_context},
    {"infer_with_context_tracked", P_INFER,
     "Generate text grounded with memory context, with full tracking.\n"
     "Returns the daemon's full InferenceResult JSON.",
     infer_with_context_tracked},
    {"infer_tracked", P_TRACKED,
     "Generate with full tracking: returns JSON with text, tool_calls, usage, and metadata.\n\n"
     "`images_json` is an optional JSON list of image content blocks, each\n"
     "`{\"type\": \"image_base64\", \"data\": <base64>, \"media_type\": \"image/png\"}`\n"
     "or `{\"type\": \"image_url\", \"url\": <url>, \"detail\": \"auto\"}`.\n"
     "Vision-capable hosted models receive them as native image inputs; for\n"
     "providers without vision support the daemon returns a structured error.",
     infer_tracked},
    {"infer_tracked_with_request", "request_json: json",
     "Generate with full tracking from a request-shaped `GenerateRequest`.\n\n"
     "Callers pass every request field in one JSON object, including\n"
     "`params.strict_model`.",
     infer_tracked_with_request},
    {"classify", P_CLASSIFY, "Classify text against candidate labels.", classify},
    {"route_model", P_ROUTE,
     "Route a prompt and return the routing decision as JSON.\n\n"
     "`intent_json` is an optional JSON-serialized `IntentHint`, notably with\n"
     "`exclude_models` for adversarial-reviewer separation. Each excluded entry\n"
     "may be a catalog model id or a model name: the two differ for most\n"
     "models, and the name is what a result reports as the model it used, so\n"
     "either identifier works. With `strict_exclusions` set to true, generation\n"
     "fails rather than use an excluded last resort.",
     route_model},
    {"rerank",
     "query: str, documents: list[str], model: str | None = None, top_n: u64 | None = None, "
     "instruction: str | None = None",
     "Rerank candidate documents against a query.", rerank},
    {"embed", "texts: list[str], model: str | None = None", "Generate embeddings for texts.", embed},
    {"outcome_scoreboard", "",
     "Get the persistent outcome scoreboard as JSON \u2014 per-model\n"
     "cost-per-success / tokens-per-success / success-rate folded from the\n"
     "durable outcome ledger, plus the deployment-wide\n"
     "`overall_usd_per_success` headline. The scoreboard spans sessions and\n"
     "counts outcomes, unlike `model_stats`, which gives the live in-memory\n"
     "profiles.",
     outcome_scoreboard},
    {"infer_stream",
     "_prompt: str, _on_event: object, _model: str | None = None, _max_tokens: u64 | None = None, "
     "_context: str | None = None, _tools_json: json | None = None, _tool_choice: str | None = None, "
     "_parallel_tool_calls: bool | None = None, _intent_json: json | None = None",
     "Unsupported ABI-compatibility stub. Always raises and never calls the\n"
     "callback. Operational streaming is available only over the daemon\n"
     "WebSocket using `infer_stream` plus `inference.stream.event`.",
     infer_stream},
};

// The scoped runtime's inference methods: the same bodies, text signature alone.
const b::Entry kScopedInferenceMethods[] = {
    {"infer", P_INFER, "", infer},
    {"classify", P_CLASSIFY, "", classify},
    {"route_model", P_ROUTE, "", route_model},
    {"infer_tracked", P_TRACKED, "", infer_tracked},
    {"infer_tracked_with_request", "request_json: json", "", infer_tracked_with_request},
};

PyMethodDef* joined(PyMethodDef* base, PyMethodDef* more) {
  auto* out = new std::vector<PyMethodDef>();  // kept for the life of the process
  for (PyMethodDef* d = base; d->ml_name; ++d) out->push_back(*d);
  for (PyMethodDef* d = more; d->ml_name; ++d) out->push_back(*d);
  out->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  return out->data();
}

}  // namespace

PyMethodDef* with_inference_methods(PyMethodDef* base) {
  static PyMethodDef* table = joined(base, b::method_defs<kInferenceMethods>("GaxRuntime"));
  return table;
}

PyMethodDef* with_scoped_inference_methods(PyMethodDef* base) {
  static PyMethodDef* table = joined(base, b::method_defs<kScopedInferenceMethods>("ScopedInferenceRuntime"));
  return table;
}

}  // namespace gax_runtime
