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
       "struct point { int x; int y; };\nstruct { int x; } origin;\nstruct pair { int a; } p;\nenum color { RED, GREEN "
       "};",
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

// The system headers' macros the grammar cannot expand: attribute macros after the parameters
// (the parser breaks the head off into an error node and reads the `;` alone), and linkage
// macros before a declaration (taken for its type, which pushes the keyword or the type into the
// name's place).
TEST(COutline, KeepsDeclarationsThatMacrosBreak) {
  const CCase cases[] = {
      {"attribute macros after the parameters, with and without arguments", R"(
        /** Reads. */
        extern int aio_read (struct aiocb *__aiocbp) __THROW __nonnull ((1));
        extern void setent (void) __THROW;
        extern int h (int) __THROW __wur;
        extern void *k (size_t) __attribute_malloc__ __wur;
        )",
       "Function aio_read sig=\"extern int aio_read (struct aiocb *__aiocbp) __THROW __nonnull ((1))\" "
       "doc=\"/** Reads. */\" @1:0-1:68\n"
       "Function setent sig=\"extern void setent (void) __THROW\" @2:0-2:33\n"
       "Function h sig=\"extern int h (int) __THROW __wur\" @3:0-3:32\n"
       "Function k sig=\"extern void *k (size_t) __attribute_malloc__ __wur\" @4:0-4:51\n"},
      // The parser reads the first prototype's `;` and the second's head into one error node
      // inside a function declarator around both.
      {"attribute macros with a list of arguments gluing two prototypes together",
       "__extension__\nextern unsigned long long int strtoull_l (const char *__restrict __nptr,\n"
       "\t\t\t\t\t  char **__restrict __endptr,\n\t\t\t\t\t  int __base, locale_t __loc)\n"
       "     __THROW __nonnull ((1, 4));\n\nextern double strtod_l (const char *__restrict __nptr,\n"
       "\t\t\tchar **__restrict __endptr, locale_t __loc)\n     __THROW __nonnull ((1, 3));\n",
       "Function strtoull_l sig=\"__extension__\\nextern unsigned long long int strtoull_l (const char *__restrict "
       "__nptr,\\n\\t\\t\\t\\t\\t  char **__restrict __endptr,\\n\\t\\t\\t\\t\\t  int __base, locale_t __loc)"
       "\\n     __THROW __nonnull ((1, 4))\" @0:0-4:31\n"
       "Function strtod_l sig=\"extern double strtod_l (const char *__restrict __nptr,\\n\\t\\t\\tchar **__restrict "
       "__endptr, locale_t __loc)\\n     __THROW __nonnull ((1, 3))\" @6:0-8:31\n"},
      {"a linkage macro before a struct, and a prototype before the closing one", R"(
        __BEGIN_DECLS
        struct foo { int a; };
        extern int bar (int x) __THROW __wur;
        __END_DECLS
        )",
       "Struct foo sig=\"struct foo { int a; }\" @1:0-1:21\n"
       "Function bar sig=\"extern int bar (int x) __THROW __wur\" @2:0-2:36\n"},
      {"a linkage macro before an enum, a union (never recorded) and a prototype", R"(
        __BEGIN_DECLS
        enum mode { A, B };
        __BEGIN_DECLS
        union u { int a; };
        __BEGIN_DECLS
        extern int f (void);
        )",
       "Enum mode sig=\"enum mode\" @1:0-1:9\n"
       "Function f sig=\"__BEGIN_DECLS\\nextern int f (void)\" @4:0-5:20\n"},
      // Both are variables holding a function; the grammar reads the first with `int` for the name.
      {"a macro before a function pointer's type: the type word is no name", R"(
        PCRE_EXP_DECL int (*pcre_callout)(int *);
        PCRE_EXP_DECL void *(*pcre_malloc)(size_t);
        )",
       ""},
      // Read as a function `float` with the struct for its return type.
      {"C++ read as C: a body after a plain name is no function", R"(
        template<> struct iseqsig<float>
        {
          static int call (float x) { return 0; }
        };
        )",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::C), c.outline) << c.what;
}

}  // namespace
