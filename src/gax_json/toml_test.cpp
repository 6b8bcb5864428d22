#include "gax_json/toml.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace gax_json {
namespace {

TEST(TomlToJson, EveryTomlValueBecomesTheJsonItStandsFor) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "{}"},
      {"s = \"a\\\"b\"\ni = -7\nf = 1.5\nb = true", R"({"b":true,"f":1.5,"i":-7,"s":"a\"b"})"},
      {"big = 9223372036854775807", R"({"big":9223372036854775807})"},
      {"a = [1, \"two\", [3.0]]", R"({"a":[1,"two",[3.0]]})"},
      {"[t.inner]\nk = 1\n[[list]]\nx = 1\n[[list]]\nx = 2", R"({"list":[{"x":1},{"x":2}],"t":{"inner":{"k":1}}})"},
      // Dates and times keep their TOML text.
      {"d = 2024-02-29\nt = 07:32:00\ndt = 1979-05-27T07:32:00Z",
       R"({"d":"2024-02-29","dt":"1979-05-27T07:32:00Z","t":"07:32:00"})"},
  };
  for (const auto& [toml_text, json] : cases) {
    const toml::table table = toml::parse(toml_text);
    EXPECT_EQ(write(toml_to_json(table)), json) << toml_text;
  }
}

}  // namespace
}  // namespace gax_json
