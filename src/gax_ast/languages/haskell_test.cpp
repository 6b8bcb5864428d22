#include "gax_ast/languages/haskell.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct HaskellCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(HaskellOutline, RecordsFunctionsTypesClassesInstancesAndImports) {
  const HaskellCase cases[] = {
      {"imports with and without alias; functions once, with their type signature", R"(
        module Main where
        import qualified Data.Map as M
        import Data.List (sortBy)
        area :: Shape -> Double
        -- plain
        area (Circle r) = r
        area (Square s) = s
        helper x = x
        )",
       "Function area sig=\"area :: Shape -> Double\" @5:0-5:19\n"
       "Function helper sig=\"helper x = x\" @7:0-7:12\n"
       "import \"Data.Map\" alias=\"M\" @1:0-1:30\n"
       "import \"Data.List\" @2:0-2:25\n"},
      {"classes list a method once; instances are named by their head", R"(
        class Shape a where
          size :: a -> Int
          size _ = 0
        instance Show Point where
          show _ = ""
        )",
       "Trait Shape sig=\"class Shape a where\" @0:0-2:12\n"
       "  Method size parent=Shape sig=\"size :: a -> Int\" @1:2-1:18\n"
       "Impl Show Point sig=\"instance Show Point where\" @3:0-4:13\n"},
      {"data types with constructors, newtypes without, synonyms whole", R"(
        data Shape = Circle Double | Square Double
        data Point = Point { px :: Int }
        newtype Age = Age Int
        type Name =
          String
        sig :: Int
        )",
       "Enum Shape sig=\"data Shape = Circle Double | Square Double\" @0:0-0:42\n"
       "  Variable Circle parent=Shape sig=\"Circle Double\" @0:13-0:26\n"
       "  Variable Square parent=Shape sig=\"Square Double\" @0:29-0:42\n"
       "Enum Point sig=\"data Point = Point { px :: Int }\" @1:0-1:32\n"
       "  Variable Point parent=Point sig=\"Point { px :: Int }\" @1:13-1:32\n"
       "Enum Age sig=\"newtype Age = Age Int\" @2:0-2:21\n"
       "TypeAlias Name sig=\"type Name =\\n  String\" @3:0-4:8\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Haskell), c.outline) << c.what;
}

}  // namespace
