#include "gax_policy/skill_trust.hpp"

#include "gax_json/record.hpp"

namespace gax_policy::skill_trust {

std::string_view display_name(TrustTier tier) {
  switch (tier) {
    case TrustTier::untrusted: return "Untrusted";
    case TrustTier::community: return "Community";
    case TrustTier::verified: return "Verified";
    case TrustTier::official: return "Official";
  }
  return "Untrusted";
}

SkillDeploymentDecision gate_skill_deployment(const SkillProvenance& p, PermissionTier requested) {
  auto deny = [] {
    return SkillDeploymentDecision{TrustTier::untrusted, std::nullopt, std::nullopt, DeploymentOutcome::deny,
                                   "skill is Untrusted: deployment denied (unsigned/unscanned, vulnerable, or "
                                   "degraded provenance)"};
  };
  // Degraded: more failures than successes plus a margin of two (computed without overflow).
  const bool degraded = p.fail_count > p.success_count && p.fail_count - p.success_count > 2;
  if (degraded || p.vulnerabilities != 0) return deny();

  TrustTier trust = TrustTier::untrusted;
  if (p.signed_ && p.signer_trusted && p.scanned && p.source == SkillSource::official) {
    trust = TrustTier::official;
  } else if (p.signed_) {
    trust = p.scanned ? TrustTier::verified : TrustTier::untrusted;
  } else {
    trust = p.scanned ? TrustTier::community : TrustTier::untrusted;
  }

  PermissionTier ceiling = PermissionTier::read_only;
  switch (trust) {
    case TrustTier::official: ceiling = PermissionTier::full_access; break;
    case TrustTier::verified: ceiling = PermissionTier::sandbox_edit; break;
    case TrustTier::community: ceiling = PermissionTier::read_only; break;
    case TrustTier::untrusted: return deny();
  }

  const std::string who = "skill is " + std::string(display_name(trust)) + ": ";
  const std::string ceiling_text(permission::to_string(ceiling));
  if (permission::at_least(ceiling, requested)) {
    return SkillDeploymentDecision{
        trust, ceiling, requested, DeploymentOutcome::allow,
        who + "granted " + std::string(permission::to_string(requested)) + " (\u2264 " + ceiling_text + " ceiling)"};
  }
  return SkillDeploymentDecision{trust, ceiling, ceiling, DeploymentOutcome::downgrade,
                                 who + "requested " + std::string(permission::to_string(requested)) + " exceeds the " +
                                     ceiling_text + " ceiling \u2014 downgraded to " + ceiling_text};
}

}  // namespace gax_policy::skill_trust

using gax_json::field;
// Named one by one, not with a using-directive, so that the names reach no other file compiled in
// the same batch beyond these types.
using gax_policy::skill_trust::DeploymentOutcome;
using gax_policy::skill_trust::SkillDeploymentDecision;
using gax_policy::skill_trust::SkillProvenance;
using gax_policy::skill_trust::SkillSource;
using gax_policy::skill_trust::TrustTier;

GAX_JSON_ENUM(gax_policy::skill_trust::SkillSource, "SkillSource", (SkillSource::official, "official"),
              (SkillSource::first_party, "first_party"), (SkillSource::community, "community"),
              (SkillSource::unknown, "unknown"))
GAX_JSON_RECORD(gax_policy::skill_trust::SkillProvenance, "SkillProvenance",
                field("signed", &SkillProvenance::signed_).defaulted(),
                field("signer_trusted", &SkillProvenance::signer_trusted).defaulted(),
                field("scanned", &SkillProvenance::scanned).defaulted(),
                field("vulnerabilities", &SkillProvenance::vulnerabilities).defaulted(),
                field("source", &SkillProvenance::source).defaulted(),
                field("success_count", &SkillProvenance::success_count).defaulted(),
                field("fail_count", &SkillProvenance::fail_count).defaulted())
GAX_JSON_ENUM(gax_policy::skill_trust::TrustTier, "TrustTier", (TrustTier::untrusted, "untrusted"),
              (TrustTier::community, "community"), (TrustTier::verified, "verified"), (TrustTier::official, "official"))
GAX_JSON_ENUM(gax_policy::skill_trust::DeploymentOutcome, "DeploymentOutcome", (DeploymentOutcome::allow, "allow"),
              (DeploymentOutcome::downgrade, "downgrade"), (DeploymentOutcome::deny, "deny"))
GAX_JSON_RECORD(gax_policy::skill_trust::SkillDeploymentDecision, "SkillDeploymentDecision",
                field("trust", &SkillDeploymentDecision::trust),
                field("ceiling", &SkillDeploymentDecision::ceiling).write_null(),
                field("granted", &SkillDeploymentDecision::granted).write_null(),
                field("outcome", &SkillDeploymentDecision::outcome), field("reason", &SkillDeploymentDecision::reason))
