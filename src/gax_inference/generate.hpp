// The request of every text generation, its parameters and the caller's routing hint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_context/work_context.hpp"
#include "gax_inference/internal/capability.hpp"
#include "gax_inference/messages.hpp"
#include "gax_json/json.hpp"

namespace gax_inference {

enum class ThinkingMode : std::uint8_t { Auto, On, Off };
enum class CacheTtl : std::uint8_t { FiveMinutes, OneHour };
// What the caller optimises for: the router's scoring weights and selection rule.
enum class RoutingWorkload : std::uint8_t { Interactive, Batch, Background, LocalPreferred, Fastest, Quality };
std::string_view display_name(RoutingWorkload w);  // "LocalPreferred"

enum class TaskHint : std::uint8_t { Chat, Classify, Reasoning, Code };

// The caller's routing hint: task kind, required capabilities, excluded models, preferences.
struct IntentHint {
  std::optional<TaskHint> task;
  std::vector<ModelCapability> require;
  std::vector<std::string> exclude_models;
  bool strict_exclusions = false;
  bool prefer_local = false;
  bool prefer_fast = false;
  bool prefer_quality = false;
  bool high_stakes = false;
  bool require_ready = false;
  friend bool operator==(const IntentHint&, const IntentHint&) = default;
};

// The workload a hint implies: the first set flag of high_stakes (quality), prefer_fast (fastest),
// prefer_quality (quality), prefer_local (local_preferred); otherwise the request's own.
RoutingWorkload effective_workload(const IntentHint* hint, RoutingWorkload requested);

struct GenerateParams {
  double temperature = 0.7;
  bool strict_model = false;  // never degrade to an on-device model
  double top_p = 0.9;
  std::uint64_t top_k = 0;          // 0: no limit
  std::uint64_t max_tokens = 4096;  // 4096 counts as "not chosen by the caller"
  std::vector<std::string> stop;
  std::uint64_t budget_tokens = 0;  // thinking budget; 0: none given
  RoutingWorkload workload = RoutingWorkload::Interactive;
  std::optional<std::string> tool_choice;
  std::optional<bool> parallel_tool_calls;
  ThinkingMode thinking = ThinkingMode::Auto;
  CacheTtl cache_ttl = CacheTtl::FiveMinutes;
  std::uint64_t estimated_cache_read_input_tokens = 0;
  std::uint64_t estimated_cache_write_input_tokens = 0;
  friend bool operator==(const GenerateParams&, const GenerateParams&) = default;
};
inline constexpr std::uint64_t kDefaultMaxTokens = 4096;

namespace response_format {
struct JsonSchema {
  gax_json::Value schema;
  bool strict = false;
  std::optional<std::string> name;
  friend bool operator==(const JsonSchema&, const JsonSchema&) = default;
};
struct JsonObject {
  friend bool operator==(const JsonObject&, const JsonObject&) = default;
};
}  // namespace response_format
// Tagged by "type": json_schema, json_object.
using ResponseFormat = std::variant<response_format::JsonSchema, response_format::JsonObject>;

struct GenerateRequest {
  std::string prompt;
  std::optional<std::string> model;  // a catalogue id or a model name; absent: the router chooses
  GenerateParams params;
  std::optional<std::string> context;
  std::optional<std::string> context_stable_prefix;
  std::optional<std::vector<gax_json::Value>> tools;
  std::optional<std::vector<ContentBlock>> images;
  std::optional<std::vector<Message>> messages;
  bool cache_control = false;
  std::optional<ResponseFormat> response_format;
  std::optional<IntentHint> intent;
  std::optional<std::string> client_ref;  // opaque to the engine
  std::optional<std::string> expected_row_digest;
  std::optional<std::string> expected_catalog_revision;
  // Not part of the JSON form: set by code that acts for a work context.
  std::optional<gax_context::WorkContext> work_context;
  friend bool operator==(const GenerateRequest&, const GenerateRequest&) = default;
};

// The 20-byte marker (a NUL byte, then "gax-exact-model-id:") that pins the catalogue id after it.
inline constexpr std::string_view kExactModelPin{"\0gax-exact-model-id:", 20};
// The pinned id of a model text that begins with the marker; nothing otherwise.
std::optional<std::string_view> exact_pinned_model_id(std::string_view model);
std::string exact_model_pin(std::string_view id);

// Media of the request's images: any block at all, video blocks, audio blocks.
bool request_needs_vision(const GenerateRequest& r);
bool request_has_video(const GenerateRequest& r);
bool request_has_audio(const GenerateRequest& r);

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::ThinkingMode)
GAX_JSON_DECLARE(gax_inference::CacheTtl)
GAX_JSON_DECLARE(gax_inference::RoutingWorkload)
GAX_JSON_DECLARE(gax_inference::TaskHint)
GAX_JSON_DECLARE(gax_inference::IntentHint)
GAX_JSON_DECLARE(gax_inference::GenerateParams)
GAX_JSON_DECLARE(gax_inference::response_format::JsonSchema)
GAX_JSON_DECLARE(gax_inference::response_format::JsonObject)
GAX_JSON_DECLARE(gax_inference::ResponseFormat)
GAX_JSON_DECLARE(gax_inference::GenerateRequest)
