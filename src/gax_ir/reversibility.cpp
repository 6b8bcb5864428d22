#include "gax_ir/reversibility.hpp"

#include "gax_json/record.hpp"

namespace gax_ir {
inline namespace reversibility {

std::string_view to_string(Reversibility r) {
  switch (r) {
    case Reversibility::reversible: return "reversible";
    case Reversibility::compensable: return "compensable";
    case Reversibility::irreversible: return "irreversible";
  }
  return {};
}

}  // namespace reversibility
}  // namespace gax_ir

using gax_json::field;

GAX_JSON_ENUM(gax_ir::Reversibility, "Reversibility", (gax_ir::Reversibility::reversible, "reversible"),
              (gax_ir::Reversibility::compensable, "compensable"),
              (gax_ir::Reversibility::irreversible, "irreversible"))

GAX_JSON_RECORD(gax_ir::ToolCompensation, "ToolCompensation", field("tool", &gax_ir::ToolCompensation::tool),
                field("parameters", &gax_ir::ToolCompensation::parameters).defaulted())

GAX_JSON_RECORD(gax_ir::ActionRefCompensation, "ActionRefCompensation",
                field("action_id", &gax_ir::ActionRefCompensation::action_id))

GAX_JSON_TAGGED(gax_ir::Compensation, "Compensation", "type", (gax_ir::ToolCompensation, "tool"),
                (gax_ir::ActionRefCompensation, "action_ref"))
