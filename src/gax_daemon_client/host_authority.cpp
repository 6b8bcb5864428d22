#include <algorithm>
#include <array>
#include <string_view>

#include "gax_daemon_client/client.hpp"

namespace gax_daemon_client {
namespace {

// Sorted, for binary search.
constexpr std::array<std::string_view, 85> kHostMethods = {"agent_permissions.evaluate_tool",
                                                           "agent_permissions.list_grants",
                                                           "agent_permissions.reset",
                                                           "agent_permissions.reset_tool",
                                                           "agent_permissions.revoke_grant",
                                                           "agent_permissions.set",
                                                           "agent_permissions.set_default",
                                                           "agent_permissions.set_tool",
                                                           "agents.install",
                                                           "agents.message.approve",
                                                           "agents.message.pending",
                                                           "agents.remove",
                                                           "agents.upsert",
                                                           "assistant.identity.set",
                                                           "auth.accounts",
                                                           "auth.authority_hint",
                                                           "auth.complete",
                                                           "auth.completion_status",
                                                           "auth.default_context.clear",
                                                           "auth.default_context.get",
                                                           "auth.default_context.set",
                                                           "auth.logout",
                                                           "auth.organizations",
                                                           "auth.remove_account",
                                                           "auth.resolve_context",
                                                           "auth.snapshot",
                                                           "auth.start",
                                                           "auth.status",
                                                           "auth.switch_account",
                                                           "auth.switch_org",
                                                           "concierge.maintain",
                                                           "declagents.remove",
                                                           "declagents.revert",
                                                           "declagents.set_enabled",
                                                           "diagnostics.secret_store_activity",
                                                           "fleet.worker.set",
                                                           "lattice.connect.accept",
                                                           "lattice.connect.confirm",
                                                           "lattice.connect.inspect",
                                                           "lattice.connect.invite",
                                                           "lattice.connect.share",
                                                           "lattice.connections",
                                                           "lattice.directory",
                                                           "lattice.disconnect",
                                                           "lattice.knock",
                                                           "lattice.knock.accept",
                                                           "lattice.knock.block",
                                                           "lattice.knock.decline",
                                                           "lattice.knock.settings",
                                                           "lattice.knock.withdraw",
                                                           "lattice.knocks",
                                                           "lattice.org.attest",
                                                           "lattice.org.policy",
                                                           "lattice.org.revoke",
                                                           "lattice.org.rule.add",
                                                           "lattice.org.rule.remove",
                                                           "lattice.org.rules",
                                                           "lattice.org.status",
                                                           "lattice.requests",
                                                           "lattice.respond",
                                                           "messaging.config.get",
                                                           "messaging.config.set",
                                                           "messaging.pairing.start",
                                                           "messaging.pairing.status",
                                                           "messaging.status",
                                                           "messaging.test_send",
                                                           "models.adopt",
                                                           "models.install",
                                                           "models.pull",
                                                           "models.remove",
                                                           "models.resource_policy.set",
                                                           "models.retire",
                                                           "models.storage_roots",
                                                           "openrouter.auth_cancel",
                                                           "openrouter.auth_start",
                                                           "openrouter.disconnect",
                                                           "openrouter.status",
                                                           "peers.cert_conflict_clear",
                                                           "peers.cert_status",
                                                           "permission.approve",
                                                           "permission.reject",
                                                           "permission.set_tier",
                                                           "session.clear_halt",
                                                           "tasks.schedule",
                                                           "tasks.unschedule"};

static_assert(std::is_sorted(kHostMethods.begin(), kHostMethods.end()));

}  // namespace

bool method_accepts_host_authority(std::string_view method) {
  if (std::binary_search(kHostMethods.begin(), kHostMethods.end(), method)) return true;
  for (std::string_view m : {"agents.start", "agents.stop", "agents.restart", "lattice.find", "lattice.join",
                             "lattice.leave", "lattice.nodes"})
    if (method == m) return true;
  return false;
}

}  // namespace gax_daemon_client
