#include "gax_ast/languages/rust.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct RustCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(RustOutline, RecordsItemsImplMethodsAndUses) {
  const RustCase cases[] = {
      {"plain use", "use std::io;\n", "import \"std::io\" @0:0-0:12\n"},
      {"braced use keeps its braces", "use std::{fs, io};", "import \"std::{fs, io}\" @0:0-0:18\n"},
      {"a visibility keyword keeps the whole text", "pub use crate::a::B;",
       "import \"pub use crate::a::B\" @0:0-0:20\n"},
      {"function head without the body or the blank before it", "fn main() -> i32 { 0 }",
       "Function main sig=\"fn main() -> i32\" @0:0-0:22\n"},
      {"inherent impl with two methods", R"(
        impl Foo {
            fn a(&self) {}
            pub fn b(&mut self, x: u8) -> u8 { x }
            const C: u8 = 1;
        }
        )",
       "Impl Foo sig=\"impl Foo\" @0:0-4:1\n"
       "  Method a parent=Foo sig=\"fn a(&self)\" @1:4-1:18\n"
       "  Method b parent=Foo sig=\"pub fn b(&mut self, x: u8) -> u8\" @2:4-2:42\n"},
      {"trait impl for a generic type is named after the self type", "impl<T: Clone> Display for Wrapper<T> {}",
       "Impl Wrapper<T> sig=\"impl<T: Clone> Display for Wrapper<T>\" @0:0-0:40\n"},
      {"struct, enum, trait: heads only; trait members are not recorded",
       "pub struct P { x: i32 }\nenum E { A, B }\ntrait T { fn f(&self); }\nstruct U;",
       "Struct P sig=\"pub struct P\" @0:0-0:23\n"
       "Enum E sig=\"enum E\" @1:0-1:15\n"
       "Trait T sig=\"trait T\" @2:0-2:24\n"
       "Struct U sig=\"struct U;\" @3:0-3:9\n"},
      {"modules, with a block or a semicolon, record no items", "mod a;\nmod b { fn inner() {} }",
       "Module a sig=\"mod a\" @0:0-0:6\nModule b sig=\"mod b\" @1:0-1:23\n"},
      {"const and static end at the = before the value; type alias is whole",
       "const MAX: usize = 10;\nstatic NAME: &str = \"x\";\ntype R<T> = Result<T, E>;",
       "Variable MAX sig=\"const MAX: usize =\" @0:0-0:22\n"
       "Variable NAME sig=\"static NAME: &str =\" @1:0-1:24\n"
       "TypeAlias R sig=\"type R<T> = Result<T, E>;\" @2:0-2:25\n"},
      {"doc comments above attributes; inner doc and plain comments give none", R"(
        /// One.
        /** Two. */
        #[derive(Debug)]
        struct S;
        //! inner
        fn f() {}
        /// hidden
        // plain
        fn g() {}
        )",
       "Struct S sig=\"struct S;\" doc=\"/// One.\\n\\n/** Two. */\" @3:0-3:9\n"
       "Function f sig=\"fn f()\" @5:0-5:9\n"
       "Function g sig=\"fn g()\" @8:0-8:9\n"},
      {"an impl whose self type the parser had to invent is still recorded", "impl<T> {}",
       "Impl  sig=\"impl<T>\" @0:0-0:10\n"},
      {"macros, unions, externs and foreign blocks give nothing",
       "macro_rules! m { () => {} }\nunion U { a: u8 }\nextern crate core;\nextern \"C\" { fn c(); }", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Rust), c.outline) << c.what;
}

}  // namespace
