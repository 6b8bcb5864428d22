#include "gax_ast/languages/zig.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct ZigCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(ZigOutline, RecordsTestsFunctionsDeclarationsAndImports) {
  const ZigCase cases[] = {
      {"@import declarations become imports named by the constant", R"(
        const std = @import("std");
        const sp = @import( "x");
        const io = @import("std").io;
        const size = @sizeOf(u32);
        )",
       "Variable io sig=\"const io = @import(\\\"std\\\").io;\" @2:0-2:29\n"
       "Variable size sig=\"const size = @sizeOf(u32);\" @3:0-3:26\n"
       "import \"std\" alias=\"std\" @0:0-0:27\n"
       "import \"const sp = @import( \\\"x\\\");\" alias=\"sp\" @1:0-1:25\n"},
      {"containers by their value; first lines untrimmed", R"(
        const Point = struct { x: i32, y: i32 };
        const Color = enum { red, green };
        const U = union { a: i32 };
        var counter: u32 = 0;
        const Long = struct {
            fn inner() void {}
        };
        )",
       "Struct Point sig=\"const Point = struct { x: i32, y: i32 };\" @0:0-0:40\n"
       "Enum Color sig=\"const Color = enum { red, green };\" @1:0-1:34\n"
       "Variable U sig=\"const U = union { a: i32 };\" @2:0-2:27\n"
       "Variable counter sig=\"var counter: u32 = 0;\" @3:0-3:21\n"
       "Struct Long sig=\"const Long = struct {\" @4:0-6:2\n"},
      {"tests by their string or \"test\"; functions up to their block", R"(
        test "adds numbers" { }
        test named {}
        test {}
        pub fn main() void {
            const inner = 1;
        }
        )",
       "Function adds numbers sig=\"test \\\"adds numbers\\\" { }\" @0:0-0:23\n"
       "Function test sig=\"test named {}\" @1:0-1:13\n"
       "Function test sig=\"test {}\" @2:0-2:7\n"
       "Function main sig=\"pub fn main() void\" @3:0-5:1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Zig), c.outline) << c.what;
}

}  // namespace
