#include "gax_ast/languages/c.hpp"

#include <gtest/gtest.h>

#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct CCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(COutline, RecordsTopLevelDeclarationsMacrosAndIncludes) {
  const CCase cases[] = {
      {"definition and prototype", "int add(int a, int b) { return a + b; }\nint add(int a, int b);",
       "Function add sig=\"int add(int a, int b)\" @0:0-0:39\n"
       "Function add sig=\"int add(int a, int b)\" @1:0-1:22\n"},
      {"a variable gives nothing; a prototype returning a pointer is a function like its definition",
       "static int counter = 0;\nchar *dup(const char *s);\nchar *dup(const char *s) { return 0; }",
       "Function dup sig=\"char *dup(const char *s)\" @1:0-1:25\n"
       "Function dup sig=\"char *dup(const char *s)\" @2:0-2:38\n"},
      {"named structs and enums whole, anonymous ones nothing, variables nothing",
       "struct point { int x; int y; };\nstruct { int x; } origin;\nstruct pair { int a; } p;\nenum color { RED, GREEN };",
       "Struct point sig=\"struct point { int x; int y; }\" @0:0-0:30\n"
       "Struct pair sig=\"struct pair { int a; }\" @2:0-2:22\n"
       "Enum color sig=\"enum color { RED, GREEN }\" @3:0-3:25\n"},
      {"typedefs through their declarators; the struct inside is not visited",
       "typedef struct { int x; } point_t;\ntypedef int vec3[3];\ntypedef struct node { int v; } node_t;",
       "TypeAlias point_t sig=\"typedef struct { int x; } point_t;\" @0:0-0:34\n"
       "TypeAlias vec3 sig=\"typedef int vec3[3];\" @1:0-1:20\n"
       "TypeAlias node_t sig=\"typedef struct node { int v; } node_t;\" @2:0-2:38\n"},
      {"object-like macro with its line break; function-like macro nothing; includes as written",
       "#define MAX_LEN 64\n#define SQUARE(x) ((x) * (x))\n#include <stdio.h>\n#include \"local.h\"\n",
       "Variable MAX_LEN sig=\"#define MAX_LEN 64\\n\" @0:0-1:0\n"
       "import \"<stdio.h>\" @2:0-3:0\n"
       "import \"\\\"local.h\\\"\" @3:0-4:0\n"},
      {"an include-guarded header outlines what the guard holds",
       "#ifndef A_H\n#define A_H\n#include <stddef.h>\nint f(void);\n#endif\n",
       "Variable A_H sig=\"#define A_H\\n\" @1:0-2:0\n"
       "Function f sig=\"int f(void)\" @3:0-3:12\n"
       "import \"<stddef.h>\" @2:0-3:0\n"},
      {"every branch of a conditional, nested ones too",
       "#if X\nint a(void);\n#elif Y\nint b(void);\n#else\n#ifdef Z\nint c(void);\n#endif\n#endif\n",
       "Function a sig=\"int a(void)\" @1:0-1:12\n"
       "Function b sig=\"int b(void)\" @3:0-3:12\n"
       "Function c sig=\"int c(void)\" @6:0-6:12\n"},
      {"a body in a C++ linkage block opened under #ifdef __cplusplus", R"(
        #ifdef __cplusplus
        extern "C" {
        #endif
        int f(int a);
        char *dup(const char *s);
        struct s { int a; };
        #ifdef __cplusplus
        }
        #endif
        )",
       "Function f sig=\"int f(int a)\" @3:0-3:13\n"
       "Function dup sig=\"char *dup(const char *s)\" @4:0-4:25\n"
       "Struct s sig=\"struct s { int a; }\" @5:0-5:19\n"},
      {"doc comment above a definition, not above a struct inside a declaration",
       "/** Adds. */\nint add(int a) { return a; }\n/** S. */\nstruct s { int a; } v;",
       "Function add sig=\"int add(int a)\" doc=\"/** Adds. */\" @1:0-1:28\n"
       "Struct s sig=\"struct s { int a; }\" @3:0-3:19\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::C), c.outline) << c.what;
}

}  // namespace
