#include "gax_ast/languages/java.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct JavaCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(JavaOutline, RecordsPackageImportsTypesAndMembers) {
  const JavaCase cases[] = {
      {"package and imports",
       "package com.example.app;\nimport java.util.List;\nimport static java.lang.Math.max;\nimport java.util.*;",
       "Module com.example.app sig=\"package com.example.app;\" @0:0-0:24\n"
       "import \"java.util.List\" @1:0-1:22\n"
       "import \"static java.lang.Math.max\" @2:0-2:33\n"
       "import \"java.util.*\" @3:0-3:19\n"},
      {"class members: first declarator of a field, constructors and methods", R"(
        public class Greeter {
            private String name;
            private int a, b;
            public Greeter(String n) { }
            /** Greets. */
            @Override
            public String greet() { return name; }
            class Nested { void hidden() {} }
            static { }
        }
        )",
       "Class Greeter sig=\"public class Greeter\" @0:0-9:1\n"
       "  Variable name parent=Greeter sig=\"private String name;\" @1:4-1:24\n"
       "  Variable a parent=Greeter sig=\"private int a, b;\" @2:4-2:21\n"
       "  Method Greeter parent=Greeter sig=\"public Greeter(String n)\" @3:4-3:32\n"
       "  Method greet parent=Greeter sig=\"@Override\\n    public String greet()\" doc=\"/** Greets. */\" "
       "@5:4-6:42\n"},
      {"interface method without body keeps its semicolon; constants are not members",
       "interface Shape { int SIDES = 0; double area(); }",
       "Interface Shape sig=\"interface Shape\" @0:0-0:49\n"
       "  Method area parent=Shape sig=\"double area();\" @0:33-0:47\n"},
      {"enum and annotation type without members; record as a class",
       "enum Color { RED, GREEN; void f() {} }\n@interface Marker { int v(); }\nrecord Point(int x, int y) { }",
       "Enum Color sig=\"enum Color\" @0:0-0:38\n"
       "Interface Marker sig=\"@interface Marker\" @1:0-1:30\n"
       "Class Point sig=\"record Point(int x, int y)\" @2:0-2:30\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Java), c.outline) << c.what;
}

}  // namespace
