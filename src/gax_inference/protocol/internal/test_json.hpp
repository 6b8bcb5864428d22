// Test helpers: JSON goldens compared as values (member order aside), shown in key order on failure.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gax_json/value.hpp"

namespace gax_inference::protocol::testing {

inline ::testing::AssertionResult same_json(const gax_json::Value& got, std::string_view expected) {
  auto want = gax_json::parse(expected);
  if (!want) return ::testing::AssertionFailure() << "bad golden: " << want.error().message() << "\n" << expected;
  if (gax_json::equal(got, *want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n   got: " << gax_json::write(got) << "\n  want: " << gax_json::write(*want);
}

inline gax_json::Value json(std::string_view text) { return gax_json::parse(text).value(); }

}  // namespace gax_inference::protocol::testing
