#include "gax_ast/languages/html.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct HtmlCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(HtmlOutline, RecordsLandmarksAndResources) {
  const HtmlCase cases[] = {
      {"a page without landmarks", "<p>Hello</p>", ""},
      {"scripts with a source are imports, inline ones symbols; styles; links whatever their rel", R"(
        <head>
          <script src="app.js"></script>
          <script>var x = "<div id='no'>";</script>
          <style>.a { }</style>
          <link rel="stylesheet" href='site.css'>
          <link rel="icon" href="icon.png">
        </head>
        )",
       "Module script sig=\"\" @2:2-2:43\n"
       "Module style sig=\"\" @3:2-3:23\n"
       "import \"app.js\" @1:2-1:32\n"
       // A void element ends where the next node starts in the pinned grammar.
       "import \"site.css\" @4:2-5:2\n"
       "import \"icon.png\" @5:2-6:0\n"},
      {"templates and ids, in document order; tag names lower-cased; upper-case or unquoted id ignored", R"(
        <template id="row"><DIV id="inner"></DIV></template>
        <span ID="upper"></span>
        <b id=bare></b>
        )",
       "Module template sig=\"\" @0:0-0:52\n"
       "Variable row sig=\"<template>\" @0:0-0:52\n"
       "Variable inner sig=\"<div>\" @0:19-0:41\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Html), c.outline) << c.what;
}

}  // namespace
