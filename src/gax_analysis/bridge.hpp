// Reading JSON arguments into records with a labelled error text, and writing results back as
// compact text. The analysis adapters stand on these; nothing here raises or keeps state.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gax_json/argument_error.hpp"
#include "gax_json/json.hpp"

// Binds `var` to the value of an expected, or returns its error from the enclosing adapter.
#define ANALYSIS_TRY(var, ...)                                      \
  auto var##_r = (__VA_ARGS__);                                     \
  if (!var##_r) return std::unexpected(std::move(var##_r.error())); \
  auto& var = *var##_r

namespace gax_analysis {

// The adapters' outcome: the result text, or the error text the caller raises.
using Text = std::expected<std::string, std::string>;

// "invalid {label} JSON: {reader's description with its position}".
using gax_json::invalid_json;

template <class T>
std::expected<T, std::string> from_json(std::string_view label, std::string_view json) {
  auto r = gax_json::from_str<T>(json);
  if (!r) return std::unexpected(invalid_json(label, r.error()));
  return std::move(*r);
}

// Absent stays absent and is never parsed; present text reads exactly as from_json (so "null",
// "" and white space are errors for record, map and list types).
template <class T>
std::expected<std::optional<T>, std::string> from_json_opt(std::string_view label,
                                                           const std::optional<std::string>& json) {
  if (!json) return std::optional<T>{};
  auto r = from_json<T>(label, *json);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

template <class T>
std::string to_json(const T& value) {
  return gax_json::to_string(value);
}

}  // namespace gax_analysis
