// The events an external agent reports while it runs: the typed form of one line of Claude Code's
// stream-json output, also the one vocabulary in which every agent's progress is handed to an
// invocation's event emitter.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_external_agents::protocol {

struct SystemEventData {
  std::string subtype;
  std::string session_id;
  std::optional<std::string> model{};
  std::optional<std::string> cwd{};
  std::vector<std::string> tools{};
  std::optional<std::string> permission_mode{};
  std::optional<std::string> claude_code_version{};
  boost::json::object extra{};  // members that name no field, unchanged
};

struct AssistantEventData {
  boost::json::value message{};
  std::string session_id;
  std::string uuid;
  std::optional<std::string> parent_tool_use_id{};
};

struct UserEventData {
  boost::json::value message{};
  std::string session_id;
  std::string uuid;
};

struct ResultEventData {
  std::string subtype;
  bool is_error = false;
  std::optional<std::uint64_t> duration_ms{};
  std::optional<std::uint64_t> duration_api_ms{};
  std::optional<std::uint32_t> num_turns{};
  std::optional<std::string> result{};
  std::string session_id;
  std::optional<double> total_cost_usd{};
  std::optional<std::string> stop_reason{};
  std::optional<std::string> terminal_reason{};
  boost::json::value usage{};
  boost::json::value model_usage{};
  boost::json::object extra{};
};

struct RateLimitEventData {
  boost::json::value rate_limit_info{};
  std::string session_id;
  std::string uuid;
};

struct OtherEvent {
  std::string type;
};

using StreamEvent =
    std::variant<SystemEventData, AssistantEventData, UserEventData, ResultEventData, RateLimitEventData, OtherEvent>;

// One observed tool call of an agent; never executed here.
struct ToolUseRequest {
  std::string id;
  std::string name;
  boost::json::value input{};
};

// Nothing for a blank line (Unicode white space only), the reader's error, or the event.
std::expected<std::optional<StreamEvent>, gax_json::Error> parse_line(std::string_view line);

// As parse_line, for a reader that keeps only what a result needs: the same events and the same
// errors, but the members no result uses (messages, usage, extras) are checked and not built,
// and the tool-use blocks of an assistant message are collected into `tool_uses` instead.
std::expected<std::optional<StreamEvent>, gax_json::Error> parse_line_for_fold(std::string_view line,
                                                                               std::vector<ToolUseRequest>& tool_uses);

// The event written back as one JSON object (for hosts that follow a run); "type" first.
std::string to_json(const StreamEvent& ev);

}  // namespace gax_external_agents::protocol
