#include "gax_inference/generate.hpp"

#include "gax_json/record.hpp"

namespace gax_inference {

std::string_view display_name(RoutingWorkload w) {
  switch (w) {
    case RoutingWorkload::Interactive: return "Interactive";
    case RoutingWorkload::Batch: return "Batch";
    case RoutingWorkload::Background: return "Background";
    case RoutingWorkload::LocalPreferred: return "LocalPreferred";
    case RoutingWorkload::Fastest: return "Fastest";
    case RoutingWorkload::Quality: return "Quality";
  }
  return {};
}

RoutingWorkload effective_workload(const IntentHint* hint, RoutingWorkload requested) {
  if (hint == nullptr) return requested;
  if (hint->high_stakes) return RoutingWorkload::Quality;
  if (hint->prefer_fast) return RoutingWorkload::Fastest;
  if (hint->prefer_quality) return RoutingWorkload::Quality;
  if (hint->prefer_local) return RoutingWorkload::LocalPreferred;
  return requested;
}

std::optional<std::string_view> exact_pinned_model_id(std::string_view model) {
  if (!model.starts_with(kExactModelPin)) return std::nullopt;
  return model.substr(kExactModelPin.size());
}

std::string exact_model_pin(std::string_view id) {
  std::string out(kExactModelPin);
  out.append(id);
  return out;
}

bool request_needs_vision(const GenerateRequest& r) { return r.images && !r.images->empty(); }

bool request_has_video(const GenerateRequest& r) {
  if (!r.images) return false;
  for (const auto& b : *r.images)
    if (is_video(b)) return true;
  return false;
}

bool request_has_audio(const GenerateRequest& r) {
  if (!r.images) return false;
  for (const auto& b : *r.images)
    if (is_audio(b)) return true;
  return false;
}

namespace form {
// The record form of a request; its reader is wrapped to ask for at least `prompt` and `model`
// in the array form.
struct GenerateRequestForm : GenerateRequest {};
template <class M>
gax_json::Field<GenerateRequestForm, M> rf(std::string_view key, M GenerateRequest::*member) {
  return gax_json::Field<GenerateRequestForm, M>{key, member};
}
}  // namespace form
using form::GenerateRequestForm;
using form::rf;

}  // namespace gax_inference

GAX_JSON_DECLARE(gax_inference::GenerateRequestForm)

using gax_json::field;
namespace gi = gax_inference;

GAX_JSON_ENUM(gax_inference::ThinkingMode, "ThinkingMode", (gi::ThinkingMode::Auto, "auto"),
              (gi::ThinkingMode::On, "on"), (gi::ThinkingMode::Off, "off"))
GAX_JSON_ENUM(gax_inference::CacheTtl, "CacheTtl", (gi::CacheTtl::FiveMinutes, "five_minutes"),
              (gi::CacheTtl::OneHour, "one_hour"))
GAX_JSON_ENUM(gax_inference::RoutingWorkload, "RoutingWorkload", (gi::RoutingWorkload::Interactive, "interactive"),
              (gi::RoutingWorkload::Batch, "batch"), (gi::RoutingWorkload::Background, "background"),
              (gi::RoutingWorkload::LocalPreferred, "local_preferred"), (gi::RoutingWorkload::Fastest, "fastest"),
              (gi::RoutingWorkload::Quality, "quality"))
GAX_JSON_ENUM(gax_inference::TaskHint, "TaskHint", (gi::TaskHint::Chat, "chat"), (gi::TaskHint::Classify, "classify"),
              (gi::TaskHint::Reasoning, "reasoning"), (gi::TaskHint::Code, "code"))

GAX_JSON_RECORD(gax_inference::IntentHint, "IntentHint", field("task", &gi::IntentHint::task),
                field("require", &gi::IntentHint::require).defaulted(),
                field("exclude_models", &gi::IntentHint::exclude_models).defaulted(),
                field("strict_exclusions", &gi::IntentHint::strict_exclusions).defaulted(),
                field("prefer_local", &gi::IntentHint::prefer_local).defaulted(),
                field("prefer_fast", &gi::IntentHint::prefer_fast).defaulted(),
                field("prefer_quality", &gi::IntentHint::prefer_quality).defaulted(),
                field("high_stakes", &gi::IntentHint::high_stakes).defaulted(),
                field("require_ready", &gi::IntentHint::require_ready).defaulted())

GAX_JSON_RECORD(
    gax_inference::GenerateParams, "GenerateParams", field("temperature", &gi::GenerateParams::temperature).defaulted(),
    field("strict_model", &gi::GenerateParams::strict_model).defaulted(),
    field("top_p", &gi::GenerateParams::top_p).defaulted(), field("top_k", &gi::GenerateParams::top_k).defaulted(),
    field("max_tokens", &gi::GenerateParams::max_tokens).defaulted(),
    field("stop", &gi::GenerateParams::stop).defaulted(),
    field("budget_tokens", &gi::GenerateParams::budget_tokens).defaulted(),
    field("workload", &gi::GenerateParams::workload).defaulted(),
    field("tool_choice", &gi::GenerateParams::tool_choice),
    field("parallel_tool_calls", &gi::GenerateParams::parallel_tool_calls),
    field("thinking", &gi::GenerateParams::thinking).defaulted(),
    field("cache_ttl", &gi::GenerateParams::cache_ttl).defaulted(),
    field("estimated_cache_read_input_tokens", &gi::GenerateParams::estimated_cache_read_input_tokens).defaulted(),
    field("estimated_cache_write_input_tokens", &gi::GenerateParams::estimated_cache_write_input_tokens).defaulted())

GAX_JSON_RECORD(gax_inference::response_format::JsonSchema, "variant ResponseFormat::JsonSchema",
                field("schema", &gi::response_format::JsonSchema::schema),
                field("strict", &gi::response_format::JsonSchema::strict).defaulted(),
                field("name", &gi::response_format::JsonSchema::name))

// The bare format: whatever stands beside its tag (members or further elements) is ignored.
std::expected<gi::response_format::JsonObject, gax_json::Error> gax_json::Codec<gi::response_format::JsonObject>::read(
    const gax_json::Node& n) {
  if (!n.is_object() && !n.is_array()) return std::unexpected(gax_json::invalid_type(n, expecting()));
  return gi::response_format::JsonObject{};
}
void gax_json::Codec<gi::response_format::JsonObject>::write(gax_json::Writer& w,
                                                             const gi::response_format::JsonObject&) {
  w.begin_object();
  w.end_object();
}
void gax_json::Codec<gi::response_format::JsonObject>::write_members(gax_json::Writer&,
                                                                     const gi::response_format::JsonObject&) {}
std::string_view gax_json::Codec<gi::response_format::JsonObject>::expecting() {
  return "struct variant ResponseFormat::JsonObject";
}

GAX_JSON_TAGGED(gax_inference::ResponseFormat, "ResponseFormat", "type",
                (gi::response_format::JsonSchema, "json_schema"), (gi::response_format::JsonObject, "json_object"))

GAX_JSON_RECORD(gax_inference::GenerateRequestForm, "GenerateRequest", gi::rf("prompt", &gi::GenerateRequest::prompt),
                gi::rf("model", &gi::GenerateRequest::model),
                gi::rf("params", &gi::GenerateRequest::params).defaulted(),
                gi::rf("context", &gi::GenerateRequest::context),
                gi::rf("context_stable_prefix", &gi::GenerateRequest::context_stable_prefix),
                gi::rf("tools", &gi::GenerateRequest::tools), gi::rf("images", &gi::GenerateRequest::images),
                gi::rf("messages", &gi::GenerateRequest::messages),
                gi::rf("cache_control", &gi::GenerateRequest::cache_control).defaulted(),
                gi::rf("response_format", &gi::GenerateRequest::response_format),
                gi::rf("intent", &gi::GenerateRequest::intent), gi::rf("client_ref", &gi::GenerateRequest::client_ref),
                gi::rf("expected_row_digest", &gi::GenerateRequest::expected_row_digest),
                gi::rf("expected_catalog_revision", &gi::GenerateRequest::expected_catalog_revision))

std::expected<gi::GenerateRequest, gax_json::Error> gax_json::Codec<gi::GenerateRequest>::read(
    const gax_json::Node& n) {
  // The positional form names the model explicitly (null for none): a prompt alone is too short.
  if (n.is_array() && n.size() == 1 && !n.incomplete())
    return std::unexpected(gax_json::invalid_length(n, 1, "struct GenerateRequest with 14 elements"));
  auto r = gax_json::Codec<gi::GenerateRequestForm>::read(n);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(static_cast<gi::GenerateRequest&>(*r));
}
void gax_json::Codec<gi::GenerateRequest>::write(gax_json::Writer& w, const gi::GenerateRequest& v) {
  gax_json::Codec<gi::GenerateRequestForm>::write(w, gi::GenerateRequestForm{v});
}
void gax_json::Codec<gi::GenerateRequest>::write_members(gax_json::Writer& w, const gi::GenerateRequest& v) {
  gax_json::Codec<gi::GenerateRequestForm>::write_members(w, gi::GenerateRequestForm{v});
}
std::string_view gax_json::Codec<gi::GenerateRequest>::expecting() { return "struct GenerateRequest"; }
