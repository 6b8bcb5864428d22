/*
 * Reduces what an external agent printed or wrote to one InvokeResult. ClaudeFold and CodexFold
 * take output line by line and update their result as they go; parse_mini_trajectory reads a
 * finished document in one call. With an emitter set, Claude events are passed on as parsed, while
 * Codex items are first rewritten into the same assistant and user events. Counters, session id
 * and the first error build up across lines, so lines must arrive in the order the agent wrote
 * them.
 */
#include "gax_external_agents/result.hpp"

#include "gax_base/log_format.hpp"

#include <algorithm>
#include <limits>

#include "gax_base/log.hpp"
#include "gax_base/unicode.hpp"
#include "gax_external_agents/fast_fold.hpp"
#include "gax_json/json.hpp"
#include "gax_json/record.hpp"
#include "gax_json/reply.hpp"

using gax_external_agents::protocol::ToolUseRequest;
using gax_external_agents::runner::InvokeResult;
using gax_json::field;

GAX_JSON_RECORD(ToolUseRequest, "ToolUseRequest", field("id", &ToolUseRequest::id),
                field("name", &ToolUseRequest::name), field("input", &ToolUseRequest::input))
// The line counts are not part of the JSON form.
GAX_JSON_RECORD(InvokeResult, "InvokeResult", field("answer", &InvokeResult::answer),
                field("session_id", &InvokeResult::session_id), field("turns", &InvokeResult::turns),
                field("tool_calls", &InvokeResult::tool_calls), field("tool_uses", &InvokeResult::tool_uses),
                field("duration_ms", &InvokeResult::duration_ms),
                field("total_cost_usd", &InvokeResult::total_cost_usd),
                field("dropped_attachments", &InvokeResult::dropped_attachments).skip_if(+[](const std::uint32_t& n) {
                  // A zero count is left out of the JSON altogether, as is an empty pid list
                  // below.
                  return n == 0;
                }),
                field("is_error", &InvokeResult::is_error), field("error", &InvokeResult::error),
                field("left_behind_pids", &InvokeResult::left_behind).skip_if(+[](const std::vector<std::int64_t>& v) {
                  return v.empty();
                }))

namespace gax_external_agents::runner {

namespace {

namespace json = boost::json;

gax_base::LazyLogger& runner_log() {
  static gax_base::LazyLogger log(gax_base::log_target::external_agents_runner);
  return log;
}

// Stops at the maximum: a wrap to 0 would make a very long run look like one that did nothing.
void saturating_inc(std::uint32_t& v) {
  if (v != std::numeric_limits<std::uint32_t>::max()) ++v;
}

using gax_json::member;

void log_tool_use(std::string_view adapter, std::string_view name) {
  if (runner_log().enabled(spdlog::level::info)) {
    runner_log().get().info(
        "external agent emitted tool_use (observation-only \u2014 policy gating via MCP route lands in Phase 2 "
        "stage 4b) adapter={} tool_name={}",
        adapter, name);
  }
}

std::string compact(const json::value& v) {
  std::string out;
  gax_json::Writer w(out);
  w.value(v);
  return out;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9, of which C3
// alone counts, giving 1.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Byte offset of the character numbered `index` (counted from 0).
std::size_t char_offset(std::string_view s, std::size_t index) {
  // Cutting at the returned offset never splits a character. An index at or past the end gives the
  // size of the text.
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == index) return i;
      ++n;
    }
  }
  return s.size();
}

}  // namespace

namespace {
std::string kind_message(const InvokeError& e) {
  using Kind = InvokeError::Kind;
  switch (e.kind) {
    case Kind::spawn: return "subprocess spawn failed: " + e.text;
    case Kind::setup: return "subprocess setup failed: " + e.text;
    case Kind::io: return "subprocess I/O failed: " + e.text;
    case Kind::timeout: return "subprocess timed out after " + std::to_string(e.seconds) + "s";
    case Kind::cancelled: return "subprocess cancelled";
  }
  // Reached when `kind` matches none of the cases above; the bare text is then the message.
  return e.text;
}
}  // namespace

// Adds the processes still running to the message of any kind. With left_behind {12, 34} the
// ending reads "left running: pids 12, 34".
std::string InvokeError::message() const {
  std::string m = kind_message(*this);
  if (!left_behind.empty()) {
    m += "; descendants that could not be signalled were left running: pid";
    if (left_behind.size() > 1) m += "s";
    for (std::size_t i = 0; i < left_behind.size(); ++i) m += (i == 0 ? " " : ", ") + std::to_string(left_behind[i]);
  }
  return m;
}

std::string to_json(const InvokeResult& r) { return gax_json::to_string(r); }

// Folds one event into the result. User, rate-limit and other events match no branch and change
// nothing.
void apply_event(InvokeResult& result, const protocol::StreamEvent& event) {
  if (const auto* s = std::get_if<protocol::SystemEventData>(&event)) {
    // The first system event settles the session id; later ones do not replace it.
    if (!result.session_id) result.session_id = s->session_id;
  } else if (const auto* a = std::get_if<protocol::AssistantEventData>(&event)) {
    // Counted before the content is looked at, so a message without a content array is still a
    // turn.
    saturating_inc(result.turns);
    const json::value* content = member(a->message, "content");
    if (!content || !content->is_array()) return;
    for (const auto& el : content->get_array()) {
      const json::value* type = member(el, "type");
      if (!type || !type->is_string() || type->get_string() != "tool_use") continue;
      saturating_inc(result.tool_calls);
      protocol::ToolUseRequest t;
      // A missing or non-string id or name becomes empty; the call is recorded all the same, which
      // keeps tool_calls in step with tool_uses.
      t.id = gax_json::string_at(member(el, "id")).value_or("");
      t.name = gax_json::string_at(member(el, "name")).value_or("");
      if (const auto* in = member(el, "input")) t.input = *in;
      log_tool_use("claude-code", t.name);
      result.tool_uses.push_back(std::move(t));
    }
  } else if (const auto* r = std::get_if<protocol::ResultEventData>(&event)) {
    result.answer = r->result.value_or("");
    result.duration_ms = r->duration_ms.value_or(0);
    result.total_cost_usd = r->total_cost_usd;
    result.is_error = r->is_error;
    // The agent's own number replaces the turns counted so far; without it the count stands.
    if (r->num_turns) result.turns = *r->num_turns;
    if (r->is_error) {
      // Absent and present reasons stay distinguishable: None against Some("...") with the text
      // quoted.
      const std::string terminal =
          r->terminal_reason ? "Some(" + gax_base::debug_quoted(*r->terminal_reason) + ")" : std::string("None");
      result.error = "agent reported error (subtype=" + r->subtype + ", terminal=" + terminal + ")";
    }
  }
}

// Maps one finished Codex item to a tool name, its input and, for three of the kinds, an outcome.
// `type` is passed apart from the item, and the caller decides which kinds come here.
CodexItemCall codex_item_call(std::string_view type, const json::value& item) {
  CodexItemCall c;
  c.id = gax_json::string_at(member(item, "id")).value_or("");
  const json::value* status = member(item, "status");
  const std::string status_text = gax_json::string_at(status).value_or("");
  const bool failed = status && status->is_string() && (status_text == "failed" || status_text == "declined");
  // Keeps the key in the input even when the item lacks it, with null as its value.
  auto copy_or_null = [&](std::string_view k) -> json::value {
    const auto* v = member(item, k);
    return v ? *v : json::value(nullptr);
  };
  if (type == "file_change") {
    c.name = "file_change";
    c.input = json::object{{"changes", copy_or_null("changes")}};
    c.result = CodexItemCall::Outcome{status_text, failed};
  } else if (type == "mcp_tool_call") {
    // An item with server "fs" and tool "read" is named "fs.read"; with neither it is "mcp.call".
    c.name = gax_json::string_at(member(item, "server")).value_or("mcp") + "." +
             gax_json::string_at(member(item, "tool")).value_or("call");
    c.input = copy_or_null("arguments");
    const json::value* err = member(item, "error");
    const json::value* res = member(item, "result");
    std::string out;
    // A non-null error goes before the result, and the status text stands in when both are missing
    // or null. Such an error also marks the call as failed, whatever its status says.
    if (err && !err->is_null()) {
      out = compact(*err);
    } else if (res && !res->is_null()) {
      out = compact(*res);
    } else {
      out = status_text;
    }
    c.result = CodexItemCall::Outcome{cap_tail(out), failed || (err && !err->is_null())};
  } else if (type == "command_execution") {
    c.name = "command_execution";
    c.input = json::object{{"command", copy_or_null("command")}};
    const json::value* code = member(item, "exit_code");
    bool nonzero = false;
    // A missing, null or non-integer exit code leaves `nonzero` false, so the status alone
    // decides. Code 127 with status "completed" is still an error.
    if (code && code->is_int64()) nonzero = code->get_int64() != 0;
    if (code && code->is_uint64()) {
      // Above the signed range it counts as no exit code.
      nonzero = code->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                code->get_uint64() != 0;
    }
    c.result = CodexItemCall::Outcome{cap_tail(gax_json::string_at(member(item, "aggregated_output")).value_or("")),
                                      failed || nonzero};
  } else {
    c.name = std::string(type);
    if (const auto* o = item.if_object()) {
      // Web searches, to-do lists and other kinds keep their whole item as input, less the two
      // members already held in `id` and `name`. No outcome is set, so no tool_result event
      // follows.
      json::object copy = *o;
      copy.erase("id");
      copy.erase("type");
      c.input = std::move(copy);
    } else {
      c.input = item;
    }
  }
  return c;
}

// Wraps one block in the message shape that apply_event walks for Claude: an object whose
// `content` is an array. `uuid` stays empty.
protocol::StreamEvent synth_assistant_event(std::string session_id, json::value block) {
  protocol::AssistantEventData d;
  json::array content;
  content.push_back(std::move(block));
  d.message = json::object{{"role", "assistant"}, {"content", std::move(content)}};
  d.session_id = std::move(session_id);
  return d;
}

// Tool results travel as user messages, tied to their call by `tool_use_id`, which must equal the
// id of the tool_use block emitted before.
protocol::StreamEvent synth_tool_result_event(std::string session_id, std::string tool_use_id, std::string content,
                                              bool is_error) {
  protocol::UserEventData d;
  json::array blocks;
  blocks.push_back(json::object{{"type", "tool_result"},
                                {"tool_use_id", std::move(tool_use_id)},
                                {"content", std::move(content)},
                                {"is_error", is_error}});
  d.message = json::object{{"role", "user"}, {"content", std::move(blocks)}};
  d.session_id = std::move(session_id);
  return d;
}

// Keeps the end of long output. The limit is in characters, not bytes: of 4005 characters, numbers
// 0 to 4 are dropped and an ellipsis is put in front, 4001 in all.
std::string cap_tail(std::string_view text) {
  constexpr std::size_t kMax = 4000;
  const std::size_t n = count_chars(text);
  if (n <= kMax) return std::string(text);
  return "\u2026" + std::string(text.substr(char_offset(text, n - kMax)));
}

ClaudeFold::ClaudeFold(Emitter emitter) : emitter_(std::move(emitter)) {
  // The fast reader exists only when nobody listens, because it fills the result without building
  // events that could be emitted.
  if (!emitter_) fast_ = std::make_unique<FastFold>();
}
// Defined here, where FastFold is a complete type, as unique_ptr needs for deleting it.
ClaudeFold::~ClaudeFold() = default;

void ClaudeFold::line(std::string_view text) { fold_line(text, false); }
// `padded` is the caller's word that readable bytes follow the text; it is handed on to the fast
// reader.
void ClaudeFold::padded_line(std::string_view text) { fold_line(text, true); }

void ClaudeFold::fold_line(std::string_view text, bool padded) {
  // Bytes that are not UTF-8 and lone surrogate escapes (model output cut inside a pair) never
  // end a run nor lose an event: the line is read again mended, U+FFFD in their place. (Only a
  // refused line is looked at, so valid lines pay nothing for it here.)
  auto relossy = [&](const gax_json::Error&) {
    const auto mended = gax_json::mend_peer_text(text);
    if (!mended) return false;
    // The mended copy goes through line(), not padded_line(), since the padding belonged to the
    // caller's buffer and not to this new string.
    ++result_.lossy_lines;
    line(*mended);
    return true;
  };
  if (!emitter_) {
    // Nobody follows the run: only what the result keeps is built, by the fast reader when it can.
    const auto trimmed = gax_base::trim_white_space(text);
    if (trimmed.empty()) return;
    // The trimmed text ends where the line does or before: the padding past it is still there.
    if (fast_ && fast_->fold(trimmed, result_, padded)) return;
    // Marks where this line's tool uses begin, both for undoing a failed parse and for counting a
    // good one.
    const auto before = result_.tool_uses.size();
    auto parsed = protocol::parse_line_for_fold(text, result_.tool_uses);
    if (!parsed) {
      // Drops blocks collected before the parser met the error. This must come before the mended
      // line is read, or those calls would be recorded twice.
      result_.tool_uses.resize(before);
      if (relossy(parsed.error())) return;
      // An earlier error is kept, and once there is an answer a bad line no longer sets one.
      if (result_.answer.empty() && !result_.error) result_.error = "malformed JSON: " + parsed.error().message();
      return;
    }
    if (!*parsed) return;
    if (std::holds_alternative<protocol::AssistantEventData>(**parsed)) {
      // Does the counting of apply_event by hand: the message was not built, so apply_event would
      // see the turn but none of its tool calls. The uses themselves are already in the result.
      saturating_inc(result_.turns);
      for (auto i = before; i < result_.tool_uses.size(); ++i) {
        saturating_inc(result_.tool_calls);
        log_tool_use("claude-code", result_.tool_uses[i].name);
      }
      return;
    }
    apply_event(result_, **parsed);
    return;
  }
  auto parsed = protocol::parse_line(text);
  if (!parsed) {
    if (relossy(parsed.error())) return;
    if (result_.answer.empty() && !result_.error) result_.error = "malformed JSON: " + parsed.error().message();
    return;
  }
  if (!*parsed) return;
  // The listener sees each event before the result reflects it. A refused or blank line never gets
  // here.
  emitter_(**parsed);
  apply_event(result_, **parsed);
}

// Takes the size of a line that was skipped, not its text. The line is always counted, but becomes
// the error only while there is neither an answer nor an earlier error.
void ClaudeFold::oversized_line(std::uint64_t bytes, std::uint64_t cap) {
  ++result_.oversized_lines;
  if (result_.answer.empty() && !result_.error) {
    result_.error = "output line of " + std::to_string(bytes) + " bytes exceeds the cap of " + std::to_string(cap) +
                    " bytes; skipped";
  }
}

// Handles one Codex line, dispatching on its `type` and, for completed items, on the type of the
// item. Unknown types are ignored.
void CodexFold::line(std::string_view text) {
  const auto trimmed = gax_base::trim_white_space(text);
  if (trimmed.empty()) return;
  auto parsed = gax_json::from_str<gax_json::Value>(trimmed);
  if (!parsed) {
    // Unlike ClaudeFold, a line that is not JSON and has nothing to mend is dropped without an
    // error.
    if (const auto mended = gax_json::mend_peer_text(text)) {
      ++result_.lossy_lines;
      line(*mended);
    }
    return;
  }
  const json::value& v = *parsed;
  const json::value* type = member(v, "type");
  if (!type || !type->is_string()) return;
  const std::string_view t = type->get_string();
  // Read at the time of each event, so events emitted before a thread id is known carry an empty
  // session id.
  auto sid = [&] { return result_.session_id.value_or(""); };
  if (t == "turn.started") {
    saturating_inc(result_.turns);
  } else if (t == "thread.started") {
    const json::value* tid = member(v, "thread_id");
    if (!result_.session_id && tid && tid->is_string()) result_.session_id = std::string(tid->get_string());
    if (emitter_) {
      protocol::SystemEventData d;
      d.subtype = "init";
      d.session_id = sid();
      emit(std::move(d));
    }
  } else if (t == "item.completed") {
    const json::value* item = member(v, "item");
    if (!item) return;
    const std::string itype = gax_json::string_at(member(*item, "type")).value_or("");
    if (itype == "agent_message") {
      const json::value* txt = member(*item, "text");
      if (!txt || !txt->is_string()) return;
      if (emitter_) emit(synth_assistant_event(sid(), json::object{{"type", "text"}, {"text", txt->get_string()}}));
      // Messages are joined end to end with nothing between them: "ab" and then "c" give "abc".
      // finish() moves the whole into the result.
      answer_.append(txt->get_string().data(), txt->get_string().size());
    } else if (itype == "error") {
      // An error item reaches the listener alone; the result's error and is_error are left as they
      // were.
      if (emitter_) {
        protocol::SystemEventData d;
        d.subtype = "error";
        d.session_id = sid();
        const json::value* m = member(*item, "message");
        d.extra["message"] = m ? *m : json::value(nullptr);
        emit(std::move(d));
      }
    } else if (itype == "command_execution" || itype == "file_change" || itype == "mcp_tool_call" ||
               itype == "web_search" || itype == "todo_list") {
      saturating_inc(result_.tool_calls);
      auto call = codex_item_call(itype, *item);
      log_tool_use("codex", call.name);
      if (emitter_) {
        emit(synth_assistant_event(
            sid(), json::object{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", call.input}}));
        // Follows the tool_use event with the same id, so a listener can match the outcome to its
        // call.
        if (call.result) emit(synth_tool_result_event(sid(), call.id, call.result->output, call.result->is_error));
      }
      // Must stay after the events above, which copy from `call`; moving its members earlier would
      // emit empty values.
      result_.tool_uses.push_back({std::move(call.id), std::move(call.name), std::move(call.input)});
    } else if (itype.find("tool") != std::string::npos || itype.find("call") != std::string::npos) {
      // Catches kinds not listed above by name, such as "custom_tool_call". The item type serves
      // as the name if there is none, and `arguments` is preferred to `input`; with neither, the
      // input stays null.
      saturating_inc(result_.tool_calls);
      protocol::ToolUseRequest t;
      t.id = gax_json::string_at(member(*item, "id")).value_or("");
      t.name = gax_json::string_at(member(*item, "name")).value_or(itype);
      if (const auto* a = member(*item, "arguments")) {
        t.input = *a;
      } else if (const auto* in = member(*item, "input")) {
        t.input = *in;
      }
      log_tool_use("codex", t.name);
      if (emitter_) {
        emit(synth_assistant_event(
            sid(), json::object{{"type", "tool_use"}, {"id", t.id}, {"name", t.name}, {"input", t.input}}));
      }
      result_.tool_uses.push_back(std::move(t));
    }
  }
}

// Moves the gathered state out, so call it once, after the last line. The duration comes from the
// caller, as Codex lines are not read for one.
InvokeResult CodexFold::finish(std::uint64_t duration_ms) {
  InvokeResult r = std::move(result_);
  r.answer = std::move(answer_);
  r.duration_ms = duration_ms;
  // A run that ended without any message text is reported as failed, unless an error is already
  // set.
  if (r.answer.empty() && !r.error) {
    r.is_error = true;
    r.error = "codex produced no agent_message";
  }
  return r;
}

// Returns an error when the document cannot be read or shows no action behind a failure; otherwise
// a result, which may itself be marked as failed.
std::variant<InvokeResult, InvokeError> parse_mini_trajectory(std::string_view text, std::uint64_t elapsed_ms) {
  // The trajectory quotes the model and the commands' output: lone surrogate escapes and bytes
  // that are not UTF-8 in it read as U+FFFD.
  auto doc = gax_json::parse_peer(text);
  if (!doc) {
    return InvokeError::setup("mini-swe-agent's trajectory file is not valid JSON (" + doc.error().message() +
                              "); the run cannot be scored because nothing readable says what it did");
  }
  const json::value& root = *doc;
  const json::value* info = member(root, "info");
  const json::value* status = info ? member(*info, "exit_status") : nullptr;
  if (!status || !status->is_string() || gax_base::is_blank(status->get_string())) {
    // Names no file of ours: the shape it expects is told in words.
    return InvokeError::setup(
        "mini-swe-agent's trajectory has no `info.exit_status` \u2014 the format this adapter parses has changed, so "
        "the run cannot be scored (expected a JSON object whose `info` holds `exit_status`, `submission` and "
        "`model_stats`, beside a `messages` list)");
  }
  const std::string exit_status(status->get_string());
  const std::string submission = gax_json::string_at(member(*info, "submission")).value_or("");
  std::uint32_t calls = 0;
  std::optional<double> cost;
  if (const json::value* stats = member(*info, "model_stats")) {
    if (const json::value* ac = member(*stats, "api_calls")) {
      // Call counts above the 32-bit range are clamped, and a negative or non-integer one leaves
      // 0.
      if (ac->is_uint64()) calls = static_cast<std::uint32_t>(std::min<std::uint64_t>(ac->get_uint64(), UINT32_MAX));
      if (ac->is_int64() && ac->get_int64() >= 0)
        calls = static_cast<std::uint32_t>(std::min<std::int64_t>(ac->get_int64(), UINT32_MAX));
    }
    if (const json::value* ic = member(*stats, "instance_cost"); ic && ic->is_number()) cost = ic->to_number<double>();
  }
  InvokeResult r;
  const json::value* messages = member(root, "messages");
  const json::array* msgs = messages ? messages->if_array() : nullptr;
  if (msgs) {
    for (const auto& m : *msgs) {
      const json::value* extra = member(m, "extra");
      const json::value* actions = extra ? member(*extra, "actions") : nullptr;
      // Messages without an `extra.actions` array are passed over; they are ordinary entries, not
      // a format error.
      if (!actions || !actions->is_array()) continue;
      for (const auto& a : actions->get_array()) {
        // Each action counts as one "bash" call with the whole action as its input, so a message
        // with three actions adds three tool uses.
        r.tool_uses.push_back({gax_json::string_at(member(a, "tool_call_id")).value_or(""), "bash", a});
      }
    }
  }
  std::string exit_text;
  // Taken from the last message alone, and only if its role is "exit".
  if (msgs && !msgs->empty()) {
    const auto& last = msgs->back();
    const json::value* role = member(last, "role");
    const json::value* content = member(last, "content");
    if (role && role->is_string() && role->get_string() == "exit" && content && content->is_string())
      exit_text = std::string(gax_base::trim_white_space(content->get_string()));
  }
  // The answer is the submission if it is not blank, else the last assistant message, else the
  // exit text.
  if (!gax_base::is_blank(submission)) {
    r.answer = submission;
  } else {
    bool found = false;
    if (msgs) {
      for (auto it = msgs->rbegin(); it != msgs->rend(); ++it) {
        const json::value* role = member(*it, "role");
        if (role && role->is_string() && role->get_string() == "assistant") {
          const json::value* content = member(*it, "content");
          if (content && content->is_string() && !gax_base::is_blank(content->get_string())) {
            r.answer = std::string(content->get_string());
            found = true;
          }
          // Stops at the last assistant message even when its text is blank, so an older,
          // superseded message is never given as the answer.
          break;
        }
      }
    }
    if (!found) r.answer = exit_text;
  }
  r.turns = calls;
  r.tool_calls = static_cast<std::uint32_t>(std::min<std::size_t>(r.tool_uses.size(), UINT32_MAX));
  r.duration_ms = elapsed_ms;
  r.total_cost_usd = cost;
  // The single status that counts as success, and it is matched exactly; it needs no recorded
  // action.
  if (exit_status == "Submitted") return r;
  std::string failure = "mini-swe-agent ended with exit_status `" + exit_status + "` after " + std::to_string(calls) +
                        " model call(s) instead of submitting";
  // Skips the detail when it would merely repeat the status already quoted.
  if (!exit_text.empty() && exit_text != exit_status) {
    failure += ": ";
    if (count_chars(exit_text) <= 600) {
      failure += exit_text;
    } else {
      // Keeps the first 600 characters, whereas cap_tail keeps the end; cutting at a character
      // offset leaves the UTF-8 whole.
      failure += exit_text.substr(0, char_offset(exit_text, 600));
      failure += "\u2026 (truncated)";
    }
  }
  // At least one action ran, so the failure travels inside the result and the answer, cost and
  // tool uses are kept. With none, the setup error below replaces the result entirely.
  if (!r.tool_uses.empty()) {
    r.is_error = true;
    r.error = std::move(failure);
    return r;
  }
  return InvokeError::setup(failure + " \u2014 no action ran, so no work exists to score");
}

}  // namespace gax_external_agents::runner
