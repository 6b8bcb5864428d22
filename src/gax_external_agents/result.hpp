// The outcome of one invocation of an external agent and the folding of the agent's output into
// it: Claude Code's events, Codex's JSON lines, and mini-swe-agent's trajectory file.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_external_agents/protocol.hpp"
#include "gax_json/json.hpp"

namespace gax_external_agents::runner {

struct InvokeResult {
  std::string answer{};
  std::optional<std::string> session_id{};
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  std::vector<protocol::ToolUseRequest> tool_uses{};
  std::uint64_t duration_ms = 0;
  std::optional<double> total_cost_usd{};
  std::uint32_t dropped_attachments = 0;
  bool is_error = false;
  std::optional<std::string> error{};
  // Lines of the agent's output that were cut at the line cap, or read mended because they held
  // invalid UTF-8 or lone surrogate escapes (not part of the JSON form; the readers log them).
  std::uint64_t oversized_lines = 0;
  std::uint64_t lossy_lines = 0;
  // Descendants of the agent that could not be signalled (another user's) and still ran when the
  // run ended; they were not waited for. In the JSON form as left_behind_pids when there are any.
  std::vector<std::int64_t> left_behind{};
};

std::string to_json(const InvokeResult& r);

struct InvokeError {
  enum class Kind { spawn, setup, io, timeout, cancelled } kind = Kind::spawn;
  std::string text{};
  std::uint64_t seconds = 0;
  // As InvokeResult::left_behind; named at the end of message().
  std::vector<std::int64_t> left_behind{};

  static InvokeError spawn(std::string t) { return {Kind::spawn, std::move(t), 0, {}}; }
  static InvokeError setup(std::string t) { return {Kind::setup, std::move(t), 0, {}}; }
  static InvokeError io(std::string t) { return {Kind::io, std::move(t), 0, {}}; }
  static InvokeError timeout(std::uint64_t s) { return {Kind::timeout, {}, s, {}}; }
  static InvokeError cancelled() { return {Kind::cancelled, {}, 0, {}}; }
  std::string message() const;
};

using Emitter = std::function<void(protocol::StreamEvent)>;

void apply_event(InvokeResult& result, const protocol::StreamEvent& event);

struct CodexItemCall {
  std::string id;
  std::string name;
  struct Outcome {
    std::string output;
    bool is_error = false;
  };
  std::optional<Outcome> result{};
  boost::json::value input{};
};
CodexItemCall codex_item_call(std::string_view type, const boost::json::value& item);

protocol::StreamEvent synth_assistant_event(std::string session_id, boost::json::value block);
protocol::StreamEvent synth_tool_result_event(std::string session_id, std::string tool_use_id, std::string content,
                                              bool is_error);

// At most 4000 characters unchanged; a longer text becomes "…" and its last 4000 characters.
std::string cap_tail(std::string_view text);

// Claude Code's stream, one line at a time (the line without its end; bytes that are not UTF-8
// are replaced and the line read again).
class FastFold;

// Readable bytes past a line's end that padded_line() needs (they are read, never used).
inline constexpr std::size_t kLinePadding = 64;

class ClaudeFold {
 public:
  explicit ClaudeFold(Emitter emitter = {});
  ~ClaudeFold();
  void line(std::string_view text);
  // As line(), for a text followed by at least kLinePadding readable bytes of the same buffer: the
  // fast reader then reads it where it lies instead of copying it first.
  void padded_line(std::string_view text);
  // A line longer than the cap: skipped, and noted as a malformed line would be.
  void oversized_line(std::uint64_t bytes, std::uint64_t cap);
  InvokeResult& result() { return result_; }

 private:
  void fold_line(std::string_view text, bool padded);
  Emitter emitter_;
  InvokeResult result_;
  std::unique_ptr<FastFold> fast_;  // without an emitter
};

// Codex's JSON-lines stream (bytes that are not UTF-8 replaced, as for Claude Code).
class CodexFold {
 public:
  explicit CodexFold(Emitter emitter = {}) : emitter_(std::move(emitter)) {}
  void line(std::string_view text);
  // The end of the stream: the answer is the agent's messages joined; no message is an error.
  InvokeResult finish(std::uint64_t duration_ms);
  InvokeResult& result() { return result_; }

 private:
  void emit(protocol::StreamEvent ev) {
    if (emitter_) emitter_(std::move(ev));
  }
  Emitter emitter_;
  InvokeResult result_;
  std::string answer_;
};

// The result of a mini-swe-agent run from its trajectory file's text, or the set-up failure that
// says why the run cannot be scored.
std::variant<InvokeResult, InvokeError> parse_mini_trajectory(std::string_view text, std::uint64_t elapsed_ms);

}  // namespace gax_external_agents::runner

GAX_JSON_DECLARE(gax_external_agents::protocol::ToolUseRequest)
GAX_JSON_DECLARE(gax_external_agents::runner::InvokeResult)
