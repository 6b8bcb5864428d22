#include "gax_ast/languages/scala.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct ScalaCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(ScalaOutline, RecordsPackageImportsTypesAndMembers) {
  const ScalaCase cases[] = {
      {"package and imports", "package shop.basket\nimport scala.collection.mutable.{Map, Set}\nimport a.b;\n",
       "Module shop.basket sig=\"package shop.basket\" @0:0-0:19\n"
       "import \"scala.collection.mutable.{Map, Set}\" @1:0-1:42\n"
       "import \"a.b\" @2:0-2:10\n"},
      {"class with a method; imports inside are dropped", R"(
        class Basket(items: List[Int]) extends Base {
          import inner.Thing
          def total: Int = 0
          val count = 1
        }
        )",
       "Class Basket sig=\"class Basket(items: List[Int]) extends Base\" @0:0-4:1\n"
       "  Method total parent=Basket sig=\"def total: Int =\" @2:2-2:20\n"
       "  Variable count parent=Basket sig=\"val count = 1\" @3:2-3:15\n"},
      {"objects are classes, traits traits; nested types keep their own members", R"(
        object Main {
          def main(args: Array[String]): Unit = {}
          trait Inner { def f(): Int = 1 }
        }
        )",
       "Class Main sig=\"object Main\" @0:0-3:1\n"
       "  Method main parent=Main sig=\"def main(args: Array[String]): Unit =\" @1:2-1:42\n"
       "  Trait Inner parent=Main sig=\"trait Inner\" @2:2-2:34\n"
       "    Method f parent=Inner sig=\"def f(): Int =\" @2:16-2:32\n"},
      {"top-level function, pattern value, multi-line value, type alias", R"(
        def main(args: Array[String]): Unit = {}
        val (a, b) = pair
        val text = List(
          1)
        type Id = Long
        )",
       "Function main sig=\"def main(args: Array[String]): Unit =\" @0:0-0:40\n"
       "Variable (a, b) sig=\"val (a, b) = pair\" @1:0-1:17\n"
       "Variable text sig=\"val text = List(\" @2:0-3:4\n"
       "TypeAlias Id sig=\"type Id = Long\" @4:0-4:14\n"},
      {"enums, givens, extensions and abstract declarations give nothing", R"(
        enum Color { case Red }
        given Ordering[Int] = ???
        extension (s: String) def shout = s
        trait T { def abstractOne: Int }
        )",
       "Trait T sig=\"trait T\" @3:0-3:32\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Scala), c.outline) << c.what;
}

}  // namespace
