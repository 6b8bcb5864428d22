#include "gax_context/work_context.hpp"

#include <algorithm>

#include "gax_base/toml_string.hpp"
#include "gax_base/unicode.hpp"
#include "gax_context/internal/authority.hpp"
#include "gax_context/internal/work_context_toml.hpp"
#include "gax_json/record.hpp"
#include "gax_json/toml.hpp"

namespace gax_context {
namespace {

constexpr std::string_view kInvalidAuthority = "invalid credential authority";
constexpr std::string_view kNotCanonical = "credential context requires a canonical authority and account";
constexpr std::string_view kBadOrganization = "credential context requires a canonical organization id";

bool canonical_account(std::string_view id) {
  return !id.empty() && id.size() <= 256 && !gax_base::starts_with_white_space(id) &&
         !gax_base::ends_with_white_space(id);
}

}  // namespace

std::expected<void, std::string> validate_organization_id(std::string_view id) {
  const bool ok = !id.empty() && id.size() <= 256 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
  if (ok) return {};
  return std::unexpected("`" + std::string(id) +
                         "` is not a canonical organization id (letters, digits, `.`, `_`, `-`)");
}

std::expected<void, std::string> WorkContext::validate() const {
  const auto url = parse_authority(api_base);
  if (!url) return std::unexpected(std::string(kInvalidAuthority));
  const bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && url->is_loopback());
  const bool bare = !url->has_username && !url->has_password && !url->has_query && !url->has_fragment;
  if (!scheme_ok || !bare || api_base.ends_with('/') || !canonical_account(account_id)) {
    return std::unexpected(std::string(kNotCanonical));
  }
  if (organization_id && !validate_organization_id(*organization_id)) {
    return std::unexpected(std::string(kBadOrganization));
  }
  return {};
}

std::expected<WorkContext, gax_json::Error> work_context_from_json(std::string_view text) {
  return gax_json::from_str<WorkContext>(text);
}

std::string to_json(const WorkContext& context) { return gax_json::to_string(context); }

std::string to_json_pretty(const WorkContext& context) {
  auto quoted = [](std::string_view s) {
    std::string out;
    gax_json::Writer::write_escaped(out, s);
    return out;
  };
  std::string out =
      "{\n  \"api_base\": " + quoted(context.api_base) + ",\n  \"account_id\": " + quoted(context.account_id);
  if (context.organization_id) out += ",\n  \"organization_id\": " + quoted(*context.organization_id);
  out += "\n}";
  return out;
}

std::expected<WorkContext, gax_json::Error> work_context_from_toml_node(const toml::node& node) {
  return gax_json::from_value<WorkContext>(gax_json::toml_to_json(node));
}

std::expected<WorkContext, gax_json::Error> work_context_from_toml(std::string_view toml_text) {
#if TOML_EXCEPTIONS
  toml::table table;
  try {
    table = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(gax_json::Error{std::string(e.description()), static_cast<int>(e.source().begin.line),
                                           static_cast<int>(e.source().begin.column)});
  }
  return work_context_from_toml_node(table);
#else
  toml::parse_result parsed = toml::parse(toml_text);
  if (!parsed) {
    const auto& e = parsed.error();
    return std::unexpected(gax_json::Error{std::string(e.description()), static_cast<int>(e.source().begin.line),
                                           static_cast<int>(e.source().begin.column)});
  }
  return work_context_from_toml_node(parsed.table());
#endif
}

toml::table to_toml_table(const WorkContext& context) {
  toml::table t;
  t.insert("api_base", context.api_base);
  t.insert("account_id", context.account_id);
  if (context.organization_id) t.insert("organization_id", *context.organization_id);
  return t;
}

std::string to_toml(const WorkContext& context) {
  // toml++ writes a table's keys in its own (sorted) order; the field order is kept by hand.
  std::string out = "api_base = " + gax_base::toml_string(context.api_base) +
                    "\naccount_id = " + gax_base::toml_string(context.account_id) + "\n";
  if (context.organization_id) out += "organization_id = " + gax_base::toml_string(*context.organization_id) + "\n";
  return out;
}

}  // namespace gax_context

using gax_json::field;

GAX_JSON_RECORD(gax_context::WorkContext, "WorkContext", field("api_base", &gax_context::WorkContext::api_base),
                field("account_id", &gax_context::WorkContext::account_id),
                field("organization_id", &gax_context::WorkContext::organization_id), gax_json::deny_unknown_fields,
                gax_json::count_extra_elements)
