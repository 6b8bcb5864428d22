// The invocation-chain guard: GAX_INVOKED_BY carries the ids of the external agents between the
// top-level process and this one, oldest first, so that agents invoking agents can neither loop
// nor grow without bound (GAX_AGENT_MAX_CHAIN, default 3).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gax_home {
class Env;
}

namespace gax_external_agents::recursion {

inline constexpr std::string_view kInvokedByVar = "GAX_INVOKED_BY";
inline constexpr std::string_view kMaxChainVar = "GAX_AGENT_MAX_CHAIN";

std::vector<std::string> ancestry(const gax_home::Env& env);
std::uint64_t max_chain(const gax_home::Env& env);
// The chain a child spawned for `id` receives: the current chain with the normalised id appended.
std::string child_ancestry(const gax_home::Env& env, std::string_view id);
// Nothing when the spawn may go ahead, else why not.
std::optional<std::string> spawn_block_reason(const gax_home::Env& env, std::string_view id);

}  // namespace gax_external_agents::recursion
