// The work context as a TOML table or array inside a larger TOML document (agent manifests).
// Pulls in toml++: include only where TOML documents are handled.
#pragma once

#include <toml++/toml.h>

#include "gax_context/work_context.hpp"

namespace gax_context {

// Reads a table (keys api_base, account_id, organization_id) or an array (by position).
std::expected<WorkContext, gax_json::Error> work_context_from_toml_node(const toml::node& node);
toml::table to_toml_table(const WorkContext& context);

}  // namespace gax_context
