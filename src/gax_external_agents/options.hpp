// The options that accompany one task handed to an external coding agent, read from the caller's
// JSON, and the time-out policies applied to them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_json/json.hpp"

namespace gax_external_agents::runner {

struct ImageAttachment {
  std::string path;
  // Kept but never consulted: every consumer decides by the file's own bytes.
  std::optional<std::string> media_type{};
};

struct InvokeOptions {
  bool isolate_network = false;
  bool isolate_config = false;
  std::optional<std::string> cwd{};
  std::optional<std::vector<std::string>> allowed_tools{};
  std::optional<std::uint32_t> max_turns{};
  std::optional<std::string> model{};
  std::optional<std::uint64_t> timeout_secs{};
  std::optional<std::string> mcp_endpoint{};
  std::vector<ImageAttachment> attachments{};
  std::optional<std::string> mcp_config_dir{};

  // An absent time-out becomes 300 seconds; then it is held to 1..3600.
  InvokeOptions with_public_timeout_policy() const;
};

std::expected<InvokeOptions, gax_json::Error> parse_options(std::string_view json);

// The time-out a run enforces: none when absent, at least one second otherwise.
std::optional<std::uint64_t> resolved_timeout_secs(std::optional<std::uint64_t> timeout_secs);

}  // namespace gax_external_agents::runner

GAX_JSON_DECLARE(gax_external_agents::runner::ImageAttachment)
GAX_JSON_DECLARE(gax_external_agents::runner::InvokeOptions)
