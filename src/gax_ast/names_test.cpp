// Every name a C or C++ outline gives is a name: an identifier, an operator, a destructor or a
// qualified name, never a type glued to it, a keyword, white space or a line break. Checked over
// the fixtures and over real headers the build itself depends on (the C library's, Boost's and
// GoogleTest's), whose macros before return types and after parameter lists are where outlines
// used to go wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gax_ast/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using gax_ast::testing::has_name_shape;
using gax_ast::testing::is_name_shaped;
using gax_ast::types::Language;
using gax_ast::types::Symbol;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(NameShape, TellsNamesFromWhatBrokenDeclarationsLeft) {
  struct Case {
    const char* name;
    bool shaped;
  };
  const Case cases[] = {
      {"add", true},
      {"_M_impl", true},
      {"Shape::area", true},
      {"::f", true},
      {"std::vector<int>::push_back", true},
      {"~Foo", true},
      {"Foo::~Foo", true},
      {"operator==", true},
      {"operator()", true},
      {"operator<<", true},
      {"std::operator<<", true},
      {"operator new[]", true},
      {"operator bool", true},
      {"operator\"\"_km", true},
      {"", false},
      {"Cardinality AnyNumber", false},  // a return type glued to the name
      {"std::size_t g", false},
      {"struct", false},  // a keyword where the name should be
      {"int", false},
      {"Pool<A,\n B>::run", false},
      {"Pool<A, B>::run", false},
      {"f\n", false},
      {" f", false},
      {"a::", false},
      {"~", false},
      {"~Foo::bar", false},
      {"operator", false},
      {"operator bool() const", false},
      {"operator\n==", false},
      {"1st", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_name_shaped(c.name), c.shaped) << gax_base::debug_quoted(c.name);
}

struct Misshapen {
  std::vector<std::string> found;
  std::size_t names = 0;

  void check(const std::vector<Symbol>& symbols, const std::string& where) {
    for (const auto& s : symbols) {
      ++names;
      if (!has_name_shape(s) && found.size() < 30)
        found.push_back(where + ":" + std::to_string(s.span.start.first + 1) + " " + gax_base::debug_quoted(s.name));
      check(s.children, where);
    }
  }
};

// The files of `dir` (not below it unless `recurse`) with one of the extensions, in sorted order.
std::vector<fs::path> files_in(const fs::path& dir, std::initializer_list<const char*> exts, bool recurse) {
  std::vector<fs::path> out;
  auto take = [&](const fs::directory_entry& e) {
    if (!e.is_regular_file()) return;
    const std::string ext = e.path().extension().string();
    if (std::any_of(exts.begin(), exts.end(), [&](const char* x) { return ext == x; })) out.push_back(e.path());
  };
  if (recurse) {
    for (const auto& e : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) take(e);
  } else {
    for (const auto& e : fs::directory_iterator(dir, fs::directory_options::skip_permission_denied)) take(e);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OutlineNames, FixturesAndSystemHeadersGiveOnlyNames) {
  struct Corpus {
    std::vector<fs::path> files;
    Language language;
  };
  const fs::path testdata = GAX_AST_TESTDATA;
  std::vector<fs::path> boost = files_in("/usr/include/boost/asio", {".hpp", ".ipp"}, true);
  if (boost.size() > 400) boost.resize(400);
  const Corpus corpora[] = {
      {{testdata / "ring.c"}, Language::C},
      {{testdata / "shapes.cc"}, Language::Cpp},
      {files_in("/usr/include", {".h"}, false), Language::C},
      {files_in("/usr/include/gtest", {".h"}, true), Language::Cpp},
      {files_in("/usr/include/gmock", {".h"}, true), Language::Cpp},
      {boost, Language::Cpp},
  };
  for (const auto& corpus : corpora) {
    // The build needs every one of these headers: none of the lists may come back empty.
    ASSERT_FALSE(corpus.files.empty());
    Misshapen bad;
    for (const auto& file : corpus.files) {
      const auto parsed = gax_ast::parse(read_file(file), corpus.language);
      ASSERT_TRUE(parsed) << file;
      bad.check(parsed->symbols, file.string());
    }
    EXPECT_GT(bad.names, corpus.files.size()) << corpus.files.front();
    std::string list;
    for (const auto& f : bad.found) list += f + "\n";
    EXPECT_TRUE(bad.found.empty()) << list;
  }
}

}  // namespace
