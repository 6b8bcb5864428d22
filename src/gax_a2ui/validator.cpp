#include "gax_a2ui/validator.hpp"

#include <string>

#include "gax_json/value.hpp"

namespace gax_a2ui {

std::string A2uiError::display() const {
  using K = Kind;
  switch (kind) {
    case K::unsupported_version: return "unsupported A2UI version `" + detail + "`";
    case K::envelope_not_single: return "A2UI envelope must contain exactly one message";
    case K::surface_missing: return "surface `" + detail + "` does not exist";
    case K::component_without_id: return "component is missing required string id";
    case K::unsupported_catalog: return "unsupported A2UI catalog `" + detail + "`";
    case K::unsupported_component: return "unsupported A2UI component `" + detail + "`";
    case K::limit_exceeded: return "A2UI limit exceeded: " + detail;
    case K::validation_failed: return "A2UI validation failed: " + detail;
    case K::invalid_update_pointer: return "JSON pointer `" + detail + "` is invalid for update";
    case K::unparsable_payload: return "failed to parse A2UI payload: " + detail;
  }
  return detail;
}

A2uiValidator::A2uiValidator()
    : catalog_{"Text",          "Row",          "Column", "List",       "Card",   "Divider", "Button", "TextField",
               "CheckBox",      "ChoicePicker", "Select", "Slider",     "Image",  "Icon",    "Video",  "AudioPlayer",
               "DateTimeInput", "Chart",        "File",   "FilePicker", "Spacer", "Badge",   "Tabs",   "Modal"} {}

std::expected<void, A2uiError> A2uiValidator::validate_payload(const boost::json::value& payload) const {
  // Key order does not change the length, so the sorted compact form measures the same.
  const std::size_t size = gax_json::write(payload).size();
  if (size > limits_.max_payload_bytes)
    return std::unexpected(A2uiError{
        A2uiError::Kind::limit_exceeded,
        "payload is " + std::to_string(size) + " bytes; max is " + std::to_string(limits_.max_payload_bytes)});
  return {};
}

const A2uiSurfaceStore& A2uiSurfaceStore::process_wide() {
  static const A2uiSurfaceStore store;
  return store;
}

std::expected<std::string, std::string> validate_payload_json(std::string_view value_json) {
  auto v = gax_json::parse(value_json);
  if (!v) return std::unexpected("invalid JSON payload: " + v.error().message());
  auto ok = A2uiSurfaceStore::process_wide().validate_payload(*v);
  if (!ok) return std::unexpected(ok.error().display());
  return std::string("null");
}

}  // namespace gax_a2ui
