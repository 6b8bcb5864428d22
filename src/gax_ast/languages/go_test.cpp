#include "gax_ast/languages/go.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct GoCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(GoOutline, RecordsFunctionsMethodsTypesValuesAndImports) {
  const GoCase cases[] = {
      {"function and method with its receiver as written", R"(
        package p
        func Add(a, b int) int { return a + b }
        func (s *Stack) Push(v int) { }
        )",
       "Function Add sig=\"func Add(a, b int) int\" @1:0-1:39\n"
       "Method Push parent=(s *Stack) sig=\"func (s *Stack) Push(v int)\" @2:0-2:31\n"},
      {"struct and interface specs; interface methods as children, embedded types not", R"(
        type Point struct { X, Y int }
        type Shape interface {
            Area() float64
            fmt.Stringer
            Scale(f float64) Shape
        }
        type ID int
        type Fn func(int) error
        type Alias = int
        )",
       "Struct Point sig=\"Point struct { X, Y int }\" @0:5-0:30\n"
       "Interface Shape sig=\"Shape interface {\\n    Area() float64\\n    fmt.Stringer\\n    Scale(f float64) "
       "Shape\\n}\" @1:5-5:1\n"
       "  Method Area parent=Shape sig=\"Area() float64\" @2:4-2:18\n"
       "  Method Scale parent=Shape sig=\"Scale(f float64) Shape\" @4:4-4:26\n"
       "TypeAlias ID sig=\"ID int\" @6:5-6:11\n"
       "TypeAlias Fn sig=\"Fn func(int) error\" @7:5-7:23\n"},
      {"a group of types shares the doc comment above the group", R"(
        /// Shared.
        type (
            A int
            B string
        )
        )",
       "TypeAlias A sig=\"A int\" doc=\"/// Shared.\" @2:4-2:9\n"
       "TypeAlias B sig=\"B string\" doc=\"/// Shared.\" @3:4-3:12\n"},
      {"single var and const; grouped var gives nothing; grouped const one per const_spec", R"(
        /// not seen: the const_spec's previous sibling is the keyword
        var x, y = 1, 2
        const Pi = 3.14
        var (
            a = 1
        )
        const (
            /// First.
            A = iota
            B
        )
        )",
       "Variable x sig=\"x, y = 1, 2\" @1:4-1:15\n"
       "Variable Pi sig=\"Pi = 3.14\" @2:6-2:15\n"
       "Variable A sig=\"A = iota\" doc=\"/// First.\" @8:4-8:12\n"
       "Variable B sig=\"B\" @9:4-9:5\n"},
      {"a grouped import is one import", R"(
        import "fmt"
        import (
            "os"
            str "strings"
        )
        )",
       "import \"import \\\"fmt\\\"\" @0:0-0:12\n"
       "import \"import (\\n    \\\"os\\\"\\n    str \\\"strings\\\"\\n)\" @1:0-4:1\n"},
      {"plain double-slash comments are not doc comments", "// Plain.\nfunc F() {}\n",
       "Function F sig=\"func F()\" @1:0-1:11\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Go), c.outline) << c.what;
}

}  // namespace
