#include "gax_json/reply.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace gax_json {
namespace {

Value reply_of(std::string_view text) { return *parse(text); }

TEST(LenientReply, PathsAnswerNotThereForEveryMissingOrMistypedStep) {
  const Value v = reply_of(R"({"a":{"b":{"c":"deep"},"s":"x","n":null},"list":[{"b":1}]})");
  EXPECT_EQ(string_at(v, {"a", "b", "c"}), "deep");
  EXPECT_EQ(string_at(v, {"a", "s"}), "x");
  ASSERT_NE(at_path(v, {"a", "b"}), nullptr);
  EXPECT_TRUE(at_path(v, {"a", "b"})->is_object());
  EXPECT_EQ(at_path(v, {}), &v);
  for (auto keys : {std::initializer_list<std::string_view>{"a", "missing"}, {"a", "s", "c"}, {"list", "b"},
                    {"a", "n", "c"}, {"zz"}}) {
    EXPECT_EQ(at_path(v, keys), nullptr);
  }
  EXPECT_EQ(string_at(v, {"a", "b"}), std::nullopt);   // an object, not a string
  EXPECT_EQ(string_at(v, {"a", "n"}), std::nullopt);   // null
  EXPECT_EQ(member(reply_of("[1]"), "a"), nullptr);      // not an object
  EXPECT_EQ(member(reply_of("\"a\""), "a"), nullptr);
  EXPECT_EQ(string_at(nullptr), std::nullopt);
}

// Reads chained from a value that may be missing: every step from null stays null, and the views
// point into the value itself.
TEST(LenientReply, ChainsFromAMissingValueAndFirstElements) {
  const Value v = reply_of(R"({"a":{"b":"x"},"list":[{"b":"first"},{"b":"second"}],"none":[],"obj":{"0":1}})");
  const Value* missing = nullptr;
  EXPECT_EQ(member(missing, "a"), nullptr);
  EXPECT_EQ(at_path(missing, {"a"}), nullptr);
  EXPECT_EQ(at_path(missing, {}), nullptr);
  EXPECT_EQ(member(member(&v, "a"), "b"), at_path(v, {"a", "b"}));
  EXPECT_EQ(member(member(&v, "zz"), "b"), nullptr);
  EXPECT_EQ(at_path(&v, {"a", "b"}), at_path(v, {"a", "b"}));

  const Value* first = first_element(member(v, "list"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(string_at(*first, {"b"}), "first");
  for (std::string_view key : {"none", "obj", "a", "zz"}) EXPECT_EQ(first_element(member(v, key)), nullptr) << key;
  EXPECT_EQ(first_element(nullptr), nullptr);

  const auto view = string_view_at(at_path(v, {"a", "b"}));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view, "x");
  EXPECT_EQ(view->data(), at_path(v, {"a", "b"})->get_string().data());
  EXPECT_EQ(string_view_at(member(v, "a")), std::nullopt);
  EXPECT_EQ(string_view_at(nullptr), std::nullopt);
}

TEST(LenientReply, NumbersByKind) {
  const Value v = reply_of(R"({"zero":0,"big":18446744073709551615,"neg":-1,"frac":1.5,"s":"3",
                              "above32":4294967301,"i64":9223372036854775807})");
  struct Case {
    std::string_view key;
    std::optional<std::uint64_t> whole;
    std::optional<std::uint32_t> count;
    std::optional<double> number;
  } cases[] = {
      {"zero", 0, 0, 0.0},
      {"big", UINT64_MAX, UINT32_MAX, 18446744073709551615.0},
      {"neg", std::nullopt, std::nullopt, -1.0},
      {"frac", std::nullopt, std::nullopt, 1.5},
      {"s", std::nullopt, std::nullopt, std::nullopt},
      // A count beyond 32 bits is the largest count, never the low bits of the number.
      {"above32", 4294967301u, UINT32_MAX, 4294967301.0},
      {"i64", 9223372036854775807u, UINT32_MAX, 9223372036854775807.0},
      {"absent", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Value* at = member(v, c.key);
    EXPECT_EQ(whole_at(at), c.whole) << c.key;
    EXPECT_EQ(count_at(at), c.count) << c.key;
    EXPECT_EQ(number_at(at), c.number) << c.key;
  }
}

}  // namespace
}  // namespace gax_json
