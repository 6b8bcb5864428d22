#include "gax_validator/validator.hpp"

#include "gax_base/unicode.hpp"
#include "gax_json/value.hpp"
#include "gax_validator/internal/json_schema.hpp"

namespace gax_validator {
namespace {

void check_tool(const gax_ir::Action& action, const std::string& tool, const ToolLookup& tools,
                std::vector<ValidationError>& errors) {
  auto add = [&](std::string message) { errors.push_back(ValidationError{action.id, std::move(message)}); };
  // The tool's name is the caller's text: its errors, handed back inside results, quote an excerpt.
  const std::string quoted = gax_base::excerpt(tool);
  const gax_ir::ToolSchema* schema = tools ? tools(tool) : nullptr;
  if (schema == nullptr) {
    add("tool '" + quoted + "' is not registered");
    return;
  }
  if (!schema->parameters.is_object()) return;
  const gax_json::Object& declared = schema->parameters.get_object();
  if (const auto* required = declared.if_contains("required"); required && required->is_array()) {
    for (const auto& name : required->get_array()) {
      if (!name.is_string()) continue;
      const std::string key(name.get_string());
      if (!action.parameters.contains(key))
        add("missing required parameter '" + gax_base::excerpt(key) + "' for tool '" + quoted + "'");
    }
  }
  if (declared.empty()) return;
  auto compiled = JsonSchema::compile(schema->parameters);
  if (!compiled) {
    add("tool '" + quoted + "' has an invalid registered JSON Schema: " + compiled.error());
    return;
  }
  gax_json::Object params;
  for (const auto& [key, value] : action.parameters) params.emplace(key, value);
  for (auto& v : compiled->validate(gax_json::Value(std::move(params)))) {
    add("tool '" + quoted + "' parameter validation: " + v.message + " (at " + v.location + ")");
  }
}

}  // namespace

ValidationResult validate_action(const gax_ir::Action& action, const gax_ir::StateView& state,
                                 const ToolLookup& tools) {
  ValidationResult result{action.id, {}};
  auto& errors = result.errors;
  if (action.tool) check_tool(action, *action.tool, tools, errors);

  if (action.compensation) {
    if (const auto* comp = std::get_if<gax_ir::ToolCompensation>(&*action.compensation)) {
      if (!tools || tools(comp->tool) == nullptr) {
        errors.push_back(
            ValidationError{action.id, "compensation tool '" + gax_base::excerpt(comp->tool) + "' is not registered"});
      }
    }
  }
  for (const auto& pre : action.preconditions) {
    if (auto ok = gax_ir::check_precondition(pre, state); !ok) {
      errors.push_back(ValidationError{action.id, std::move(ok.error())});
    }
  }
  for (const auto& key : action.state_dependencies) {
    if (!state.key_exists(key))
      errors.push_back(ValidationError{action.id, "state dependency '" + key + "' not found"});
  }
  return result;
}

}  // namespace gax_validator
