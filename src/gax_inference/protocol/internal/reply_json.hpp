// Lenient readers of provider reply members: a reply parser never fails on a mistyped member, so
// texts read as absent, counters as 0 unless they are non-negative JSON integers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "gax_json/value.hpp"

namespace gax_inference::protocol::detail {

// The member `key` of `v` when `v` is an object that has it.
inline const gax_json::Value* member(const gax_json::Value* v, std::string_view key) {
  if (v == nullptr || !v->is_object()) return nullptr;
  return v->as_object().if_contains(key);
}
inline const gax_json::Value* member(const gax_json::Value& v, std::string_view key) { return member(&v, key); }

// Walks object members by key; nullptr as soon as a step is missing.
inline const gax_json::Value* at(const gax_json::Value* v, std::initializer_list<std::string_view> path) {
  const gax_json::Value* cur = v;
  for (auto key : path) {
    cur = member(cur, key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}
inline const gax_json::Value* at(const gax_json::Value& v, std::initializer_list<std::string_view> path) {
  return at(&v, path);
}

// The first element of an array, when `v` is a non-empty array.
inline const gax_json::Value* first_element(const gax_json::Value* v) {
  if (v == nullptr || !v->is_array() || v->as_array().empty()) return nullptr;
  return &v->as_array().front();
}

inline std::optional<std::string_view> string_of(const gax_json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_string();
  return std::string_view(s.data(), s.size());
}

// A non-negative JSON integer, else 0 (negative, fractional, missing and mistyped values alike).
inline std::uint64_t count_of(const gax_json::Value* v) {
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64()) return v->get_int64() >= 0 ? static_cast<std::uint64_t>(v->get_int64()) : 0;
  return 0;
}

inline gax_json::Value text_value(std::string_view s) { return gax_json::Value(boost::json::string(s)); }

}  // namespace gax_inference::protocol::detail
