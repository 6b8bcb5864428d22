#include "gax_ast/languages/dart.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct DartCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(DartOutline, RecordsTypesFunctionsAliasesAndImports) {
  const DartCase cases[] = {
      {"imports and exports, with the prefix after \" as \" as alias", R"(
        import 'package:collection/collection.dart' as coll;
        import 'dart:async';
        export 'src/basket.dart';
        export 'src/a.dart' show A;
        import 'x.dart' deferred as y;
        import 'p.dart' as p show Q;
        )",
       "import \"package:collection/collection.dart\" alias=\"coll\" @0:0-0:52\n"
       "import \"dart:async\" @1:0-1:20\n"
       "import \"src/basket.dart\" @2:0-2:25\n"
       "import \"src/a.dart' show A\" @3:0-3:27\n"
       "import \"x.dart' deferred\" alias=\"y\" @4:0-4:30\n"
       "import \"p.dart\" alias=\"p show Q\" @5:0-5:28\n"},
      // The pinned grammar names a class "class_definition" and gives its doc comments a kind of
      // their own ("documentation_comment"), which the shared doc-comment walk does not take.
      {"class members: method signatures and signatures inside declarations; fields nothing", R"(
        /// A basket.
        class Basket extends Base {
          int count = 0;
          void add(int x) { count += x; }
          int get size => count;
          void abstractOne();
        }
        )",
       "Class Basket sig=\"class Basket extends Base\" @1:0-6:1\n"
       "  Method add parent=Basket sig=\"void add(int x)\" @3:2-3:17\n"
       "  Method abstractOne parent=Basket sig=\"void abstractOne()\" @5:2-5:20\n"},
      {"enum, mixin, type alias, top-level function; variables nothing", R"(
        enum Color { red, green }
        mixin M { void m() {} }
        typedef Fn = void Function(int);
        void main() { print(1); }
        int top = 1;
        class Bare extends Object with M {}
        )",
       "Enum Color sig=\"enum Color\" @0:0-0:25\n"
       "Trait M sig=\"mixin M\" @1:0-1:23\n"
       "  Method m parent=M sig=\"void m()\" @1:10-1:18\n"
       "TypeAlias Fn sig=\"typedef Fn = void Function(int);\" @2:0-2:32\n"
       "Function main sig=\"void main()\" @3:0-3:11\n"
       "Class Bare sig=\"class Bare extends Object with M\" @5:0-5:35\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Dart), c.outline) << c.what;
}

}  // namespace
