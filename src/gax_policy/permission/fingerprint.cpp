#include "gax_policy/permission/fingerprint.hpp"

namespace gax_policy::permission {

gax_json::Value canonical_json(const gax_json::Value& value) { return gax_json::sorted(value); }

std::string action_fingerprint(const gax_ir::Action& action) {
  std::string out(gax_ir::to_string(action.type));
  out.push_back('|');
  out.append(action.tool ? *action.tool : std::string("-"));
  out.push_back('|');
  // The parameter map iterates in key byte order and the writer sorts nested members, so this is
  // the compact text of the canonical parameter object.
  gax_json::Object params;
  for (const auto& [key, value] : action.parameters) params.emplace(key, value);
  gax_json::write(out, gax_json::Value(std::move(params)));
  return out;
}

}  // namespace gax_policy::permission
