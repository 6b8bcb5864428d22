#include "gax_ast/languages/csharp.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct CSharpCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(CSharpOutline, RecordsNestedDeclarationsAndUsings) {
  const CSharpCase cases[] = {
      {"using directives keep their whole text",
       "using System.Text;\nusing static System.Math;\nglobal using System;\nusing IO = System.IO;",
       "import \"using System.Text;\" @0:0-0:18\n"
       "import \"using static System.Math;\" @1:0-1:25\n"
       "import \"global using System;\" @2:0-2:20\n"
       "import \"using IO = System.IO;\" @3:0-3:21\n"},
      {"namespace with a class; usings inside reach the file's imports",
       "namespace Acme.Tools { using X; public class Widget { } }",
       "Module Acme.Tools sig=\"namespace Acme.Tools\" @0:0-0:57\n"
       "  Class Widget parent=Acme.Tools sig=\"public class Widget\" @0:32-0:55\n"
       "import \"using X;\" @0:23-0:31\n"},
      {"a file-scoped namespace has no children", "namespace Acme.Tools;\npublic class Widget { }",
       "Module Acme.Tools sig=\"namespace Acme.Tools\" @0:0-0:21\n"
       "Class Widget sig=\"public class Widget\" @1:0-1:23\n"},
      {"members of a class", R"(
        class Widget {
            public Widget(int size) { }
            ~Widget() { }
            public int Count { get; set; }
            private int a, b;
            public event EventHandler Changed;
            /// <summary>Runs.</summary>
            public abstract void Run();
            public string Name
            {
                get { return ""; }
            }
        }
        )",
       "Class Widget sig=\"class Widget\" @0:0-12:1\n"
       "  Method Widget parent=Widget sig=\"public Widget(int size)\" @1:4-1:31\n"
       "  Method Widget parent=Widget sig=\"~Widget()\" @2:4-2:17\n"
       "  Variable Count parent=Widget sig=\"public int Count { get; set; }\" @3:4-3:34\n"
       "  Variable a parent=Widget sig=\"private int a, b\" @4:4-4:21\n"
       "  Variable b parent=Widget sig=\"private int a, b\" @4:4-4:21\n"
       "  Variable Changed parent=Widget sig=\"public event EventHandler Changed\" @5:4-5:38\n"
       "  Method Run parent=Widget sig=\"public abstract void Run()\" doc=\"/// <summary>Runs.</summary>\" @7:4-7:31\n"
       "  Variable Name parent=Widget sig=\"public string Name\" @8:4-11:5\n"},
      {"delegate, enum with members, interface, record",
       "public delegate void Handler(object sender);\npublic enum Color { Red, Green = 2 }\n"
       "public interface IShape { double Area(); }\npublic record Point(int X, int Y);",
       "TypeAlias Handler sig=\"public delegate void Handler(object sender)\" @0:0-0:44\n"
       "Enum Color sig=\"public enum Color\" @1:0-1:36\n"
       "  Variable Red parent=Color sig=\"Red\" @1:20-1:23\n"
       "  Variable Green parent=Color sig=\"Green = 2\" @1:25-1:34\n"
       "Interface IShape sig=\"public interface IShape\" @2:0-2:42\n"
       "  Method Area parent=IShape sig=\"double Area()\" @2:26-2:40\n"
       "Class Point sig=\"public record Point(int X, int Y);\" @3:0-3:34\n"},
      {"nested types are children; a plain comment hides a doc comment", R"(
        class Outer {
            /// hidden
            // plain
            struct Inner { int x; }
        }
        )",
       "Class Outer sig=\"class Outer\" @0:0-4:1\n"
       "  Struct Inner parent=Outer sig=\"struct Inner\" @3:4-3:27\n"
       "    Variable x parent=Inner sig=\"int x\" @3:19-3:25\n"},
      {"top-level statements and local functions give nothing", "Console.WriteLine(1);\nint Twice(int x) => x * 2;",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::CSharp), c.outline) << c.what;
}

}  // namespace
