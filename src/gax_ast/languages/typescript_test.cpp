#include "gax_ast/languages/typescript.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct ScriptCase {
  const char* what;
  const char* source;
  const char* outline;
};

// What both languages record the same way.
const ScriptCase kShared[] = {
    {"class with its method definitions; fields do not count", R"(
      /** A thing. */
      class A extends B {
        x = 1;
        constructor() {}
        static make() { return new A(); }
        get v() { return 1; }
      }
      )",
     "Class A sig=\"class A extends B\" doc=\"/** A thing. */\" @1:0-6:1\n"
     "  Method constructor parent=A sig=\"constructor()\" @3:2-3:18\n"
     "  Method make parent=A sig=\"static make()\" @4:2-4:35\n"
     "  Method v parent=A sig=\"get v()\" @5:2-5:23\n"},
    {"exported class and function lose the doc comment above the export", R"(
      /** Hidden. */
      export function f(a) { return a; }
      export default class C {}
      export const G = 1;
      )",
     "Function f sig=\"function f(a)\" @1:7-1:34\n"
     "Class C sig=\"class C\" @2:15-2:25\n"},
    {"const and let: functions take the whole declaration, capitals a Variable", R"(
      const add = (a, b) => a + b;
      let h = function () { return 1; };
      const LIMIT = 5, other = 6;
      const lower = 1;
      const MAX2 = 1;
      var OLD = 1;
      const { A } = obj;
      )",
     "Function add sig=\"const add = (a, b) => a + b;\" @0:0-0:28\n"
     "Function h sig=\"let h = function () { return 1; };\" @1:0-1:34\n"
     "Variable LIMIT sig=\"const LIMIT = 5, other = 6;\" @2:0-2:27\n"},
    {"generators and expressions give nothing", "function* gen() {}\nmodule.exports = {};\n", ""},
};

TEST(TypeScriptOutline, RecordsDeclarationsExportsAndImports) {
  const ScriptCase own[] = {
      {"enum, interface and type alias", R"(
        const enum Color { Red }
        interface Shape { area(): number; name: string }
        type Id = string | number;
        export interface Hidden {}
        declare function ambient(): void;
        abstract class Abs {}
        namespace N {}
        )",
       "Enum Color sig=\"const enum Color\" @0:0-0:24\n"
       "Interface Shape sig=\"interface Shape\" @1:0-1:48\n"
       "TypeAlias Id sig=\"type Id = string | number;\" @2:0-2:26\n"},
      {"typed function, generic class, type-only import", R"(
        import type { T } from "./t";
        async function load<T>(id: T): Promise<void> {}
        class Box<T> implements I { get(): T { return this.v; } }
        )",
       "Function load sig=\"async function load<T>(id: T): Promise<void>\" @1:0-1:47\n"
       "Class Box sig=\"class Box<T> implements I\" @2:0-2:57\n"
       "  Method get parent=Box sig=\"get(): T\" @2:28-2:55\n"
       "import \"import type { T } from \\\"./t\\\";\" @0:0-0:29\n"},
  };
  for (const auto& c : kShared) EXPECT_EQ(outline_of(dedent(c.source), Language::TypeScript), c.outline) << c.what;
  for (const auto& c : own) EXPECT_EQ(outline_of(dedent(c.source), Language::TypeScript), c.outline) << c.what;
}

TEST(JavaScriptOutline, RecordsWhatTypeScriptDoesWithoutItsOwnKinds) {
  const ScriptCase own[] = {
      {"require gives no import; import statements do", R"(
        const fs = require("fs");
        import x from "y";
        const K = class {};
        const k = class {};
        )",
       "Variable K sig=\"const K = class {};\" @2:0-2:19\n"
       "import \"import x from \\\"y\\\";\" @1:0-1:18\n"},
  };
  for (const auto& c : kShared) EXPECT_EQ(outline_of(dedent(c.source), Language::JavaScript), c.outline) << c.what;
  for (const auto& c : own) EXPECT_EQ(outline_of(dedent(c.source), Language::JavaScript), c.outline) << c.what;
}

}  // namespace
