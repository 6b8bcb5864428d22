// Finding the external agents installed for the user: which executable of each would run (a pin
// variable, else PATH without scratch folders), its version from a short probe, how it is signed
// in, and whether it can run at all.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gax_async/task.hpp"
#include "gax_external_agents/host.hpp"
#include "gax_external_agents/types.hpp"

namespace gax_external_agents::detection {

std::vector<std::string> production_scratch_prefixes();
std::string pin_env_var(std::string_view wire_id);
std::optional<std::string> pinned_binary(const gax_home::Env& env, std::string_view wire_id);
std::vector<std::string> resolve_candidates(std::string_view binary, std::string_view path_text,
                                            const std::vector<std::string>& prefixes);
std::optional<std::string> precheck_reason(const std::string& path);

std::optional<std::string> first_versionish_token(std::string_view text);
std::optional<std::string> mini_swe_agent_version(std::string_view text);

gax_async::Task<std::optional<types::ExternalAgentSpec>> detect_one(Host host, types::AdapterId id,
                                                                    std::string path_text, std::filesystem::path home,
                                                                    std::vector<std::string> prefixes);
// Every adapter at once; the found ones sorted by id.
gax_async::Task<std::vector<types::ExternalAgentSpec>> detect_with_paths(Host host, std::string path_text,
                                                                         std::filesystem::path home);
// PATH and the home directory ("/" when none) from the host.
gax_async::Task<std::vector<types::ExternalAgentSpec>> detect(Host host);

}  // namespace gax_external_agents::detection
