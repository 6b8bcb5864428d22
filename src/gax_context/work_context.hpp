// The work context: which account of the platform's cloud service a piece of work belongs to.
#pragma once

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gax_json/value.hpp"

namespace gax_context {

struct WorkContext {
  std::string api_base;  // the service's base URL (the credential authority)
  std::string account_id;
  std::optional<std::string> organization_id;

  // Byte-wise equality and ordering: api_base, then account_id, then organization_id (absent
  // first).
  friend bool operator==(const WorkContext&, const WorkContext&) = default;
  friend std::strong_ordering operator<=>(const WorkContext&, const WorkContext&) = default;

  // Success, or "invalid credential authority", "credential context requires a canonical
  // authority and account" or "credential context requires a canonical organization id".
  std::expected<void, std::string> validate() const;
};

// 1 to 256 bytes of ASCII letters, digits, ".", "_" and "-".
std::expected<void, std::string> validate_organization_id(std::string_view id);

// JSON (gax_json::from_str / from_value / to_string / to_value work too): unknown keys are refused.
std::expected<WorkContext, gax_json::Error> work_context_from_json(std::string_view text);
std::string to_json(const WorkContext& context);
std::string to_json_pretty(const WorkContext& context);  // two-space indentation

// TOML: a document whose top-level table is the context. Errors of the TOML syntax carry their
// line and column; field errors are those of the JSON reading, without position.
std::expected<WorkContext, gax_json::Error> work_context_from_toml(std::string_view toml_text);
// The context as a TOML document (a table with the keys in field order).
std::string to_toml(const WorkContext& context);

}  // namespace gax_context

GAX_JSON_DECLARE(gax_context::WorkContext)
