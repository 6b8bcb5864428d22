#include "gax_ast/languages/ruby.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct RubyCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(RubyOutline, RecordsClassesModulesMethodsConstantsAndRequires) {
  const RubyCase cases[] = {
      {"requires at the top only, with quotes and parentheses cut", R"(
        require 'json'
        require_relative '../lib/util'
        require('set')
        require File.expand_path('lib', __dir__)
        Kernel.require "x"
        load 'tasks.rb'
        def f
          require 'inner'
        end
        )",
       "Function f sig=\"def f\" @6:0-8:3\n"
       "import \"json\" @0:0-0:14\n"
       "import \"../lib/util\" @1:0-1:30\n"
       "import \"set\" @2:0-2:14\n"
       "import \"File.expand_path('lib', __dir__\" @3:0-3:40\n"
       "import \"x\" @4:0-4:18\n"},
      {"class with a method; a require in the class is dropped", R"(
        class Foo < Bar
          require 'hidden'
          def baz(x)
            x
          end
        end
        class Empty; end
        )",
       "Class Foo sig=\"class Foo < Bar\" @0:0-5:3\n"
       "  Method baz parent=Foo sig=\"def baz(x)\" @2:2-4:5\n"
       "Class Empty sig=\"class Empty; end\" @6:0-6:16\n"},
      {"module nesting and singleton methods", R"(
        module Util
          class Api::User
            def self.build; end
          end
        end
        def main; end
        def self.build; end
        )",
       "Module Util sig=\"module Util\" @0:0-4:3\n"
       "  Class Api::User parent=Util sig=\"class Api::User\" @1:2-3:5\n"
       "    Method build parent=Api::User sig=\"def self.build; end\" @2:4-2:23\n"
       "Function main sig=\"def main; end\" @5:0-5:13\n"
       "Method build sig=\"def self.build; end\" @6:0-6:19\n"},
      {"constants by an ASCII capital first letter", R"(
        VERSION = '1.0'
        Config::TIMEOUT = 5
        A, B = 1, 2
        max = 3
        @x = 1
        LIMIT ||= 10
        ## Doc.
        Émoji = 1
        )",
       "Variable VERSION sig=\"VERSION = '1.0'\" @0:0-0:15\n"
       "Variable Config::TIMEOUT sig=\"Config::TIMEOUT = 5\" @1:0-1:19\n"
       "Variable A, B sig=\"A, B = 1, 2\" @2:0-2:11\n"},
      {"a plain comment is no doc comment; two hashes and a blank are",
       "# Parses input\ndef parse; end\n## Runs.\ndef run; end",
       "Function parse sig=\"def parse; end\" @1:0-1:14\n"
       "Function run sig=\"def run; end\" doc=\"## Runs.\" @3:0-3:12\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Ruby), c.outline) << c.what;
}

}  // namespace
