#include "gax_ast/languages/css.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct CssCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(CssOutline, RecordsSelectorsMediaKeyframesAndImports) {
  const CssCase cases[] = {
      {"empty style sheet", "", ""},
      {"class and id selectors of a rule, each with the rule's span",
       ".btn, .btn-primary, a:hover, #nav { }\ndiv.note { }\n#main .item, .btn:hover {}",
       "Variable .btn sig=\".btn\" @0:0-0:37\n"
       "Variable .btn-primary sig=\".btn-primary\" @0:0-0:37\n"
       "Variable #nav sig=\"#nav\" @0:0-0:37\n"
       "Variable #main .item sig=\"#main .item\" @2:0-2:26\n"
       "Variable .btn:hover sig=\".btn:hover\" @2:0-2:26\n"},
      {"media blocks by their head; rules inside nothing; keyframes",
       "@media screen and (max-width: 600px) { .x { } }\n@keyframes spin { }",
       "Module @media screen and (max-width: 600px) sig=\"@media screen and (max-width: 600px)\" @0:0-0:47\n"
       "Function spin sig=\"@keyframes spin\" @1:0-1:19\n"},
      {"imports by url(), quotes, or whole", R"(
        @import url("theme.css") screen;
        @import 'base.css';
        @import url(foo.css);
        @import "a.css" print;
        )",
       "import \"theme.css\" @0:0-0:32\n"
       "import \"base.css\" @1:0-1:19\n"
       "import \"foo.css\" @2:0-2:21\n"
       "import \"a.css\" @3:0-3:22\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Css), c.outline) << c.what;
}

}  // namespace
