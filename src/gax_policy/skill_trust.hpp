// The skill trust gate: a skill's provenance gives a trust tier, the trust tier a permission
// ceiling, and a requested tier is allowed, downgraded to the ceiling, or denied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gax_json/json.hpp"
#include "gax_policy/permission/tier.hpp"

namespace gax_policy::skill_trust {

using permission::PermissionTier;

enum class SkillSource { official, first_party, community, unknown };

// Every key optional in JSON; unknown keys ignored.
struct SkillProvenance {
  bool signed_ = false;  // JSON "signed"
  bool signer_trusted = false;
  bool scanned = false;
  std::uint64_t vulnerabilities = 0;
  SkillSource source = SkillSource::unknown;
  std::uint64_t success_count = 0;
  std::uint64_t fail_count = 0;
};

// Lowest to highest.
enum class TrustTier { untrusted, community, verified, official };
// "Untrusted", "Community", "Verified", "Official" (as reasons write it).
std::string_view display_name(TrustTier tier);

enum class DeploymentOutcome { allow, downgrade, deny };

// "ceiling" and "granted" are always written, null when denied.
struct SkillDeploymentDecision {
  TrustTier trust = TrustTier::untrusted;
  std::optional<PermissionTier> ceiling;
  std::optional<PermissionTier> granted;
  DeploymentOutcome outcome = DeploymentOutcome::deny;
  std::string reason;
};

// Pure; never fails.
SkillDeploymentDecision gate_skill_deployment(const SkillProvenance& provenance, PermissionTier requested);

}  // namespace gax_policy::skill_trust

GAX_JSON_DECLARE(gax_policy::skill_trust::SkillSource)
GAX_JSON_DECLARE(gax_policy::skill_trust::SkillProvenance)
GAX_JSON_DECLARE(gax_policy::skill_trust::TrustTier)
GAX_JSON_DECLARE(gax_policy::skill_trust::DeploymentOutcome)
GAX_JSON_DECLARE(gax_policy::skill_trust::SkillDeploymentDecision)
