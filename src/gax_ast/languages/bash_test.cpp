#include "gax_ast/languages/bash.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct BashCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(BashOutline, RecordsTopLevelFunctionsVariablesAndSourcedFiles) {
  const BashCase cases[] = {
      {"sourced files with quotes removed; other commands nothing", R"(
        source ./lib/common.sh
        . $DIR/env.sh
        source '/etc/profile'
        source "/etc/bashrc"
        source a.sh b.sh
        source
        bash other.sh
        exec other.sh
        if true; then source inner.sh; fi
        )",
       "import \"./lib/common.sh\" @0:0-0:22\n"
       "import \"$DIR/env.sh\" @1:0-1:13\n"
       "import \"/etc/profile\" @2:0-2:21\n"
       "import \"/etc/bashrc\" @3:0-3:20\n"
       "import \"a.sh\" @4:0-4:16\n"},
      {"functions by their first line; doc comments need two hashes", R"(
        ## Says hello.
        greet() {
          local x=1
          source inside.sh
        }
        # plain
        function deploy {
          :
        }
        )",
       "Function greet sig=\"greet() {\" doc=\"## Says hello.\" @1:0-4:1\n"
       "Function deploy sig=\"function deploy {\" @6:0-8:1\n"},
      {"variables: plain, multi-line, declaration commands; several on a line and bare exports nothing", R"(
        FOO=bar
        export PATH=$HOME/bin:$PATH
        readonly C=1 D=2
        export FOO
        TMP=1 make
        A=1 B=2
        )",
       "Variable FOO sig=\"FOO=bar\" @0:0-0:7\n"
       "Variable PATH sig=\"export PATH=$HOME/bin:$PATH\" @1:7-1:27\n"
       "Variable C sig=\"readonly C=1 D=2\" @2:9-2:12\n"
       "Variable D sig=\"readonly C=1 D=2\" @2:13-2:16\n"},
      {"a value over several lines gives its first line", "MSG=\"one\ntwo\"\n",
       "Variable MSG sig=\"MSG=\\\"one\" @0:0-1:4\n"},
      {"what follows a construct the grammar cannot read is still outlined", R"(
        A=1
        if then fi
        bar() { echo; }
        export B=2
        source lib.sh
        )",
       "Variable A sig=\"A=1\" @0:0-0:3\n"
       "Function bar sig=\"bar() { echo; }\" @2:0-2:15\n"
       "Variable B sig=\"export B=2\" @3:7-3:10\n"
       "import \"lib.sh\" @4:0-4:13\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Bash), c.outline) << c.what;
}

}  // namespace
