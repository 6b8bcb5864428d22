// Real code, written for these tests, with the outline each file must keep giving: a change in an
// extractor or a grammar shows here as a diff of the whole outline.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::outline_of;
using gax_ast::types::Language;

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(GAX_AST_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Fixture {
  const char* file;
  Language language;
};

TEST(FixtureOutlines, StayAsRecorded) {
  const Fixture fixtures[] = {
      {"ledger.rs", Language::Rust},
      {"inventory.py", Language::Python},
      {"cart.ts", Language::TypeScript},
      {"scheduler.go", Language::Go},
      {"router.js", Language::JavaScript},
      {"Billing.java", Language::Java},
      // Statement-form namespaces: each takes the declarations up to the next one, once.
      {"shop.php", Language::Php},
      {"ring.c", Language::C},
      {"shapes.cc", Language::Cpp},
      {"Orders.cs", Language::CSharp},
      {"cache.rb", Language::Ruby},
      // A destructuring declaration at the top gives nothing.
      {"Tasks.kt", Language::Kotlin},
      {"Session.swift", Language::Swift},
      {"deploy.sh", Language::Bash},
      {"site.css", Language::Css},
      {"page.html", Language::Html},
      {"config.json", Language::Json},
      {"Catalog.scala", Language::Scala},
      {"cart.dart", Language::Dart},
      {"vec.zig", Language::Zig},
      {"queue.lua", Language::Lua},
      {"analysis.R", Language::R},
      {"accounts.ex", Language::Elixir},
      // A binding without arguments ("totalArea = ...") is not a function equation in the grammar.
      {"Geometry.hs", Language::Haskell},
  };
  for (const auto& f : fixtures) {
    const std::string source = read_fixture(f.file);
    ASSERT_FALSE(source.empty()) << f.file;
    EXPECT_EQ(outline_of(source, f.language), read_fixture(std::string(f.file) + ".outline")) << f.file;
  }
}

}  // namespace
