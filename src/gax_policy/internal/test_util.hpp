// Helpers shared by the tests of this component.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gax_ir/actions.hpp"
#include "gax_json/value.hpp"

namespace gax_policy::testing {

inline gax_ir::Action action(std::string_view json) {
  auto a = gax_json::from_str<gax_ir::Action>(json);
  EXPECT_TRUE(a.has_value()) << json << " -> " << (a ? "" : a.error().message());
  return a ? std::move(*a) : gax_ir::Action{};
}

// A tool call with the given tool name and parameters (a JSON object text).
inline gax_ir::Action tool_call(std::string_view tool, std::string_view params = "{}") {
  std::string json = R"({"id":"a1","type":"tool_call","tool":)";
  json += gax_json::write(gax_json::Value(boost::json::string(tool)));
  json += R"(,"parameters":)";
  json += params;
  json += "}";
  return action(json);
}

inline gax_json::Value json(std::string_view text) {
  auto v = gax_json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : gax_json::Value();
}

}  // namespace gax_policy::testing
