// The inference methods of GaxRuntime and of ScopedInferenceRuntime: plain,
// context-aware and tracked generation, classification, routing, reranking,
// embeddings and the outcome scoreboard. Each row converts its arguments,
// builds the daemon method's params (absent values as explicit nulls where
// the daemon expects every key), waits for one proxy with the GIL released
// and returns text. The scoped runtime reuses the same bodies over its own
// pinned client.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gax_daemon_client/proxy/inference.hpp"
#include "gax_daemon_client/proxy/runs.hpp"
#include "gax_json/argument_error.hpp"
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

// Stands in only for an absent argument, so the daemon is sent a number even when the caller names
// none; an explicit 0 is not replaced.
constexpr std::uint64_t kDefaultMaxTokens = 4096;

// Reads the client from the runtime object on each call instead of keeping it. The scoped table
// runs these same bodies, so its self object must also be readable as a RuntimeCore.
px::Client inference_client(b::Call& c) { return b::self_as<RuntimeCore>(c.self()).client(); }

// The common end of the proxy calls here: block() runs the task to its result, a failed outcome
// becomes a Python RuntimeError, and a successful one yields the reply text, still unparsed.
std::string wait_text(gax_async::Task<Outcome<std::string>> proxy) {
  auto o = b::block(std::move(proxy));
  // Must come before the dereference below, since the text exists only in a successful outcome.
  if (!o) throw b::runtime_error(o.error());
  return std::move(*o);
}

// Only absence becomes null. A present but empty string stays "", so the daemon can tell the two
// apart.
Json text_or_null(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// The routing hint: absent, empty or blank is no hint (null); anything else
// must be one JSON value of any type, forwarded as it is.
Json hint(b::Call& c, std::size_t i) {
  // Turning "no hint" into an explicit null keeps the "intent" key in the params. route_model
  // needs the key left out, so it calls the parser directly instead of using this helper.
  auto v = parse_intent_hint_py(c.opt_text(i));
  return v ? std::move(*v) : Json(nullptr);
}

// A JSON argument that is forwarded whatever its shape; blank is malformed.
Json json_arg(b::Call& c, std::size_t i, const char* label) {
  // Absence is settled before the text is read. The text "null" also parses to a JSON null, so
  // passing it sends the same value as leaving the argument out.
  if (!c.present(i)) return nullptr;
  auto v = gax_json::parse(c.text(i));
  // Malformed text is a ValueError carrying the argument's label, whereas register_model and
  // update_prefs_set raise RuntimeError for theirs. Callers that catch by type depend on the
  // difference.
  if (!v) throw b::value_error(gax_json::invalid_json(label, v.error()));
  return std::move(*v);
}

// Builds the nested "params" object, not the whole request. infer_params uses it as it is;
// infer_tracked adds its two tool settings to it.
boost::json::object max_tokens(b::Call& c, std::size_t i) {
  // Absent gives {"max_tokens":4096}, 256 gives {"max_tokens":256} and 0 gives {"max_tokens":0}.
  return boost::json::object{{"max_tokens", c.opt_u64(i).value_or(kDefaultMaxTokens)}};
}

// The reply's "text" member when it is a string, else "".
PyObject* reply_text(const std::string& reply, const std::string& fault_prefix) {
  // Only a reply that is not JSON raises. Valid JSON of an unexpected shape does not:
  // {"text":"hi"} returns hi, while {"text":5}, {} and [1] all return an empty string, which looks
  // the same to the caller as an empty generation.
  auto v = gax_json::parse(reply);
  if (!v) throw b::runtime_error(fault_prefix + v.error().peer_message() + ", " + px::reply_size(reply));
  if (const auto* o = v->if_object())
    if (const auto* t = o->if_contains("text"); t && t->is_string()) return b::str(std::string_view(t->get_string()));
  return b::str("");
}

// Returns the daemon's whole reply. The plain methods pass it on to reply_text to extract the
// text; the tracked ones hand it to Python unchanged.
std::string send_infer(b::Call& c, const boost::json::object& params) {
  return wait_text(px::proxy_infer(inference_client(c), gax_json::write(params)));
}

// prompt, model, max_tokens, intent_json
boost::json::object infer_params(b::Call& c, bool with_context) {
  // Read before the other arguments are converted, so a hint that cannot be parsed is reported
  // before anything else is built or sent.
  Json intent = hint(c, 3);
  // These four keys are present in every request built here, with null for a missing model or
  // hint. The indices follow the order of P_INFER.
  boost::json::object p{{"prompt", c.text(0)},
                        {"model", text_or_null(c.opt_text(1))},
                        {"params", max_tokens(c, 2)},
                        {"intent", std::move(intent)}};
  // The prompt itself serves as the query for the context lookup. Without context the key is left
  // out altogether, not set to null, so its presence is what separates the two kinds of request.
  if (with_context) p["context_query"] = c.text(0);
  return p;
}

// Differs from infer_with_context only in the flag that adds "context_query"; both reduce the
// reply to its text.
PyObject* infer(b::Call& c) { return reply_text(send_infer(c, infer_params(c, false)), "parse infer result: "); }
PyObject* infer_with_context(b::Call& c) {
  return reply_text(send_infer(c, infer_params(c, true)), "parse infer result: ");
}
// Sends the same request as infer_with_context but skips reply_text, so the caller receives the
// complete result as JSON text.
PyObject* infer_with_context_tracked(b::Call& c) { return b::str(send_infer(c, infer_params(c, true))); }

// prompt, model, max_tokens, context, tools_json, messages_json, tool_choice,
// parallel_tool_calls, intent_json, images_json. The JSON arguments are read
// in the order tools, messages, images, then the hint: the first fault wins.
PyObject* infer_tracked(b::Call& c) {
  // Each of these reads can raise, so their order decides which error the caller sees. With both
  // images_json and intent_json malformed, the error is about images, although the hint has the
  // lower index (8 against 9).
  Json tools = json_arg(c, 4, "tools");
  Json messages = json_arg(c, 5, "messages");
  Json images = json_arg(c, 9, "images");
  Json intent = hint(c, 8);
  // Starts from the token limit and adds the two tool settings, because the daemon's request nests
  // all three under "params" and not beside the prompt.
  boost::json::object params = max_tokens(c, 2);
  params["tool_choice"] = text_or_null(c.opt_text(6));
  // Three states reach the daemon: true, false, and null for "not specified". The flag is read
  // only when present, so an omitted argument is not mistaken for false.
  params["parallel_tool_calls"] = c.present(7) ? Json(c.flag(7)) : Json(nullptr);
  // Here "context" is the caller's own text. No "context_query" is sent, unlike in the
  // infer_with_context methods.
  boost::json::object p{{"prompt", c.text(0)},         {"model", text_or_null(c.opt_text(1))},
                        {"params", std::move(params)}, {"context", text_or_null(c.opt_text(3))},
                        {"tools", std::move(tools)},   {"messages", std::move(messages)},
                        {"images", std::move(images)}, {"intent", std::move(intent)}};
  return b::str(send_infer(c, p));
}

// The caller's request goes to the proxy unread; the proxy refuses text that
// is not JSON before anything is sent.
PyObject* infer_tracked_with_request(b::Call& c) {
  // No defaults are merged in by this method: a request that omits max_tokens is not given
  // kDefaultMaxTokens here, as it would be by infer_tracked.
  return b::str(wait_text(px::proxy_infer(inference_client(c), c.text(0))));
}

// Serialises a list for proxies that take the array as JSON text: the strings a and b become
// ["a","b"], and an empty list becomes []. rerank embeds the array in its params object, so it
// does not use this.
std::string strings_json(const std::vector<std::string>& v) { return gax_json::write(px::string_array(v)); }

PyObject* classify(b::Call& c) {
  // The model goes on as an optional, not as a JSON null, because this proxy builds the params
  // itself. embed does the same.
  return b::str(wait_text(px::proxy_classify(inference_client(c), c.text(0), strings_json(c.texts(1)), c.opt_text(2))));
}

// Without a hint the params carry the prompt alone.
PyObject* route_model(b::Call& c) {
  // Kept as an optional: hint() would turn absence into a null value, and the key would then
  // appear in the params.
  auto intent = parse_intent_hint_py(c.opt_text(1));
  return b::str(wait_text(px::proxy_models_route(inference_client(c), c.text(0), std::move(intent))));
}

PyObject* rerank(b::Call& c) {
  // All five keys are sent. A top_n of 0 counts as present and travels as 0; only an omitted one
  // becomes null.
  boost::json::object p{{"query", c.text(0)},
                        {"documents", px::string_array(c.texts(1))},
                        {"model", text_or_null(c.opt_text(2))},
                        {"top_n", c.present(3) ? Json(c.u64(3)) : Json(nullptr)},
                        {"instruction", text_or_null(c.opt_text(4))}};
  return b::str(wait_text(px::proxy_rerank(inference_client(c), gax_json::write(p))));
}

PyObject* embed(b::Call& c) {
  return b::str(wait_text(px::proxy_embed(inference_client(c), strings_json(c.texts(0)), c.opt_text(1))));
}

PyObject* outcome_scoreboard(b::Call& c) {
  return b::str(wait_text(px::proxy_outcomes_scoreboard(inference_client(c))));
}

// Streaming needs the daemon connection's notifications, which these
// bindings do not surface; the arguments are still checked like any call's.
PyObject* infer_stream(b::Call&) {
  throw b::runtime_error(
      "infer_stream is not exposed in the FFI bindings \u2014 connect to the daemon's WebSocket (ws://127.0.0.1:9100 "
      "by default) and use the infer_stream JSON-RPC method to receive streaming tokens.");
}

// --- speech ------------------------------------------------------------------------------------

// The speed travels as the single-precision value it becomes in the daemon's
// request, widened back; a value that does not survive narrowing is null.
Json speed(b::Call& c, std::size_t i) {
  // An omitted speed is null and not 1.0, which leaves the choice of a default to the daemon.
  if (!c.present(i)) return nullptr;
  double d = c.f64(i);
  // From half an ulp above the largest float on (and for NaN) the narrowed
  // value would not be finite; converting such a double is not defined.
  constexpr double kNarrowsToInfinity = 0x1.ffffffp+127;
  // The negated "less than" is deliberate in form: any comparison with NaN is false, so NaN lands
  // here too, which a plain ">=" test would let through. The largest float is 0x1.fffffep+127 and
  // half its ulp adds 0x0.000001p+127, which gives the bound, about 3.4028236e38. A speed of
  // 3.5e38 or -3.5e38 therefore becomes null.
  if (!(std::fabs(d) < kNarrowsToInfinity)) return nullptr;
  // The round trip through float changes values that single precision cannot hold: 1.5 stays 1.5,
  // but 1.1 becomes about 1.10000002384. A tiny value such as 1e-50 passes the check above and
  // narrows to zero.
  return px::number_or_null(static_cast<double>(static_cast<float>(d)));
}

PyObject* synthesize(b::Call& c) {
  // Every key is sent, and "format" is the only optional one with a default filled in here. An
  // explicit empty format is not replaced by "wav".
  boost::json::object p{{"text", c.text(0)},
                        {"model", text_or_null(c.opt_text(1))},
                        {"voice", text_or_null(c.opt_text(2))},
                        {"language", text_or_null(c.opt_text(3))},
                        {"speed", speed(c, 4)},
                        {"output_path", text_or_null(c.opt_text(5))},
                        {"format", c.opt_text(6).value_or("wav")},
                        {"reference_audio_path", text_or_null(c.opt_text(7))},
                        {"reference_text", text_or_null(c.opt_text(8))},
                        {"voice_instruction", text_or_null(c.opt_text(9))}};
  return b::str(wait_text(px::proxy_synthesize(inference_client(c), gax_json::write(p))));
}

PyObject* transcribe(b::Call& c) {
  // An omitted "timestamps" is sent as false, so this key holds a boolean in every request.
  // Compare "parallel_tool_calls" in infer_tracked, where omission is null.
  boost::json::object p{{"audio_path", c.text(0)},
                        {"model", text_or_null(c.opt_text(1))},
                        {"language", text_or_null(c.opt_text(2))},
                        {"prompt", text_or_null(c.opt_text(3))},
                        {"timestamps", c.present(4) && c.flag(4)}};
  return b::str(wait_text(px::proxy_transcribe(inference_client(c), gax_json::write(p))));
}

// The root path when the daemon answers with a string; "" otherwise.
PyObject* prepare_speech_runtime(b::Call& c) {
  // The reply is JSON text, so a path arrives in quotes with its escapes. Parsing it is what
  // yields the bare path that Python receives.
  std::string reply = wait_text(px::proxy_speech_prepare(inference_client(c)));
  auto v = gax_json::parse(reply);
  if (!v)
    throw b::runtime_error("parse speech.prepare result: " + v.error().peer_message() + ", " + px::reply_size(reply));
  // A valid reply of another type, such as null or an object, gives an empty string without an
  // error; only unparsable text raises.
  return v->is_string() ? b::str(std::string_view(v->get_string())) : b::str("");
}

// Returns None without contacting the daemon, so it can be called whether or not a voice turn is
// running, and it stops none.
PyObject* cancel_voice_turn(b::Call&) { return b::none(); }

PyObject* dispatch_voice_turn(b::Call&) {
  throw b::runtime_error(
      "dispatch_voice_turn is not exposed in the FFI bindings \u2014 connect to the daemon's WebSocket "
      "(ws://127.0.0.1:9100/ by default) for the voice-turn flow.");
}

// --- model management --------------------------------------------------------------------------

std::string model_call(b::Call& c, const char* method, Json params) {
  // The route for daemon methods named by string. The caller supplies the complete params value,
  // which is forwarded as given: an object for most methods, but whatever JSON the user wrote for
  // update_prefs_set.
  return wait_text(px::proxy_model_management_call(inference_client(c), method, std::move(params)));
}

// The downloaded model's path when the daemon gives one, else the whole result.
PyObject* pull_model(b::Call& c) {
  std::string reply = wait_text(px::proxy_models_pull(inference_client(c), c.text(0)));
  auto v = gax_json::parse(reply);
  // A reply that fails to parse is no error here, unlike in reply_text; it falls through to the
  // raw return below. {"path":"/m/a"} returns /m/a, while {"path":null} returns that whole JSON
  // text, so callers must be ready for either form.
  if (v && v->is_object())
    if (const auto* path = v->get_object().if_contains("path"); path && path->is_string())
      return b::str(std::string_view(path->get_string()));
  return b::str(reply);
}

// The row is any JSON value; the daemon validates it.
PyObject* register_model(b::Call& c) {
  // Parsed locally because the row has to be nested as a value under "schema"; sent as a string,
  // it would arrive as quoted text. Malformed input raises here, before the daemon is contacted.
  auto schema = gax_json::parse(c.text(0));
  if (!schema) throw b::runtime_error(gax_json::invalid_json("ModelSchema", schema.error()));
  return b::str(model_call(c, "models.register", boost::json::object{{"schema", std::move(*schema)}}));
}

// Serves both recommend and setup_plan, which differ only in the method name. Their parameter
// texts must keep the same order, because the arguments are read here by position.
PyObject* use_case_call(b::Call& c, const char* method) {
  return b::str(model_call(c, method,
                           boost::json::object{{"use_case", c.text(0)}, {"tier", c.text(1)}, {"cloud_ok", c.flag(2)}}));
}

PyObject* update_prefs_set(b::Call& c) {
  auto prefs = gax_json::parse(c.text(0));
  if (!prefs) throw b::runtime_error(gax_json::invalid_json("preferences", prefs.error()));
  // The parsed value becomes the params themselves, with no wrapping key, in contrast to
  // register_model.
  return b::str(model_call(c, "models.update_prefs_set", std::move(*prefs)));
}

// --- tokens, search, fetch, media --------------------------------------------------------------

PyObject* tokenize(b::Call& c) {
  std::string reply = wait_text(px::proxy_tokenize(inference_client(c), c.text(0), c.text(1)));
  auto v = gax_json::parse(reply);
  if (!v) throw b::runtime_error("parse tokenize result: " + v.error().peer_message() + ", " + px::reply_size(reply));
  // Stays a null pointer when the reply is not an object or lacks "tokens". The caller then gets
  // the text null instead of an error: {"tokens":[1,2]} returns [1,2] and {} returns null.
  const Json* tokens = v->is_object() ? v->get_object().if_contains("tokens") : nullptr;
  return b::str(gax_json::write(tokens ? *tokens : Json(nullptr)));
}

// A sequence of ints (not a str), each a token id from 0 to 2^32-1.
std::vector<std::uint32_t> token_ids(PyObject* o) {
  // These types are sequences to Python, so they need their own refusal. Without it b"ab" would
  // pass as the token ids 97 and 98, and a str would fail later with a message about its items.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o))
    throw b::type_error("argument 'tokens': expected a sequence of int, not " + std::string(Py_TYPE(o)->tp_name));
  // Returns a new reference, either to the list or tuple itself or to a list built from another
  // iterable. The Ref owns it, so it is released on every exit, including the throws in the loop.
  b::Ref seq = b::Ref::steal(PySequence_Fast(o, ""));
  if (!seq) {
    // Drops the Python error that PySequence_Fast left pending, so that the TypeError thrown next
    // is the only one reported.
    PyErr_Clear();
    throw b::type_error("argument 'tokens': expected a sequence of int, not " + std::string(Py_TYPE(o)->tp_name));
  }
  // Read once for the whole loop. The int checks and conversions below run no Python code, so the
  // length and the items stay valid while the GIL is held. An empty sequence gives an empty
  // vector, not an error.
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  std::vector<std::uint32_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // A borrowed reference: seq keeps the item alive, and it must not be released here.
    PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
    // Accepts int and its subclasses, so True counts as 1. A float, or an object that merely
    // offers __index__, is refused.
    if (!PyLong_Check(item))
      throw b::type_error("argument 'tokens': expected int items, not " + std::string(Py_TYPE(item)->tp_name));
    unsigned long long v = PyLong_AsUnsignedLongLong(item);
    // The all-ones value is both the error marker and the legitimate result for 2^64-1, so only
    // PyErr_Occurred tells them apart. Negative ints and those from 2^64 up end here; 2^64-1
    // itself goes on to the range check below.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      throw b::PyError(b::Exc::overflow, "out of range integral type conversion attempted");
    }
    // Guards the narrowing cast: 4294967295 is accepted, while 4294967296 would wrap to token 0 if
    // it were let through.
    if (v > 0xFFFFFFFFull) throw b::PyError(b::Exc::overflow, "out of range integral type conversion attempted");
    out.push_back(static_cast<std::uint32_t>(v));
  }
  return out;
}

PyObject* detokenize(b::Call& c) {
  // Copies the ids into a C++ vector before the wait begins. This has to happen while the GIL is
  // held, and it leaves the task with no Python objects to touch.
  auto ids = token_ids(c.object(1));
  return reply_text(wait_text(px::proxy_detokenize(inference_client(c), c.text(0), std::move(ids))),
                    "parse detokenize result: ");
}

PyObject* search(b::Call& c) {
  // An omitted max_results is sent as null, which leaves the limit to the daemon. It is read as 32
  // bits, unlike rerank's 64-bit top_n.
  boost::json::object p{{"query", c.text(0)}, {"max_results", c.present(1) ? Json(c.u32(1)) : Json(nullptr)}};
  return b::str(wait_text(px::proxy_search(inference_client(c), gax_json::write(p))));
}

PyObject* web_fetch(b::Call& c) {
  return b::str(
      wait_text(px::proxy_web_fetch(inference_client(c), gax_json::write(boost::json::object{{"url", c.text(0)}}))));
}

// The order of names in these parameter texts defines the indices that the bodies pass to Call.
// Here intent_json is index 3, as infer_params expects; moving or inserting a parameter means
// changing those numbers as well.
#define P_INFER "prompt: str, model: str | None = None, max_tokens: u64 | None = None, intent_json: json | None = None"
// Ten parameters, indices 0 to 9, read by infer_tracked: tools_json is 4, messages_json 5,
// intent_json 8 and images_json 9. Both tables use this text, so a change reaches the scoped
// runtime too.
#define P_TRACKED                                                                                       \
  "prompt: str, model: str | None = None, max_tokens: u64 | None = None, context: str | None = None, "  \
  "tools_json: json | None = None, messages_json: json | None = None, tool_choice: str | None = None, " \
  "parallel_tool_calls: bool | None = None, intent_json: json | None = None, images_json: json | None = None"
#define P_CLASSIFY "text: str, labels: list[str], model: str | None = None"
// The hint is index 1 here, not 3 or 8 as in the generation methods.
#define P_ROUTE "prompt: str, intent_json: json | None = None"

// Each row gives the Python name, the parameter text, the docstring and the body. The unary plus
// before a lambda turns it into a plain function pointer, which works only while the lambda
// captures nothing.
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
    // --- speech ---
    {"synthesize",
     "text: str, model: str | None = None, voice: str | None = None, language: str | None = None, "
     "speed: f64 | None = None, output_path: str | None = None, format: str | None = None, "
     "reference_audio_path: str | None = None, reference_text: str | None = None, "
     "voice_instruction: str | None = None",
     "Synthesize speech to a local output file. Returns the daemon's result as JSON.\n\n"
     "`reference_audio_path`, `reference_text` and `voice_instruction` are\n"
     "advanced controls of the Qwen3-TTS voice back-end; other back-ends ignore\n"
     "them. `format` defaults to \"wav\".",
     synthesize},
    {"transcribe",
     "audio_path: str, model: str | None = None, language: str | None = None, prompt: str | None = None, "
     "timestamps: bool | None = None",
     "Transcribe an audio file to text. Returns the daemon's result as JSON.", transcribe},
    {"prepare_speech_runtime", "",
     "Provision the daemon's managed speech runtime and return its root path.\n"
     "The path is no success signal: a runtime that cannot be bootstrapped\n"
     "degrades instead of failing.",
     prepare_speech_runtime},
    {"prepare_diarizer", "",
     "Download and load the speaker diarizer inside the daemon, where its\n"
     "listeners look for it. Idempotent.",
     +[](b::Call& c) -> PyObject* { return b::str(wait_text(px::proxy_prepare_diarizer(inference_client(c)))); }},
    {"prepare_parakeet", "",
     "Download and load the Parakeet speech-recognition model inside the daemon,\n"
     "where its listeners look for it. Idempotent.",
     +[](b::Call& c) -> PyObject* { return b::str(wait_text(px::proxy_prepare_parakeet(inference_client(c)))); }},
    {"cancel_voice_turn", "", "No-op: voice turns run over the daemon's WebSocket.", cancel_voice_turn},
    {"dispatch_voice_turn", "_request_json: json",
     "Unsupported: voice turns run over the daemon's WebSocket. Always raises.", dispatch_voice_turn},
    // --- model management ---
    {"list_models", "", "List the available models.",
     +[](b::Call& c) -> PyObject* { return b::str(wait_text(px::proxy_models_list(inference_client(c)))); }},
    {"list_models_unified", "", "All models of the daemon's unified registry, as a JSON array.",
     +[](b::Call& c) -> PyObject* { return b::str(wait_text(px::proxy_models_list_unified(inference_client(c)))); }},
    {"model_stats", "", "Model performance statistics.",
     +[](b::Call& c) -> PyObject* { return b::str(wait_text(px::proxy_models_stats(inference_client(c)))); }},
    {"pull_model", "name: str",
     "Download a model; host-management only. Returns the model's path when the\n"
     "daemon gives one, else its whole result.",
     pull_model},
    {"adopt_model", "model_id: str", "Adopt a local model into the model store; host-management only.",
     +[](b::Call& c) -> PyObject* {
       return b::str(wait_text(px::proxy_models_adopt(inference_client(c), c.text(0))));
     }},
    {"remove_model", "model_id: str",
     "Remove a local artifact that the model store manages and holds a receipt\n"
     "for; host-management only.",
     +[](b::Call& c) -> PyObject* {
       return b::str(wait_text(px::proxy_models_remove(inference_client(c), c.text(0))));
     }},
    {"register_model", "schema_json: json",
     "Persist a catalogue row in the daemon's model file. The daemon's registry\n"
     "shows it after the daemon restarts.",
     register_model},
    {"model_preflight", "model_id: str, context_tokens: u64 = 0",
     "Check whether a model fits this machine before it is loaded.",
     +[](b::Call& c) -> PyObject* {
       // The parameter text gives context_tokens a default of 0, so it is read without a presence
       // check and an omitted value reaches the proxy as 0, not null.
       return b::str(wait_text(px::proxy_models_preflight(inference_client(c), c.text(0), c.u64(1))));
     }},
    {"recommend", "use_case: str, tier: str, cloud_ok: bool",
     "Recommend models for this machine and intent; `cloud_ok` lets cloud models\n"
     "compete. `use_case` and `tier` are the daemon's snake_case values.",
     +[](b::Call& c) -> PyObject* { return use_case_call(c, "models.recommend"); }},
    {"setup_plan", "use_case: str, tier: str, cloud_ok: bool", "Build a concrete onboarding plan for a use case.",
     +[](b::Call& c) -> PyObject* { return use_case_call(c, "models.setup_plan"); }},
    {"detect_upgrades", "", "List model upgrades, curated and upstream, gated by update channel.",
     +[](b::Call& c) -> PyObject* { return b::str(model_call(c, "models.detect_upgrades", boost::json::object())); }},
    {"dismiss_upgrade", "dismiss_key: str", "Dismiss an upgrade nudge by its key so that it never fires again.",
     +[](b::Call& c) -> PyObject* {
       return b::str(model_call(c, "models.dismiss_upgrade", boost::json::object{{"dismiss_key", c.text(0)}}));
     }},
    {"check_upgrade_nudge", "inference_active: bool", "The current proactive-upgrade decision, in poll form.",
     +[](b::Call& c) -> PyObject* {
       // The flag is required and describes the caller's current state, so each poll has to pass a
       // fresh value.
       return b::str(model_call(c, "models.check_upgrade_nudge", boost::json::object{{"inference_active", c.flag(0)}}));
     }},
    {"update_prefs_get", "", "The stored model update preferences.",
     +[](b::Call& c) -> PyObject* { return b::str(model_call(c, "models.update_prefs_get", boost::json::object())); }},
    {"update_prefs_set", "prefs_json: json", "Store the model update preferences; returns the stored preferences.",
     update_prefs_set},
    {"model_resource_policy_get", "", "The local model resource policy.",
     +[](b::Call& c) -> PyObject* {
       return b::str(wait_text(px::proxy_models_resource_policy_get(inference_client(c))));
     }},
    {"model_resource_policy_set", "policy_json: json", "Set the local model resource policy; host-management only.",
     +[](b::Call& c) -> PyObject* {
       // The policy is handed over as text without being parsed here, unlike the preferences in
       // update_prefs_set.
       return b::str(wait_text(px::proxy_models_resource_policy_set(inference_client(c), c.text(0))));
     }},
    // --- tokens, search, fetch, media ---
    {"tokenize", "model: str, text: str",
     "Encode text with the named local model's tokenizer; returns the raw token\n"
     "ids as a JSON list. Remote models are not supported.",
     tokenize},
    {"detokenize", "model: str, tokens: object",
     "Decode token ids with the named local model's tokenizer; text encoded by\n"
     "`tokenize` comes back byte for byte.",
     detokenize},
    {"search", "query: str, max_results: u32 | None = None",
     "Web search; the daemon uses the signed-in account's hosted search when\n"
     "available, else the user's own `TAVILY_API_KEY`. The result has `query`,\n"
     "`source` and `results`.",
     search},
    {"web_fetch", "url: str",
     "Fetch one URL and extract its readable text; needs no key. The result has\n"
     "`url`, `status`, `content_type`, `title` (when there is one) and `text`.",
     web_fetch},
    {"generate_image", "request_json: json", "Generate an image with a model installed in the daemon.",
     +[](b::Call& c) -> PyObject* {
       // The request is the caller's JSON text, passed on whole; no keys are added or defaulted by
       // this row. generate_video works the same way.
       return b::str(wait_text(px::proxy_image_generate(inference_client(c), c.text(0))));
     }},
    {"generate_video", "request_json: json",
     "Generate a video from a text or image prompt with a model installed in the\ndaemon.",
     +[](b::Call& c) -> PyObject* {
       return b::str(wait_text(px::proxy_video_generate(inference_client(c), c.text(0))));
     }},
};

// The scoped runtime's inference methods: the same bodies, text signature alone.
const b::Entry kScopedInferenceMethods[] = {
    {"infer", P_INFER, "", infer},
    {"classify", P_CLASSIFY, "", classify},
    {"route_model", P_ROUTE, "", route_model},
    {"infer_tracked", P_TRACKED, "", infer_tracked},
    {"infer_tracked_with_request", "request_json: json", "", infer_tracked_with_request},
};

// The tables' parameter texts end with them: this file is compiled in a batch with others.
#undef P_ROUTE
#undef P_CLASSIFY
#undef P_TRACKED
#undef P_INFER

}  // namespace

// The table is built on the first call and kept for the life of the process, as CPython requires
// of method definitions that a type points to. Later calls return that same table and ignore their
// base argument, so this serves one base only.
PyMethodDef* with_inference_methods(PyMethodDef* base) {
  static PyMethodDef* table = b::joined_methods(base, b::method_defs<kInferenceMethods>("GaxRuntime"));
  return table;
}

// Has its own static table, separate from the one above, so the two runtimes can have different
// base methods while sharing function bodies. The first call fixes the base here as well.
PyMethodDef* with_scoped_inference_methods(PyMethodDef* base) {
  static PyMethodDef* table =
      b::joined_methods(base, b::method_defs<kScopedInferenceMethods>("ScopedInferenceRuntime"));
  return table;
}

}  // namespace gax_runtime
