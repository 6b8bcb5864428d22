// The host-facing entry points: the process-wide cache of the last detection (listing answers
// from it, detecting replaces it), health reports for all agents or one, and an invocation from
// the caller's options text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gax_async/sync.hpp"
#include "gax_async/task.hpp"
#include "gax_external_agents/host.hpp"
#include "gax_external_agents/runner.hpp"
#include "gax_external_agents/types.hpp"

namespace gax_external_agents::entry {

// Absent until the first listing or detection; then only ever replaced whole, never expired.
class DetectionCache {
 public:
  gax_async::Mutex mutex;
  std::optional<std::vector<types::ExternalAgentSpec>> list;
};
std::shared_ptr<DetectionCache> process_detection_cache();

// The cached list (detected on first use), with fresh-or-cached health when asked.
gax_async::Task<std::vector<types::ExternalAgentSpec>> list_external(Host host, std::shared_ptr<DetectionCache> cache,
                                                                     bool include_health);
// A fresh detection (health forced when asked), stored in the cache without the live reports.
gax_async::Task<std::vector<types::ExternalAgentSpec>> detect_external(Host host, std::shared_ptr<DetectionCache> cache,
                                                                       bool include_health);

using HealthAnswer = std::variant<std::vector<health::ExternalAgentHealth>, health::ExternalAgentHealth>;
// All agents' reports, or one agent's; an unknown id: "no detected external agent with id `{}`".
gax_async::Task<std::expected<HealthAnswer, std::string>> health_external(Host host, std::optional<std::string> id,
                                                                          bool force);

// The caller's options text (none: "{}"; blank: defaults), made definite by the public time-out
// policy; a text that is not an options object: "invalid options: {}".
std::expected<runner::InvokeOptions, std::string> options_from_text(const std::optional<std::string>& text);

}  // namespace gax_external_agents::entry
