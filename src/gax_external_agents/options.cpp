#include "gax_external_agents/options.hpp"

#include <algorithm>

#include "gax_json/record.hpp"

using gax_external_agents::runner::ImageAttachment;
using gax_external_agents::runner::InvokeOptions;
using gax_json::field;

GAX_JSON_RECORD(ImageAttachment, "ImageAttachment", field("path", &ImageAttachment::path),
                field("media_type", &ImageAttachment::media_type), gax_json::count_extra_elements)

GAX_JSON_RECORD(InvokeOptions, "InvokeOptions", field("isolate_network", &InvokeOptions::isolate_network).defaulted(),
                field("isolate_config", &InvokeOptions::isolate_config).defaulted(), field("cwd", &InvokeOptions::cwd),
                field("allowed_tools", &InvokeOptions::allowed_tools), field("max_turns", &InvokeOptions::max_turns),
                field("model", &InvokeOptions::model), field("timeout_secs", &InvokeOptions::timeout_secs),
                field("mcp_endpoint", &InvokeOptions::mcp_endpoint),
                field("attachments", &InvokeOptions::attachments).defaulted(),
                field("mcp_config_dir", &InvokeOptions::mcp_config_dir), gax_json::count_extra_elements)

namespace gax_external_agents::runner {

InvokeOptions InvokeOptions::with_public_timeout_policy() const {
  InvokeOptions o = *this;
  o.timeout_secs = std::clamp<std::uint64_t>(timeout_secs.value_or(300), 1, 3600);
  return o;
}

std::expected<InvokeOptions, gax_json::Error> parse_options(std::string_view json) {
  return gax_json::from_str<InvokeOptions>(json);
}

std::optional<std::uint64_t> resolved_timeout_secs(std::optional<std::uint64_t> timeout_secs) {
  if (!timeout_secs) return std::nullopt;
  return std::max<std::uint64_t>(*timeout_secs, 1);
}

}  // namespace gax_external_agents::runner
