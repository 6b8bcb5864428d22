// Fixtures shared by the tests of this component.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gax_ir/actions.hpp"
#include "gax_json/value.hpp"

namespace gax_verify::testing {

inline gax_json::Value json(std::string_view text) {
  auto v = gax_json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : gax_json::Value();
}

template <class T>
T read(std::string_view text) {
  auto r = gax_json::from_str<T>(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error().message());
  return r ? std::move(*r) : T{};
}

template <class T>
std::string read_error(std::string_view text) {
  auto r = gax_json::from_str<T>(text);
  return r ? "<ok>" : r.error().text;
}

// A proposal whose actions are given as a JSON array.
inline gax_ir::ActionProposal proposal(std::string_view actions_json) {
  return read<gax_ir::ActionProposal>(R"({"id":"p","actions":)" + std::string(actions_json) + "}");
}

inline gax_ir::ValueMap state(std::string_view object_json) { return read<gax_ir::ValueMap>(object_json); }

}  // namespace gax_verify::testing
