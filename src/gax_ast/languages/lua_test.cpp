#include "gax_ast/languages/lua.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct LuaCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(LuaOutline, RecordsFunctionsVariablesAndRequires) {
  const LuaCase cases[] = {
      {"requires bound to names, called alone, or chained", R"(
        local json = require('cjson')
        local j2 = require "cjson"
        local j3 = require 'cjson'
        require('socket')
        require('lib').setup()
        print('require')
        local mod = require(name)
        x = required_value
        )",
       "Variable mod sig=\"local mod = require(name)\" @6:0-6:25\n"
       "Variable x sig=\"x = required_value\" @7:0-7:18\n"
       "import \"cjson\" alias=\"json\" @0:0-0:29\n"
       "import \"cjson\" alias=\"j2\" @1:0-1:26\n"
       "import \"cjson\" alias=\"j3\" @2:0-2:26\n"
       "import \"socket\" @3:0-3:17\n"
       "import \"lib\" @4:0-4:22\n"},
      {"declared functions: tables as parents, colons make methods", R"(
        function M.new(x) return x end
        function M:greet() return 1 end
        function a.b.c() end
        function plain() end
        local function helper() end
        )",
       "Function new parent=M sig=\"function M.new(x)\" @0:0-0:30\n"
       "Method greet parent=M sig=\"function M:greet()\" @1:0-1:31\n"
       // An empty body is no body node: the whole declaration is the head.
       "Function c parent=a sig=\"function a.b.c() end\" @2:0-2:20\n"
       "Function plain sig=\"function plain() end\" @3:0-3:20\n"
       "Function helper sig=\"local function helper() end\" @4:0-4:27\n"},
      {"assignments and declarations by their text", R"(
        local f = function() return 1 end
        local t = { kind = 'function' }
        x = myfunction()
        handler = function() end
        a, b = 1, 2
        a, b = 3, 4
        local y <const> = 5
        -- plain comment
        local z = 1
        )",
       "Function f sig=\"local f = function() return 1 end\" @0:0-0:33\n"
       "Variable t sig=\"local t = { kind = 'function' }\" @1:0-1:31\n"
       "Function x sig=\"x = myfunction()\" @2:0-2:16\n"
       "Function handler sig=\"handler = function() end\" @3:0-3:24\n"
       "Variable a, b sig=\"a, b = 1, 2\" @4:0-4:11\n"
       "Variable a, b sig=\"a, b = 3, 4\" @5:0-5:11\n"
       "Variable y <const> sig=\"local y <const> = 5\" @6:0-6:19\n"
       "Variable z sig=\"local z = 1\" @8:0-8:11\n"},
      {"nothing inside bodies", "function f()\n  local inner = require('x')\n  y = 1\nend\n",
       "Function f sig=\"function f()\" @0:0-3:3\n"},
      {"a declaration the grammar cannot read hides none that follow",
       "function a() end\nlocal function b( end\nfunction c() end\n",
       "Function a sig=\"function a() end\" @0:0-0:16\n"
       "Function c sig=\"function c() end\" @2:0-2:16\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Lua), c.outline) << c.what;
}

}  // namespace
