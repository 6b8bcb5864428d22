#include "gax_ast/languages/kotlin.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct KotlinCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(KotlinOutline, RecordsPackageImportsClassesFunctionsAndProperties) {
  const KotlinCase cases[] = {
      {"package without a doc comment, imports with their aliases in the path",
       "/** Doc. */\npackage com.example.app\nimport kotlinx.coroutines.flow.Flow\nimport foo.Bar as Baz\nimport a.b.*",
       "Module com.example.app sig=\"package com.example.app\" @1:0-1:23\n"
       "import \"kotlinx.coroutines.flow.Flow\" @2:0-2:35\n"
       "import \"foo.Bar as Baz\" @3:0-3:21\n"
       "import \"a.b.*\" @4:0-4:12\n"},
      // The pinned grammar wants a line break between a class body's last member and its
      // closing brace: the tables write bodies over several lines, as Kotlin is written.
      {"class, interface, object with members; a class without body is whole", R"(
        class User(val id: Int) {
            fun greet(): String = name
        }
        interface Repo {
            fun load(id: Int): User
        }
        object Registry {
            val items = mutableListOf<String>()
        }
        fun interface Action {
            fun run()
        }
        class Empty
        )",
       "Class User sig=\"class User(val id: Int)\" @0:0-2:1\n"
       "  Method greet parent=User sig=\"fun greet(): String\" @1:4-1:30\n"
       "Interface Repo sig=\"interface Repo\" @3:0-5:1\n"
       "  Method load parent=Repo sig=\"fun load(id: Int): User\" @4:4-4:27\n"
       "Class Registry sig=\"object Registry\" @6:0-8:1\n"
       "  Variable items parent=Registry sig=\"val items = mutableListOf<String>()\" @7:4-7:39\n"
       "Interface Action sig=\"fun interface Action\" @9:0-11:1\n"
       "  Method run parent=Action sig=\"fun run()\" @10:4-10:13\n"
       "Class Empty sig=\"class Empty\" @12:0-12:11\n"},
      // A destructuring declaration names nothing: its initialiser is not taken for a name.
      {"top-level properties and functions; destructuring gives nothing", R"(
        val answer = 42
        val (a, b) = load()
        val (c, d) = pair
        /** Entry. */
        fun main() { }
        )",
       "Variable answer sig=\"val answer = 42\" @0:0-0:15\n"
       "Function main sig=\"fun main()\" doc=\"/** Entry. */\" @4:0-4:14\n"},
      {"companions, init blocks, secondary constructors, enum entries and type aliases give nothing", R"(
        enum class Color {
            RED;
            fun f() {}
        }
        class C {
            companion object {
                fun make() {}
            }
            init { }
            constructor(x: Int) : this()
        }
        typealias Id = String
        )",
       "Class Color sig=\"enum class Color\" @0:0-3:1\n"
       "  Method f parent=Color sig=\"fun f()\" @2:4-2:14\n"
       "Class C sig=\"class C\" @4:0-10:1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Kotlin), c.outline) << c.what;
}

}  // namespace
