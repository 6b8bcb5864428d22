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

// The tagged form, written out rather than through GAX_JSON_TAGGED: a fault inside a tagged object
// is left unplaced by the tagged reader when the object is the whole document. A Compensation's
// faults are placed after it wherever it stands, as a record's are, so a compensation read on its
// own still says where it went wrong.
template <>
struct gax_json::detail::TaggedHolder<gax_ir::Compensation> {
  static const auto& spec() {
    static const auto& s = *new auto(gax_json::detail::make_tagged<gax_ir::Compensation>(
        "type", "internally tagged enum Compensation", gax_json::detail::TagEntry<gax_ir::ToolCompensation>{"tool"},
        gax_json::detail::TagEntry<gax_ir::ActionRefCompensation>{"action_ref"}));
    return s;
  }
};

std::expected<gax_ir::Compensation, gax_json::Error> gax_json::Codec<gax_ir::Compensation>::read(
    const gax_json::Node& n) {
  auto r = gax_json::detail::TaggedHolder<gax_ir::Compensation>::spec().read(n);
  if (!r && r.error().anchor == gax_json::Error::Anchor::deferred) {
    r.error().anchor = gax_json::Error::Anchor::offset_ws;
    r.error().offset = n.end();
  }
  return r;
}
void gax_json::Codec<gax_ir::Compensation>::write(gax_json::Writer& w, const gax_ir::Compensation& v) {
  gax_json::detail::TaggedHolder<gax_ir::Compensation>::spec().write(w, v);
}
void gax_json::Codec<gax_ir::Compensation>::write_members(gax_json::Writer& w, const gax_ir::Compensation& v) {
  gax_json::detail::TaggedHolder<gax_ir::Compensation>::spec().write(w, v);
}
std::string_view gax_json::Codec<gax_ir::Compensation>::expecting() { return "internally tagged enum Compensation"; }
