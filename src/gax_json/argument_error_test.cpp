#include "gax_json/argument_error.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "gax_json/json.hpp"

namespace gax_json {
namespace {

// The reader's fault keeps its position; a fault found without one (a value, not text) has none.
TEST(InvalidJson, NamesTheArgumentAndCarriesTheReadersFault) {
  const auto bad_text = from_str<std::map<std::string, int>>("{\"a\": true}");
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(invalid_json("workflow", bad_text.error()), "invalid workflow JSON: " + bad_text.error().message());
  EXPECT_NE(invalid_json("workflow", bad_text.error()).find(" at line 1 column "), std::string::npos);

  const Error no_position{"missing field `id`"};
  EXPECT_EQ(invalid_json("initial state", no_position), "invalid initial state JSON: missing field `id`");
}

TEST(InvalidJson, TakesAPlainDetail) {
  EXPECT_EQ(invalid_json("automation spec", "unknown variant `x`"),
            "invalid automation spec JSON: unknown variant `x`");
  EXPECT_EQ(invalid_json("", ""), "invalid  JSON: ");
}

}  // namespace
}  // namespace gax_json
