// Test helpers: JSON goldens compared as values (member order aside), shown in key order on failure.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "gax_json/value.hpp"

namespace gax_inference::protocol::testing {

inline ::testing::AssertionResult same_json(const gax_json::Value& got, std::string_view expected) {
  auto want = gax_json::parse(expected);
  if (!want) return ::testing::AssertionFailure() << "bad golden: " << want.error().message() << "\n" << expected;
  if (gax_json::equal(got, *want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n   got: " << gax_json::write(got)
                                       << "\n  want: " << gax_json::write(*want);
}

inline gax_json::Value json(std::string_view text) { return gax_json::parse(text).value(); }

// A golden text in the writer's own form (keys sorted, no space), for comparing body texts.
inline std::string canon(std::string_view text) {
  auto v = gax_json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? gax_json::write(*v) : std::string();
}

// The elements of a JSON array text.
inline std::vector<gax_json::Value> values(std::string_view json_array) {
  auto v = gax_json::parse(json_array);
  EXPECT_TRUE(v && v->is_array());
  if (!v || !v->is_array()) return {};
  return std::vector<gax_json::Value>(v->as_array().begin(), v->as_array().end());
}

inline std::string write_list(const std::vector<gax_json::Value>& list) {
  return gax_json::write(gax_json::Value(gax_json::Array(list.begin(), list.end())));
}

}  // namespace gax_inference::protocol::testing
