#include "gax_ast/languages/python.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct PythonCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(PythonOutline, RecordsClassesFunctionsConstantsAndImports) {
  const PythonCase cases[] = {
      {"docstring opening the body is the doc comment", R"(
        def f(a, b=1) -> int:
            """Adds."""
            return a
        )",
       "Function f sig=\"def f(a, b=1) -> int:\" doc=\"\\\"\\\"\\\"Adds.\\\"\\\"\\\"\" @0:0-2:12\n"},
      {"comments above count only with two hashes; another statement first hides the docstring", R"(
        ## Above.
        def f():
            x = 1
            """Not a docstring."""
        # plain
        def g():
            pass
        )",
       "Function f sig=\"def f():\" doc=\"## Above.\" @1:0-3:26\n"
       "Function g sig=\"def g():\" @5:0-6:8\n"},
      // The pinned grammar hangs a comment that stands before the first statement on the
      // definition, ahead of its body: the string still opens the body, and the comment is part
      // of the head.
      {"a comment line before the docstring", R"(
        def f():
            # note
            """Doc."""
        )",
       "Function f sig=\"def f():\\n    # note\" doc=\"\\\"\\\"\\\"Doc.\\\"\\\"\\\"\" @0:0-2:14\n"},
      {"class with methods; only the nearest decorator joins a method's head", R"(
        class A(Base):
            """Doc."""
            X = 1
            def m(self): pass
            @staticmethod
            @cache
            async def n(): pass
            class Inner: pass
        )",
       "Class A sig=\"class A(Base):\" doc=\"\\\"\\\"\\\"Doc.\\\"\\\"\\\"\" @0:0-7:21\n"
       "  Method m parent=A sig=\"def m(self):\" @3:4-3:21\n"
       "  Method n parent=A sig=\"@cache\\nasync def n():\" @6:4-6:23\n"},
      {"decorated top level: function gets its decorator, class does not", R"(
        ## hidden by the decorator
        @app.route("/")
        def index(): pass
        @dataclass
        class P: pass
        )",
       "Function index sig=\"@app.route(\\\"/\\\")\\ndef index():\" @2:0-2:17\n"
       "Class P sig=\"class P:\" @4:0-4:13\n"},
      {"constants: capitals and underscores only, the leftmost of a chain", R"(
        MAX = 10
        __ = 1
        A = B = 2
        TYPED: int = 3
        MAX2 = 1
        lower = 1
        a.B = 1
        X, Y = 1, 2
        N += 1
        )",
       "Variable MAX sig=\"MAX = 10\" @0:0-0:8\n"
       "Variable __ sig=\"__ = 1\" @1:0-1:6\n"
       "Variable A sig=\"A = B = 2\" @2:0-2:9\n"
       "Variable TYPED sig=\"TYPED: int = 3\" @3:0-3:14\n"},
      {"imports at the top level only, future imports apart", R"(
        from __future__ import annotations
        import os, sys
        from a.b import c as d
        if True:
            import json
        def f():
            import re
        )",
       "Function f sig=\"def f():\" @5:0-6:13\n"
       "import \"import os, sys\" @1:0-1:14\n"
       "import \"from a.b import c as d\" @2:0-2:22\n"},
      {"nested definitions and type alias statements give nothing", R"(
        def outer():
            def inner(): pass
            K = 1
        type Alias = int
        )",
       "Function outer sig=\"def outer():\" @0:0-2:9\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Python), c.outline) << c.what;
}

}  // namespace
