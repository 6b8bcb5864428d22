#include "gax_ast/languages/swift.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct SwiftCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(SwiftOutline, RecordsTypesProtocolsFunctionsPropertiesAndImports) {
  const SwiftCase cases[] = {
      {"imports without their keyword", "import Foundation\nimport struct Geometry.Point\n@testable import App",
       "import \"Foundation\" @0:0-0:17\n"
       "import \"struct Geometry.Point\" @1:0-1:28\n"
       "import \"@testable import App\" @2:0-2:20\n"},
      {"struct, class, enum and actor with members",
       "struct Point { var x: Int }\nclass Shape: Drawable { func area() -> Double { 0 } }\n"
       "enum Direction { case north, south }\nactor Cache { }",
       "Struct Point sig=\"struct Point\" @0:0-0:27\n"
       "  Variable x parent=Point sig=\"var x: Int\" @0:15-0:25\n"
       "Class Shape sig=\"class Shape: Drawable\" @1:0-1:53\n"
       "  Method area parent=Shape sig=\"func area() -> Double\" @1:24-1:51\n"
       "Enum Direction sig=\"enum Direction\" @2:0-2:36\n"
       "Class Cache sig=\"actor Cache\" @3:0-3:15\n"},
      {"extensions, operators, initialisers give nothing; protocols are interfaces", R"(
        extension Shape { func scale() {} }
        protocol Drawable { func draw() }
        func main() { }
        func +(a: V, b: V) -> V { a }
        class K { init() {} deinit {} }
        )",
       "Interface Drawable sig=\"protocol Drawable\" @1:0-1:33\n"
       "  Method draw parent=Drawable sig=\"func draw()\" @1:20-1:31\n"
       "Function main sig=\"func main()\" @2:0-2:15\n"
       "Class K sig=\"class K\" @4:0-4:31\n"},
      {"properties take the first name and first line; type alias whole", R"(
        let x = 1, y = 2
        var total: Int {
            return 1
        }
        typealias Handler = (Int) -> Void
        )",
       "Variable x sig=\"let x = 1, y = 2\" @0:0-0:16\n"
       "Variable total sig=\"var total: Int {\" @1:0-3:1\n"
       "TypeAlias Handler sig=\"typealias Handler = (Int) -> Void\" @4:0-4:33\n"},
      {"/// is a doc comment, /** */ is not", "/// Runs.\nfunc run() {}\n/** Hidden. */\nfunc hid() {}",
       "Function run sig=\"func run()\" doc=\"/// Runs.\" @1:0-1:13\n"
       "Function hid sig=\"func hid()\" @3:0-3:13\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Swift), c.outline) << c.what;
}

// The grammar's external scanner runs on most tokens of a file (raw strings, compiler directives,
// the newlines that end statements); these texts take each of its paths, and the last ones end
// inside a directive's name, where the scanner compares the name against the end of the input.
TEST(SwiftOutline, RawStringsAndCompilerDirectivesAreScannedWithinTheText) {
  const SwiftCase cases[] = {
      {"raw strings with and without interpolation",
       "let a = #\"plain \\(not) \"quoted\"\"#\nlet b = ##\"x \\##(a) y\"##\nfunc f() { }",
       "Variable a sig=\"let a = #\\\"plain \\\\(not) \\\"quoted\\\"\\\"#\" @0:0-0:33\n"
       "Variable b sig=\"let b = ##\\\"x \\\\##(a) y\\\"##\" @1:0-1:24\n"
       "Function f sig=\"func f()\" @2:0-2:12\n"},
      {"compiler directives around declarations",
       "#if DEBUG\nfunc debugOnly() { }\n#elseif TEST\nfunc testOnly() { }\n#else\nfunc other() { }\n#endif\n",
       "Function debugOnly sig=\"func debugOnly()\" @1:0-1:20\n"
       "Function testOnly sig=\"func testOnly()\" @3:0-3:19\n"
       "Function other sig=\"func other()\" @5:0-5:16\n"},
      {"a directive name at the end of the text", "func g() { }\n#if", "Function g sig=\"func g()\" @0:0-0:12\n"},
      {"another directive name at the end of the text", "func g() { }\n#else",
       "Function g sig=\"func g()\" @0:0-0:12\n"},
      {"a lone hash at the end of the text", "let s = 1\n#", "Variable s sig=\"let s = 1\" @0:0-0:9\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(c.source, Language::Swift), c.outline) << c.what;
}

}  // namespace
