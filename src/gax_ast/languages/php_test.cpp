#include "gax_ast/languages/php.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct PhpCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(PhpOutline, RecordsNamespacesTypesMembersAndUses) {
  const PhpCase cases[] = {
      {"use declarations keep their whole text", "<?php\nuse App\\Models\\User;\nuse App\\{A, B};\n",
       "import \"use App\\\\Models\\\\User;\" @1:0-1:20\n"
       "import \"use App\\\\{A, B};\" @2:0-2:15\n"},
      {"braced namespaces: functions keep their kind, usings reach the file",
       "<?php\nnamespace App { use X\\Y; function boot() {} }\nnamespace { }\n",
       "Module App sig=\"namespace App\" @1:0-1:45\n"
       "  Function boot parent=App sig=\"function boot()\" @1:25-1:43\n"
       "Module (anonymous) sig=\"namespace (anonymous)\" @2:0-2:13\n"
       "import \"use X\\\\Y;\" @1:16-1:24\n"},
      {"class members: methods, abstract methods, properties; constants and trait uses nothing", R"(
        <?php
        abstract class Cart extends Base implements Countable {
            use Loggable;
            const MAX = 10;
            public $a = 1, $b;
            public function count(): int { return 0; }
            abstract protected function total(): float;
            #[Route('/')]
            public function index() {}
        }
        const TOP = 1;
        )",
       "Class Cart sig=\"abstract class Cart extends Base implements Countable\" @1:0-9:1\n"
       "  Variable $a parent=Cart sig=\"public $a = 1, $b\" @4:4-4:22\n"
       "  Variable $b parent=Cart sig=\"public $a = 1, $b\" @4:4-4:22\n"
       "  Method count parent=Cart sig=\"public function count(): int\" @5:4-5:46\n"
       "  Method total parent=Cart sig=\"abstract protected function total(): float\" @6:4-6:47\n"
       "  Method index parent=Cart sig=\"#[Route('/')]\\n    public function index()\" @7:4-8:30\n"},
      {"an enum keeps its first line and no members; interface and trait", R"(
        <?php
        enum Suit: string { case Hearts = 'H'; }
        interface Shape { public function area(): float; }
        trait T { function t() {} }
        )",
       "Enum Suit sig=\"enum Suit: string { case Hearts = 'H'; }\" @1:0-1:40\n"
       "Interface Shape sig=\"interface Shape\" @2:0-2:50\n"
       "  Method area parent=Shape sig=\"public function area(): float\" @2:18-2:48\n"
       "Trait T sig=\"trait T\" @3:0-3:27\n"
       "  Method t parent=T sig=\"function t()\" @3:10-3:25\n"},
      // A statement-form namespace owns the declarations up to the next namespace: they are its
      // members and are not recorded again at the top level; use declarations are recorded once.
      {"statement-form namespaces take the following declarations", R"(
        <?php
        namespace App;
        use Lib\Thing;
        class Cart { function add() {} }
        function helper() {}
        namespace Other;
        interface I {}
        )",
       "Module App sig=\"namespace App\" @1:0-1:14\n"
       "  Class Cart parent=App sig=\"class Cart\" @3:0-3:32\n"
       "    Method add parent=Cart sig=\"function add()\" @3:13-3:30\n"
       "  Function helper parent=App sig=\"function helper()\" @4:0-4:20\n"
       "Module Other sig=\"namespace Other\" @5:0-5:16\n"
       "  Interface I parent=Other sig=\"interface I\" @6:0-6:14\n"
       "import \"use Lib\\\\Thing;\" @2:0-2:14\n"},
      {"a class in a braced namespace, and functions inside bodies", R"(
        <?php
        namespace App {
            class C { function m() { function inner() {} } }
        }
        if (true) { function cond() {} }
        )",
       "Module App sig=\"namespace App\" @1:0-3:1\n"
       "  Class C parent=App sig=\"class C\" @2:4-2:52\n"
       "    Method m parent=C sig=\"function m()\" @2:14-2:50\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Php), c.outline) << c.what;
}

TEST(PhpOutline, CodeAmongHtmlIsRead) {
  EXPECT_EQ(outline_of("<html><body>\n<?php function page() {} ?>\n</body></html>", Language::Php),
            "Function page sig=\"function page()\" @1:6-1:24\n");
}

}  // namespace
