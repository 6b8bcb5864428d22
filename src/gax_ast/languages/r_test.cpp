#include "gax_ast/languages/r.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct RCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(ROutline, RecordsAssignmentsAnonymousFunctionsAndLoads) {
  const RCase cases[] = {
      {"library, require and source calls; their first argument's value", R"(
        library(dplyr)
        library('dplyr')
        require("dplyr")
        source('utils.R')
        library(package = 'ggplot2')
        library(dplyr, quietly = TRUE)
        suppressMessages(library(dplyr))
        requireNamespace('x')
        library()
        )",
       "import \"dplyr\" @0:0-0:14\n"
       "import \"dplyr\" @1:0-1:16\n"
       "import \"dplyr\" @2:0-2:16\n"
       "import \"utils.R\" @3:0-3:17\n"
       "import \"ggplot2\" @4:0-4:28\n"
       "import \"dplyr\" @5:0-5:30\n"},
      {"assignments in every direction; functions get a composed head", R"(
        add <- function(x, y) x + y
        mult = function(a, b) a + b
        5 -> five
        counter <<- 0
        x <- mean(v)
        x + 1
        y == 2
        pkg <- library(dplyr)
        long <- c(1,
          2)
        )",
       "Function add sig=\"add <- function(x, y)\" @0:0-0:27\n"
       "Function mult sig=\"mult = function(a, b)\" @1:0-1:27\n"
       "Variable five sig=\"5 -> five\" @2:0-2:9\n"
       "Variable counter sig=\"counter <<- 0\" @3:0-3:13\n"
       "Variable x sig=\"x <- mean(v)\" @4:0-4:12\n"
       "Variable long sig=\"long <- c(1,\" @8:0-9:4\n"},
      {"anonymous functions, doc comments and bodies", R"(
        function(x) x
        #' roxygen
        f <- function() {
          library(inner)
        }
        ## Documented.
        g <- function() 1
        )",
       "Function <anonymous> sig=\"function(x) x\" @0:0-0:13\n"
       "Function f sig=\"f <- function()\" @2:0-4:1\n"
       "Function g sig=\"g <- function()\" doc=\"## Documented.\" @6:0-6:17\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::R), c.outline) << c.what;
}

}  // namespace
