// Skill records, their stored JSON form, and the skill fingerprint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gax_base/time.hpp"
#include "gax_json/value.hpp"
#include "gax_memory/graph.hpp"
#include "gax_policy/permission/tier.hpp"

namespace gax_memory {

struct StructuredTrigger {
  std::string kind;
  gax_json::Value signature;
  bool operator==(const StructuredTrigger& o) const;
};

struct SkillTrigger {
  std::string persona;
  std::string url_pattern;
  std::vector<std::string> task_keywords;
  std::optional<StructuredTrigger> structured;
  bool operator==(const SkillTrigger&) const = default;
};

struct SkillStats {
  std::uint64_t success_count = 0;
  std::uint64_t fail_count = 0;
  bool degraded = false;
  bool broken_for_repair = false;
  std::optional<double> completion_rate;
  std::optional<std::uint64_t> complaint_count;
  std::optional<Timestamp> last_used_at;
  bool operator==(const SkillStats&) const = default;
};

enum class SkillStatus : std::uint8_t { active, provisional };

// The whole system ("global") or one named domain.
struct SkillScope {
  std::optional<std::string> domain;  // absent: global

  static SkillScope global() { return {}; }
  static SkillScope of_domain(std::string d) { return {std::move(d)}; }
  bool is_global() const { return !domain.has_value(); }
  bool operator==(const SkillScope&) const = default;
};

struct RejectedCandidate {
  std::string reason;
  std::string description;
  bool operator==(const RejectedCandidate&) const = default;
};

struct SkillRevision {
  std::uint64_t version = 0;
  std::optional<std::uint64_t> predecessor_version;
  std::string diagnosis;
  std::string evidence;
  std::string outcome;
  std::vector<RejectedCandidate> rejected;
  Timestamp at{};
  bool operator==(const SkillRevision&) const = default;
};

struct SkillMeta {
  std::string name;
  std::string code;
  std::string platform;
  std::string description;
  SkillTrigger trigger;
  SkillScope scope;
  std::string when_to_apply;
  SkillStats stats;
  std::uint64_t version = 1;
  std::optional<std::string> tenant_id;
  SkillStatus status = SkillStatus::active;
  std::optional<std::string> incumbent;
  // The tier a skill may be deployed at; stored and copied only.
  std::optional<gax_policy::permission::PermissionTier> deployment_tier;
  std::vector<SkillRevision> revision_history;

  // Compact JSON text in declaration order.
  std::string encode() const;
  // The record held by a skill or retired-skill node; absent for other kinds or bad content.
  static std::optional<SkillMeta> from_node(const MemNode& node);
  static std::optional<SkillMeta> decode(std::string_view text);
  bool operator==(const SkillMeta&) const = default;
};

// SipHash-1-3 (zero key) over the normalised name, description and code, each followed by 0xFF.
std::uint64_t skill_fingerprint(std::string_view name, std::string_view description, std::string_view code);

namespace skill_fingerprint_detail {
// Full lower-casing, white-space runs collapsed to one blank, ends trimmed.
std::string normalize(std::string_view text);
// SipHash with c compression and d finalisation rounds over `data`.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data, int c_rounds, int d_rounds);
}  // namespace skill_fingerprint_detail

}  // namespace gax_memory

GAX_JSON_DECLARE(gax_memory::StructuredTrigger)
GAX_JSON_DECLARE(gax_memory::SkillTrigger)
GAX_JSON_DECLARE(gax_memory::SkillStats)
GAX_JSON_DECLARE(gax_memory::SkillStatus)
GAX_JSON_DECLARE(gax_memory::SkillScope)
GAX_JSON_DECLARE(gax_memory::RejectedCandidate)
GAX_JSON_DECLARE(gax_memory::SkillRevision)
GAX_JSON_DECLARE(gax_memory::SkillMeta)
