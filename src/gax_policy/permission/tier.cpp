#include "gax_policy/permission/tier.hpp"

#include "gax_json/record.hpp"

namespace gax_policy::permission {

std::string_view to_string(PermissionTier tier) {
  switch (tier) {
    case PermissionTier::read_only: return "read_only";
    case PermissionTier::sandbox_edit: return "sandbox_edit";
    case PermissionTier::full_access: return "full_access";
  }
  return "full_access";
}

std::optional<PermissionTier> permission_tier_from_str_opt(std::string_view text) {
  if (text == "read" || text == "readonly" || text == "read_only") return PermissionTier::read_only;
  if (text == "edit" || text == "sandbox" || text == "sandbox_edit") return PermissionTier::sandbox_edit;
  if (text == "full" || text == "full_access") return PermissionTier::full_access;
  return std::nullopt;
}

}  // namespace gax_policy::permission

GAX_JSON_ENUM(gax_policy::permission::PermissionTier, "PermissionTier",
              (gax_policy::permission::PermissionTier::read_only, "read_only"),
              (gax_policy::permission::PermissionTier::sandbox_edit, "sandbox_edit"),
              (gax_policy::permission::PermissionTier::full_access, "full_access"))
