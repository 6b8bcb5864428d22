// An action's parameters written once per action: the text handed to the host's tool, and the
// parameter digest derived from it where the two are the same bytes.
#pragma once

#include <string>
#include <string_view>

#include "gax_ir/actions.hpp"
#include "gax_json/json.hpp"

namespace gax_engine::executor {

// What a check by walking a value (without writing it) makes sure of.
enum class CanonicalCheck {
  // It has a canonical (I-JSON) form: integers within +/-(2^53 - 1), finite floats, texts and
  // member names of ASCII. Anything else is left to the canonical writer, which alone words why.
  has_form,
  // The compact writer writes the canonical form's very bytes: no floats, texts and names of
  // printable ASCII only.
  written_alike,
};
bool surely_canonical(const gax_json::Value& v, CanonicalCheck how);

// The compact JSON of the action's parameters: the same bytes as
// gax_json::to_string(detail::params_object(action)), the text a host tool receives (top-level
// keys in byte order, nested objects in their own order).
std::string action_params_text(const gax_ir::Action& action);

// True when `params_text` (as action_params_text wrote it) is already the canonical form
// (RFC 8785) of the parameters: only null, true/false, integers within +/-(2^53 - 1), and texts
// and member names of printable ASCII (members are written in byte order, as the canonical form
// orders ASCII names). Anything else (floats, other texts) may be written differently by the
// canonicaliser.
bool params_text_is_canonical(const gax_ir::Action& action);

// action_params_digest(action), hashing `params_text` itself when it is the canonical form.
std::string action_params_digest_from_text(const gax_ir::Action& action, std::string_view params_text);

}  // namespace gax_engine::executor
