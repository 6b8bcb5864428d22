// Helpers shared by the tests of this component.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gax_json/value.hpp"

namespace gax_ir::testing {

// The error text of reading `text` as T, or "<ok>" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  auto r = gax_json::from_str<T>(text);
  if (r) return "<ok>";
  return r.error().text;
}

// Reads `text` as T, failing the test on error.
template <class T>
T read_ok(std::string_view text) {
  auto r = gax_json::from_str<T>(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().message());
  return r ? std::move(*r) : T{};
}

inline gax_json::Value json(std::string_view text) {
  auto v = gax_json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : gax_json::Value();
}

inline bool is_short_id(const std::string& id) {
  if (id.size() != 12) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace gax_ir::testing
