#include "gax_ast/languages/json.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct JsonCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(JsonOutline, RecordsTwoLevelsOfKeys) {
  const JsonCase cases[] = {
      {"empty document, array on top, empty object", "", ""},
      {"array of objects gives nothing", "[{\"a\": 1}]", ""},
      {"empty object", "{}", ""},
      {"nested objects: one level of children, deeper ones childless", R"(
        {"server": {"host": "x", "tls": {"on": true}}, "list": [1,
          2], "n": null}
        )",
       "Module server sig=\"\" @0:1-0:45\n"
       "  Variable host sig=\"\\\"x\\\"\" @0:12-0:23\n"
       "  Module tls sig=\"\" @0:25-0:44\n"
       "Variable list sig=\"[1,\\n  2]\" @0:47-1:4\n"
       "Variable n sig=\"null\" @1:6-1:15\n"},
      {"an escaped quote at the end loses the quote, keeps the backslash", R"({"a\"": 1})",
       "Variable a\\ sig=\"1\" @0:1-0:9\n"},
      {"several top-level objects in order", "{\"a\": 1}\n{\"b\": 2}",
       "Variable a sig=\"1\" @0:1-0:7\nVariable b sig=\"2\" @1:1-1:7\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Json), c.outline) << c.what;
}

}  // namespace
