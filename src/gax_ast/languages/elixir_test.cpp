#include "gax_ast/languages/elixir.hpp"

#include <gtest/gtest.h>

#include <string>

#include "gax_ast/parse.hpp"
#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct ElixirCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(ElixirOutline, RecordsModulesFunctionsStructsAndImports) {
  const ElixirCase cases[] = {
      {"a module with its functions, struct and nested module; imports in bodies dropped", R"(
        defmodule Shop.Basket do
          alias Foo.Bar, as: Baz
          @moduledoc "x"
          defstruct [:id, :name]
          def add(x), do: x
          defp foo(a) when is_integer(a) do
            import Inner
            a
          end
          defmacro m(x), do: x
          defmodule Inner do
            def f, do: 1
          end
        end
        )",
       "Module Shop.Basket sig=\"defmodule Shop.Basket do\" @0:0-13:3\n"
       "  Struct Shop.Basket parent=Shop.Basket sig=\"defstruct [:id, :name]\" @3:2-3:24\n"
       "  Function add parent=Shop.Basket sig=\"def add(x), do: x\" @4:2-4:19\n"
       "  Function foo parent=Shop.Basket sig=\"defp foo(a) when is_integer(a) do\" @5:2-8:5\n"
       "  Function m parent=Shop.Basket sig=\"defmacro m(x), do: x\" @9:2-9:22\n"
       "  Module Inner sig=\"defmodule Inner do\" @10:2-12:5\n"
       "    Function f parent=Inner sig=\"def f, do: 1\" @11:4-11:16\n"
       "import \"Foo.Bar\" @1:2-1:24\n"},
      {"unnamed calls are walked through; top-level structs and imports", R"(
        defimpl String.Chars, for: X do
          def to_string(x), do: "x"
        end
        defstruct [:a]
        import :math
        use GenServer, restart: :transient
        )",
       "Function to_string sig=\"def to_string(x), do: \\\"x\\\"\" @1:2-1:27\n"
       "import \":math\" @4:0-4:12\n"
       "import \"GenServer\" @5:0-5:34\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Elixir), c.outline) << c.what;
}

TEST(ElixirOutline, DeepNestingStopsDescending) {
  std::string source;
  for (int i = 0; i < 5'000; ++i) source += "if x do\n";
  source += "def f, do: 1\n";
  for (int i = 0; i < 5'000; ++i) source += "end\n";
  const auto parsed = gax_ast::parse(source, Language::Elixir);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->symbols.empty());  // the def lies below the nesting the walk follows
}

}  // namespace
