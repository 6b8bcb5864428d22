#include "gax_ast/languages/cpp.hpp"

#include <gtest/gtest.h>

#include <string>

#include "gax_ast/parse.hpp"
#include "gax_ast/test_support.hpp"

namespace {

using gax_ast::testing::dedent;
using gax_ast::testing::outline_of;
using gax_ast::types::Language;

struct CppCase {
  const char* what;
  const char* source;
  const char* outline;
};

TEST(CppOutline, RecordsClassesNamespacesTemplatesAndWhatCDoes) {
  const CppCase cases[] = {
      {"class members: methods by their function declarator, fields as variables",
       "class Shape { public: virtual double area() const = 0; int id; int *make(); };",
       "Class Shape sig=\"class Shape\" @0:0-0:77\n"
       "  Method area parent=Shape sig=\"virtual double area() const = 0\" @0:22-0:54\n"
       "  Variable id parent=Shape sig=\"int id\" @0:55-0:62\n"
       "  Method make parent=Shape sig=\"int *make()\" @0:63-0:75\n"},
      {"functions and members returning a reference or a pointer", R"(
        const T& get();
        std::ostream& operator<<(std::ostream& o, const X& x) { return o; }
        T* make() { return 0; }
        class A {
          const T& get() const;
          T& f() { return x; }
          T&& take();
        };
        )",
       "Function get sig=\"const T& get()\" @0:0-0:15\n"
       "Function operator<< sig=\"std::ostream& operator<<(std::ostream& o, const X& x)\" @1:0-1:67\n"
       "Function make sig=\"T* make()\" @2:0-2:23\n"
       "Class A sig=\"class A\" @3:0-7:1\n"
       "  Method get parent=A sig=\"const T& get() const\" @4:2-4:23\n"
       "  Method f parent=A sig=\"T& f()\" @5:2-5:22\n"
       "  Method take parent=A sig=\"T&& take()\" @6:2-6:13\n"},
      {"constructor, destructor, operator and inline method", R"(
        class Foo {
          Foo(int x);
          ~Foo();
          bool operator==(const Foo &o) const;
          int size() const { return n; }
        };
        )",
       "Class Foo sig=\"class Foo\" @0:0-5:1\n"
       "  Method Foo parent=Foo sig=\"Foo(int x)\" @1:2-1:13\n"
       "  Method ~Foo parent=Foo sig=\"~Foo()\" @2:2-2:9\n"
       "  Method operator== parent=Foo sig=\"bool operator==(const Foo &o) const\" @3:2-3:38\n"
       "  Method size parent=Foo sig=\"int size() const\" @4:2-4:32\n"},
      {"qualified definition at top level is a function named in full", "double Shape::area() const { return 0; }",
       "Function Shape::area sig=\"double Shape::area() const\" @0:0-0:40\n"},
      {"struct lists no members; a forward class declaration has no body",
       "struct Point { int x; void move(); };\nclass Foo;",
       "Struct Point sig=\"struct Point { int x; void move(); }\" @0:0-0:36\n"
       "Class Foo sig=\"class Foo\" @1:0-1:9\n"},
      {"namespaces keep top-level kinds and lose their includes",
       "namespace geo { int f(); class C {}; \n#include <vector>\n}\nnamespace { void tick(); }\n#include <vector>\n",
       "Module geo sig=\"namespace geo\" @0:0-2:1\n"
       "  Function f sig=\"int f()\" @0:16-0:24\n"
       "  Class C sig=\"class C\" @0:25-0:35\n"
       "Module (anonymous) sig=\"namespace (anonymous)\" @3:0-3:26\n"
       "  Function tick sig=\"void tick()\" @3:12-3:24\n"
       "import \"<vector>\" @4:0-5:0\n"},
      {"templates stand for what they wrap, without a doc comment", R"(
        /// Larger.
        template <typename T> T max(T a, T b) { return a > b ? a : b; }
        template <typename T> class Box { T value; };
        )",
       "Function max sig=\"T max(T a, T b)\" @1:22-1:63\n"
       "Class Box sig=\"class Box\" @2:22-2:44\n"
       "  Variable value parent=Box sig=\"T value\" @2:34-2:42\n"},
      {"typedef yes; using alias no; linkage blocks give what they hold",
       "typedef unsigned long size_type;\nusing alias_t = int;\nextern \"C\" { int c_fn(void); }\nextern \"C\" int "
       "h(void);",
       "TypeAlias size_type sig=\"typedef unsigned long size_type;\" @0:0-0:32\n"
       "Function c_fn sig=\"int c_fn(void)\" @2:13-2:28\n"
       "Function h sig=\"int h(void)\" @3:11-3:23\n"},
      {"an include guard, and conditionals in a namespace and a class body", R"(
        #ifndef SHAPE_H
        #define SHAPE_H
        #include <vector>
        namespace geo {
        #if WITH_AREA
        double area();
        #endif
        }
        class Shape {
        #ifdef DEBUG
          void dump() const;
        #else
          int id;
        #endif
        };
        #endif
        )",
       "Variable SHAPE_H sig=\"#define SHAPE_H\\n\" @1:0-2:0\n"
       "Module geo sig=\"namespace geo\" @3:0-7:1\n"
       "  Function area sig=\"double area()\" @5:0-5:14\n"
       "Class Shape sig=\"class Shape\" @8:0-14:1\n"
       "  Method dump parent=Shape sig=\"void dump() const\" @10:2-10:20\n"
       "  Variable id parent=Shape sig=\"int id\" @12:2-12:9\n"
       "import \"<vector>\" @2:0-3:0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Cpp), c.outline) << c.what;
}

// Export and inlining macros the grammar cannot expand: before a return type (read as the type,
// the return type and the name then as one qualified name), between `class` and the name (read as
// the class's name, the class as a function), and template arguments across lines.
TEST(CppOutline, NamesWhatMacrosAndTemplateArgumentsSurround) {
  const CppCase cases[] = {
      {"a macro before a return type that is not a keyword", R"(
        GTEST_API_ Cardinality AnyNumber();
        BOOST_FORCEINLINE std::size_t g(int a) { return 0; }
        GTEST_API_ const char* h();
        )",
       "Function AnyNumber sig=\"GTEST_API_ Cardinality AnyNumber()\" @0:0-0:35\n"
       "Function g sig=\"BOOST_FORCEINLINE std::size_t g(int a)\" @1:0-1:52\n"
       "Function h sig=\"GTEST_API_ const char* h()\" @2:0-2:27\n"},
      {"a macro between class and the name", R"(
        /// Doc.
        class GTEST_API_ Message {
         public:
          static Message* Make();
          void f() { }
        };
        )",
       "Class Message sig=\"class GTEST_API_ Message\" doc=\"/// Doc.\" @1:0-5:1\n"
       "  Method Make parent=Message sig=\"static Message* Make()\" @3:2-3:25\n"
       "  Method f parent=Message sig=\"void f()\" @4:2-4:14\n"},
      {"such a macro in a declaration without members", R"(
        class GTEST_API_ Foo;
        class GTEST_API_ Bar { };
        struct BOOST_SYMBOL_VISIBLE Baz;
        )",
       "Class Foo sig=\"class GTEST_API_ Foo\" @0:0-0:20\n"
       "Class Bar sig=\"class GTEST_API_ Bar\" @1:0-1:20\n"
       "Struct Baz sig=\"struct BOOST_SYMBOL_VISIBLE Baz\" @2:0-2:31\n"},
      {"constructors, destructors and defaulted members of a class behind such a macro", R"(
        class GTEST_API_ Expectation {
         public:
          Expectation();
          Expectation& operator=(Expectation&&) = default;
          ~Expectation();
          explicit Expectation(int x);
          virtual ~Expectation();
        };
        )",
       "Class Expectation sig=\"class GTEST_API_ Expectation\" @0:0-7:1\n"
       "  Method Expectation parent=Expectation sig=\"Expectation()\" @2:2-2:16\n"
       "  Method operator= parent=Expectation sig=\"Expectation& operator=(Expectation&&) = default\" @3:2-3:50\n"
       "  Method ~Expectation parent=Expectation sig=\"~Expectation()\" @4:2-4:16\n"
       "  Method Expectation parent=Expectation sig=\"Expectation(int x)\" @5:11-5:29\n"
       "  Method ~Expectation parent=Expectation sig=\"virtual ~Expectation()\" @6:2-6:24\n"},
      {"template arguments are no part of a name", R"(
        template <> struct hash<Key,
            Alloc> { };
        template <typename A, typename B> void Pool<A,
            B>::run() { }
        template <> int max<int>(int a, int b);
        )",
       "Struct hash sig=\"struct hash<Key,\\n    Alloc> { }\" @0:12-1:14\n"
       "Function Pool::run sig=\"void Pool<A,\\n    B>::run()\" @2:34-3:17\n"
       "Function max sig=\"int max<int>(int a, int b)\" @4:12-4:39\n"},
      {"a macro after the parameters, in a class and at the top", R"(
        class A {
          int Run() GTEST_MUST_USE_RESULT_;
          void f() const BOOST_NOEXCEPT;
          virtual void g(int x) BOOST_OVERRIDE;
          void h() BOOST_NOEXCEPT { }
        };
        void k(int) BOOST_NOEXCEPT;
        int m() GTEST_MUST_USE_RESULT_;
        )",
       "Class A sig=\"class A\" @0:0-5:1\n"
       "  Method Run parent=A sig=\"int Run() GTEST_MUST_USE_RESULT_\" @1:2-1:35\n"
       "  Method f parent=A sig=\"void f() const BOOST_NOEXCEPT\" @2:2-2:32\n"
       "  Method g parent=A sig=\"virtual void g(int x) BOOST_OVERRIDE\" @3:2-3:39\n"
       "  Method h parent=A sig=\"void h() BOOST_NOEXCEPT\" @4:2-4:29\n"
       "Function k sig=\"void k(int) BOOST_NOEXCEPT\" @6:0-6:26\n"
       "Function m sig=\"int m() GTEST_MUST_USE_RESULT_\" @7:0-7:30\n"},
      {"attribute macros after the parameters inside a namespace", R"(
        namespace n {
        extern int h (int) __THROW __wur;
        }
        )",
       "Module n sig=\"namespace n\" @0:0-2:1\n"
       "  Function h sig=\"extern int h (int)\" @1:0-1:18\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(outline_of(dedent(c.source), Language::Cpp), c.outline) << c.what;
}

TEST(CppOutline, DeepNamespacesStopDescendingInsteadOfExhaustingTheStack) {
  std::string source;
  for (int i = 0; i < 20'000; ++i) source += "namespace n {";
  source += "int f();";
  source += std::string(20'000, '}');
  const auto parsed = gax_ast::parse(source, Language::Cpp);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->symbols.size(), 1u);
  int depth = 0;
  const gax_ast::types::Symbol* s = &parsed->symbols[0];
  while (!s->children.empty()) {
    s = &s->children[0];
    ++depth;
  }
  EXPECT_LT(depth, 20'000);
  EXPECT_GT(depth, 100);
}

}  // namespace
