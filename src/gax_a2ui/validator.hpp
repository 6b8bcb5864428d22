// The local side of agent-to-UI (A2UI) surfaces. The daemon keeps and applies
// surfaces; what runs here is the payload check a host makes before it sends
// one: a payload's compact JSON form must fit the store's payload limit.
#pragma once

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace gax_a2ui {

// The failures of surface work, with their display texts.
struct A2uiError {
  enum class Kind : std::uint8_t {
    unsupported_version,
    envelope_not_single,
    surface_missing,
    component_without_id,
    unsupported_catalog,
    unsupported_component,
    limit_exceeded,
    validation_failed,
    invalid_update_pointer,
    unparsable_payload,
  };
  Kind kind;
  std::string detail;  // the version, id, name, type, pointer or detail text the kind carries

  std::string display() const;
};

// Limits and the built-in component catalogue.
struct A2uiLimits {
  std::uint64_t max_components_per_message = 32;
  std::uint64_t max_string_chars = 256;
  std::uint64_t max_components_per_surface = 16384;
  std::uint64_t max_data_model_bytes = 262144;
  std::uint64_t max_payload_bytes = 524288;
  std::uint64_t surface_ttl_secs = 3600;
};

class A2uiValidator {
 public:
  A2uiValidator();
  const A2uiLimits& limits() const { return limits_; }
  const std::set<std::string, std::less<>>& catalog() const { return catalog_; }
  // The payload passes when its compact JSON form is at most max_payload_bytes long; nothing
  // else about it is examined.
  std::expected<void, A2uiError> validate_payload(const boost::json::value& payload) const;

 private:
  A2uiLimits limits_;
  std::set<std::string, std::less<>> catalog_;
};

// The process-wide store's validator. Surfaces themselves live in the daemon.
class A2uiSurfaceStore {
 public:
  const A2uiValidator& validator() const { return validator_; }
  std::expected<void, A2uiError> validate_payload(const boost::json::value& payload) const {
    return validator_.validate_payload(payload);
  }
  // Made on first use, once per process (safe against concurrent first calls).
  static const A2uiSurfaceStore& process_wide();

 private:
  A2uiValidator validator_;
};

// The host's check of a payload given as JSON text: "null" when it passes, else the failure text
// ("invalid JSON payload: ..." or the error's display text).
std::expected<std::string, std::string> validate_payload_json(std::string_view value_json);

}  // namespace gax_a2ui
