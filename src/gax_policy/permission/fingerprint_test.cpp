#include "gax_policy/permission/fingerprint.hpp"

#include <gtest/gtest.h>

#include "gax_policy/internal/test_util.hpp"

namespace gax_policy::permission {
namespace {

using testing::action;
using testing::json;
using testing::tool_call;

TEST(Fingerprint, SortedCompactParameters) {
  EXPECT_EQ(action_fingerprint(tool_call("fs.write", R"({"path":"/tmp/a","mode":{"z":1,"a":[true,null]}})")),
            R"(tool_call|fs.write|{"mode":{"a":[true,null],"z":1},"path":"/tmp/a"})");
  EXPECT_EQ(action_fingerprint(tool_call("t", R"({"b":1,"B":2,"a":3})")), R"(tool_call|t|{"B":2,"a":3,"b":1})");
  EXPECT_EQ(action_fingerprint(tool_call("t", R"({"x":[2,1],"f":1.0,"i":1,"e":1e16})")),
            R"(tool_call|t|{"e":1e16,"f":1.0,"i":1,"x":[2,1]})");
  EXPECT_EQ(action_fingerprint(tool_call("t", R"({"s":"a\nb\u0001/é|"})")), "tool_call|t|{\"s\":\"a\\nb\\u0001/é|\"}");
}

TEST(Fingerprint, TypeAndToolFields) {
  EXPECT_EQ(action_fingerprint(action(R"({"type":"state_write","parameters":{"key":"k"}})")),
            R"(state_write|-|{"key":"k"})");
  EXPECT_EQ(action_fingerprint(action(R"({"type":"assertion"})")), "assertion|-|{}");
  EXPECT_NE(action_fingerprint(tool_call("Shell")), action_fingerprint(tool_call("shell")));
  EXPECT_EQ(action_fingerprint(tool_call(" a|b ")), "tool_call| a|b |{}");
}

TEST(Fingerprint, IgnoresEverythingButTypeToolAndParameters) {
  const auto a = action(R"({"id":"one","type":"tool_call","tool":"t","parameters":{"x":1,"y":{"q":2,"p":3}}})");
  const auto b = action(R"({"id":"two","type":"tool_call","tool":"t","parameters":{"y":{"p":3,"q":2},"x":1},
      "read_set":["r"],"write_set":["w"],"timeout_ms":5,"metadata":{"m":1},
      "preconditions":[{"key":"k","operator":"exists"}]})");
  EXPECT_EQ(action_fingerprint(a), action_fingerprint(b));
}

TEST(CanonicalJson, OrdersObjectsAtEveryDepthKeepsArrays) {
  const auto v = canonical_json(json(R"({"b":[{"z":1,"a":2}],"a":{"d":1,"c":2}})"));
  const auto& obj = v.as_object();
  ASSERT_EQ(obj.size(), 2u);
  EXPECT_EQ(obj.begin()->key(), "a");
  EXPECT_EQ(obj.at("a").as_object().begin()->key(), "c");
  EXPECT_EQ(obj.at("b").as_array()[0].as_object().begin()->key(), "a");
}

}  // namespace
}  // namespace gax_policy::permission
