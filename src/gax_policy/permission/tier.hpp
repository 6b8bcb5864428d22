// The authority an action requires or a session is granted.
#pragma once

#include <optional>
#include <string_view>

#include "gax_json/json.hpp"

namespace gax_policy::permission {

// Ordered: a higher tier includes the lower ones. JSON: "read_only", "sandbox_edit", "full_access"
// (also the one-member object form {"read_only": null}).
enum class PermissionTier { read_only = 0, sandbox_edit = 1, full_access = 2 };

// "read_only", "sandbox_edit", "full_access".
std::string_view to_string(PermissionTier tier);

// Exact, case-sensitive spellings: "read" / "readonly" / "read_only", "edit" / "sandbox" /
// "sandbox_edit", "full" / "full_access"; anything else gives nothing.
std::optional<PermissionTier> permission_tier_from_str_opt(std::string_view text);

constexpr bool at_least(PermissionTier tier, PermissionTier floor) {
  return static_cast<int>(tier) >= static_cast<int>(floor);
}
constexpr PermissionTier lower_of(PermissionTier a, PermissionTier b) { return at_least(a, b) ? b : a; }
constexpr PermissionTier higher_of(PermissionTier a, PermissionTier b) { return at_least(a, b) ? a : b; }

}  // namespace gax_policy::permission

GAX_JSON_DECLARE(gax_policy::permission::PermissionTier)
