// Records, enumerations and tagged unions: reading (object and array forms), faults, writing.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "gax_base/time.hpp"
#include "gax_json/json.hpp"
#include "gax_json/record.hpp"
#include "gax_json/value.hpp"

namespace jt {
// dark_red holds the zero value while records default to blue, so a missing color that reads as
// blue proves the member initializer was kept and the field was not zeroed.
enum class Color { dark_red, blue, green };
// Pair and Single exist for the wording of unknown-variant faults. Two names give "expected `yes`
// or `no`", one name gives "expected `only`", and three, as in Color, give "expected one of" with
// a list.
enum class Pair { yes, no };
enum class Single { only };
// Registered as a status enumeration, so `{"done":{}}` reads like `{"done":null}`. Color refuses
// the empty object when it is read directly.
enum class Phase { running, done };

struct Inner {
  std::uint32_t n = 0;
  std::optional<std::string> note;
};

// The order of this type's registration below sets both the order of written members and the
// meaning of positions in the array form. Only id and small are required. The other seven are
// optional or have a default, which is why `["a",1]` is a complete Rec.
struct Rec {
  std::string id;
  std::uint8_t small = 0;
  // Not zero on purpose for the reads that omit it: 0.25 in the result shows that defaulted()
  // leaves the default-constructed value alone.
  double ratio = 0.25;
  std::optional<std::int64_t> opt;
  Color color = Color::blue;
  std::vector<Inner> items;
  std::map<std::string, std::uint64_t> counts;
  bool flag = false;
  // Two defaults apply here. A Rec built in code has an empty gen, while one read from text
  // without the key gets "generated" from default_with.
  std::string gen;
};

// Its registration refuses unknown keys. deny_unknown_fields stands between the two fields there,
// yet the fault still lists both `a` and `b`.
struct Strict {
  std::string a;
  std::optional<int> b;
};

struct Aliased {
  std::string name;
  std::optional<std::string> note;  // written as null when absent
  std::int16_t level = 0;
};

struct Circle {
  double r = 0;
};
// As second alternative of Shape it has index 1, which buffered content may use as its tag. side
// is required and color may be absent.
struct Square {
  double side = 0;
  std::optional<Color> color;
};
// Has no fields, so its written form inside Shape is just the tag, `{"type":"empty"}`, and other
// members in the input are ignored.
struct Empty {};
using Shape = std::variant<Circle, Square, Empty>;

struct Holder {
  Shape shape;
  std::vector<Shape> shapes;
};

// A record that holds records of its own kind.
struct Tree {
  // A vector of the enclosing type is allowed while Tree is still incomplete, which makes
  // arbitrarily deep input possible. The nesting-limit test relies on that.
  std::vector<Tree> kids;
  std::optional<Phase> phase;
};

// A record whose member is read as content buffered inside it.
struct Carrier {
  std::uint32_t gen = 0;
  Square body;
};

struct Stamped {
  gax_base::Timestamp at;
};

// A tagged member read as content buffered inside its record.
struct Wrapped {
  Shape shape;
};

// Shared by the whole process and raised by Counted's default generator. Its value at a given
// moment depends on earlier reads, so tests should compare drawn ids with each other and not with
// constants.
inline int g_drawn = 0;
struct Counted {
  int id = 0;
};

// Free-form members: a map of values, a value, an optional value (and a list of texts).
struct Free {
  // The keys of this map are data, not field names, so a repeated key replaces the earlier value
  // instead of raising a duplicate-field fault: `{"b":1,"a":2,"b":3}` gives a=2 and b=3, written
  // in sorted order.
  std::map<std::string, gax_json::Value> m;
  gax_json::Value v;
  // Differs from v when nothing is given: an empty ov is left out of the output, while v is
  // written as null. A null in the text also leaves ov empty, but `{}` is a real value and is
  // kept.
  std::optional<gax_json::Value> ov;
  std::string tail;
  std::vector<std::string> tags;
  std::optional<std::string> note;
};
}  // namespace jt

// Each type listed here has one matching registration further down. A type added to these tests
// follows the same pair: a declaration in this block and then an enumeration, record or tagged
// registration.
GAX_JSON_DECLARE(jt::Color)
GAX_JSON_DECLARE(jt::Pair)
GAX_JSON_DECLARE(jt::Single)
GAX_JSON_DECLARE(jt::Phase)
GAX_JSON_DECLARE(jt::Carrier)
GAX_JSON_DECLARE(jt::Tree)
GAX_JSON_DECLARE(jt::Inner)
GAX_JSON_DECLARE(jt::Rec)
GAX_JSON_DECLARE(jt::Strict)
GAX_JSON_DECLARE(jt::Aliased)
GAX_JSON_DECLARE(jt::Circle)
GAX_JSON_DECLARE(jt::Square)
GAX_JSON_DECLARE(jt::Empty)
GAX_JSON_DECLARE(jt::Shape)
GAX_JSON_DECLARE(jt::Holder)
GAX_JSON_DECLARE(jt::Wrapped)
GAX_JSON_DECLARE(jt::Stamped)
GAX_JSON_DECLARE(jt::Counted)
GAX_JSON_DECLARE(jt::Free)

GAX_JSON_ENUM(jt::Color, "Color", (jt::Color::dark_red, "dark_red"), (jt::Color::blue, "blue"),
              (jt::Color::green, "green"))
GAX_JSON_ENUM(jt::Pair, "Pair", (jt::Pair::yes, "yes"), (jt::Pair::no, "no"))
GAX_JSON_ENUM(jt::Single, "Single", (jt::Single::only, "only"))
GAX_JSON_STATUS_ENUM(jt::Phase, "Phase", (jt::Phase::running, "running"), (jt::Phase::done, "done"))
GAX_JSON_RECORD(jt::Inner, "Inner", gax_json::field("n", &jt::Inner::n), gax_json::field("note", &jt::Inner::note))
GAX_JSON_RECORD(jt::Rec, "Rec", gax_json::field("id", &jt::Rec::id), gax_json::field("small", &jt::Rec::small),
                gax_json::field("ratio", &jt::Rec::ratio).defaulted(), gax_json::field("opt", &jt::Rec::opt),
                gax_json::field("color", &jt::Rec::color).defaulted(),
                gax_json::field("items", &jt::Rec::items).defaulted().skip_if(+[](const std::vector<jt::Inner>& v) {
                  // The unary plus turns the captureless lambda into a plain function pointer. The
                  // predicate affects writing only: an empty items is omitted, while an empty
                  // counts, which has no predicate, is written as `{}`.
                  return v.empty();
                }),
                gax_json::field("counts", &jt::Rec::counts).defaulted(),
                gax_json::field("flag", &jt::Rec::flag).defaulted(),
                gax_json::field("gen", &jt::Rec::gen).default_with(+[] { return "generated"; }))
GAX_JSON_RECORD(jt::Strict, "Strict", gax_json::field("a", &jt::Strict::a), gax_json::deny_unknown_fields,
                gax_json::field("b", &jt::Strict::b))
GAX_JSON_RECORD(jt::Aliased, "Aliased", gax_json::field("name", &jt::Aliased::name).alias("title"),
                gax_json::field("note", &jt::Aliased::note).write_null(),
                gax_json::field("level", &jt::Aliased::level).defaulted())
GAX_JSON_RECORD(jt::Circle, "Circle", gax_json::field("r", &jt::Circle::r))
GAX_JSON_RECORD(jt::Square, "Square", gax_json::field("side", &jt::Square::side),
                gax_json::field("color", &jt::Square::color))
GAX_JSON_RECORD(jt::Empty, "Empty")
GAX_JSON_TAGGED(jt::Shape, "Shape", "type", (jt::Circle, "circle"), (jt::Square, "square"), (jt::Empty, "empty"))
GAX_JSON_RECORD(jt::Wrapped, "Wrapped", gax_json::field("shape", &jt::Wrapped::shape).buffered_content())
GAX_JSON_RECORD(jt::Holder, "Holder", gax_json::field("shape", &jt::Holder::shape),
                gax_json::field("shapes", &jt::Holder::shapes).defaulted())
GAX_JSON_RECORD(jt::Tree, "Tree", gax_json::field("kids", &jt::Tree::kids).defaulted(),
                gax_json::field("phase", &jt::Tree::phase))
GAX_JSON_RECORD(jt::Carrier, "Carrier", gax_json::field("gen", &jt::Carrier::gen),
                gax_json::field("body", &jt::Carrier::body).buffered_content())
GAX_JSON_RECORD(jt::Stamped, "Stamped", gax_json::field("at", &jt::Stamped::at))
GAX_JSON_RECORD(jt::Counted, "Counted",
                gax_json::field("id", &jt::Counted::id).default_with(+[] { return ++jt::g_drawn; }))
GAX_JSON_RECORD(jt::Free, "Free", gax_json::field("m", &jt::Free::m).defaulted(),
                gax_json::field("v", &jt::Free::v).defaulted(), gax_json::field("ov", &jt::Free::ov),
                gax_json::field("tail", &jt::Free::tail).defaulted(),
                gax_json::field("tags", &jt::Free::tags).defaulted().skip_if(+[](const std::vector<std::string>& v) {
                  // Keeps tags out of the output when empty, so the expected texts for Free
                  // mention it only in the rows that supply elements.
                  return v.empty();
                }),
                gax_json::field("note", &jt::Free::note))

namespace gax_json {
namespace {

// Returns one string for both outcomes, so a table row can state either. Success is written back
// through to_string behind "ok: ", which means a row expecting success checks the reader and the
// writer together.
template <class T>
std::string read_error(std::string_view text) {
  auto r = from_str<T>(text);
  if (r) return "ok: " + to_string(*r);
  return r.error().message();
}

template <class T>
std::string value_error(std::string_view text) {
  auto v = parse(text);
  // The prefix keeps a syntax fault in the test's own input from being mistaken for the from_value
  // fault under test.
  if (!v) return "bad fixture: " + v.error().message();
  auto r = from_value<T>(*v);
  if (r) return "ok: " + to_string(*r);
  return r.error().message();
}

struct Case {
  std::string text;
  std::string expected;  // "ok: <written form>" or the error message
};

TEST(JsonRecord, ReadsObjectFormWithDefaults) {
  // small comes before id to show that keys are matched by name. The second item has an explicit
  // null note, which must end up the same as an absent one.
  auto r = from_str<jt::Rec>(R"({"small":7,"id":"x","items":[{"n":3,"note":"hi"},{"n":4,"note":null}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->id, "x");
  EXPECT_EQ(r->small, 7);
  EXPECT_EQ(r->ratio, 0.25);  // defaulted keeps the default-constructed value
  EXPECT_FALSE(r->opt);
  EXPECT_EQ(r->color, jt::Color::blue);
  // Must stop the test on a wrong size, since the checks after it index items directly.
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].note, "hi");
  EXPECT_FALSE(r->items[1].note);
  EXPECT_EQ(r->gen, "generated");
  // Field order on write; absent optional left out; empty vector skipped by its predicate.
  EXPECT_EQ(to_string(*r),
            R"({"id":"x","small":7,"ratio":0.25,"color":"blue","items":[{"n":3,"note":"hi"},{"n":4}],"counts":{},)"
            R"("flag":false,"gen":"generated"})");
}

// Absence and null are different things for fields that are not optional: a missing ratio or flag
// takes its default, but null for either is a type fault. A number of the right kind that does not
// fit is an "invalid value", and one of the wrong kind, such as 3.0 for an integer, is an "invalid
// type".
TEST(JsonRecord, FieldFaults) {
  // Columns count what was consumed when the fault was raised. In `{"id":"a","small":300}` the
  // number ends at column 21, so 21 is reported. A container of the wrong type is refused before
  // its bracket is consumed: for `"items":{}` the place is the colon at column 28. A missing field
  // is placed at the closing brace, and a duplicate key after the key and the blanks that follow
  // it, before its value is read.
  const Case cases[] = {
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"small":1})", "missing field `id` at line 1 column 11"},
      {R"({"id":"a"})", "missing field `small` at line 1 column 10"},
      {R"({"id":"a","small":300})", "invalid value: integer `300`, expected u8 at line 1 column 21"},
      {R"({"id":"a","small":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 20"},
      {R"({"id":"a","small":3.0})", "invalid type: floating point `3.0`, expected u8 at line 1 column 21"},
      {R"({"id":"a","small":3e0})", "invalid type: floating point `3.0`, expected u8 at line 1 column 21"},
      {R"({"id":5,"small":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null,"small":1})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","small":1,"ratio":null})", "invalid type: null, expected f64 at line 1 column 32"},
      {R"({"id":"a","small":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 31"},
      {R"({"id":"a","small":1,"items":{}})", "invalid type: map, expected a sequence at line 1 column 28"},
      {R"({"id":"a","small":1,"items":[{"n":1.5}]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 37"},
      {R"({"id":"a","small":1,"items":[{}]})", "missing field `n` at line 1 column 31"},
      {R"({"id":"a","small":1,"counts":{"k":-2}})", "invalid value: integer `-2`, expected u64 at line 1 column 36"},
      {R"({"id":"a\"b","small":"1"})", "invalid type: string \"1\", expected u8 at line 1 column 24"},
      {R"({"id":"a","id":"b","small":1})", "duplicate field `id` at line 1 column 14"},
      {"{\"id\":\"a\", \"id\" \n :\"b\"}", "duplicate field `id` at line 2 column 1"},
      {R"(null)", "invalid type: null, expected struct Rec at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Rec at line 1 column 3"},
      {R"({"a":[1,2]})", "missing field `id` at line 1 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<jt::Rec>(c.text), c.expected) << "input: " << c.text;
}

// A peer's message may carry credentials: its reader's error keeps what failed and where, and
// leaves out every value and name it quoted from the text.
TEST(JsonRecord, PeerMessagesQuoteNothingOfTheText) {
  // Generic over the result type so that Rec, Strict and Stamped reads can share it. Success
  // yields a bare "ok" without the written form, unlike read_error.
  const auto peer = [](auto read) { return read ? std::string("ok") : read.error().peer_message(); };
  // Hides the Case of the enclosing namespace within this test. expected holds the peer message
  // here. In the duplicate-field row the name `id` may stay, because it is also the record's own
  // field name.
  struct Case {
    std::string text;
    std::string expected;
  } rec[] = {
      {R"({"id":"a","small":"sk-live-1"})", "invalid type: string, expected u8 at line 1 column 29"},
      {R"({"id":"a","small":300})", "invalid value: integer, expected u8 at line 1 column 21"},
      {R"({"id":"a","small":true})", "invalid type: boolean, expected u8 at line 1 column 22"},
      {R"({"id":null,"small":1})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","id":"b","small":1})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a","small":1,"color":"sk-live-2"})",
       "unknown variant, expected one of `dark_red`, `blue`, "
       "`green` at line 1 column 39"},
  };
  for (const auto& c : rec) EXPECT_EQ(peer(from_str<jt::Rec>(c.text)), c.expected) << c.text;
  // The unknown key comes from the text and is dropped, while `a` and `b` come from the
  // registration and stay. The column is still exact: nine characters before the key plus eleven
  // for the key with its quotes make 20.
  EXPECT_EQ(peer(from_str<jt::Strict>(R"({"a":"x","sk-live-3":1})")),
            "unknown field, expected `a` or `b` at line 1 column 20");
  // A codec's own text may quote the value.
  EXPECT_EQ(peer(from_str<jt::Stamped>(R"({"at":"sk-live-4"})")), "invalid value at line 1 column 17");
}

TEST(JsonRecord, UnknownKeysAreIgnoredUnlessDenied) {
  // The unknown key comes first and holds nested containers, so its value must be skipped as a
  // whole for id to be found afterwards.
  EXPECT_EQ(
      read_error<jt::Rec>(R"({"zzz":[1,{"a":[[[]]]}],"id":"a","small":1,"opt":-4})"),
      R"(ok: {"id":"a","small":1,"ratio":0.25,"opt":-4,"color":"blue","counts":{},"flag":false,"gen":"generated"})");
  EXPECT_EQ(read_error<jt::Strict>(R"({"a":"x","b":1})"), R"(ok: {"a":"x","b":1})");
  EXPECT_EQ(read_error<jt::Strict>(R"({"a":"x","c":1})"), "unknown field `c`, expected `a` or `b` at line 1 column 12");
}

// Elements are taken in registration order, and an array may stop early only where the remaining
// fields are optional or defaulted. `["a"]` stops before the required small, so the fault gives 1
// as the length found and 9 as the number of fields.
TEST(JsonRecord, ArrayForm) {
  const Case cases[] = {
      {R"(["a",1])",
       R"(ok: {"id":"a","small":1,"ratio":0.25,"color":"blue","counts":{},"flag":false,"gen":"generated"})"},
      {R"(["a",1,0.5,7,"green",[[2,null]],{"k":1},true,"g"])",
       R"(ok: {"id":"a","small":1,"ratio":0.5,"opt":7,"color":"green","items":[{"n":2}],"counts":{"k":1},"flag":true,"gen":"g"})"},
      {R"(["a"])", "invalid length 1, expected struct Rec with 9 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Rec with 9 elements at line 1 column 2"},
      {R"(["a",1,0.5,7,"green",[],{},true,"g","extra"])", "trailing characters at line 1 column 37"},
      {R"(["a",1,0.5,7,"green",[],{},true,"g",])", "trailing comma at line 1 column 37"},
      {R"(["a",1,0.5,7,"green",[],{},true,"g" x)", "trailing characters at line 1 column 37"},
      {R"(["a",1,0.5,7,"green",[],{},true,"g",)", "trailing characters at line 1 column 36"},
      {R"(["a",2.5])", "invalid type: floating point `2.5`, expected u8 at line 1 column 8"},
  };
  // The long rows probe what follows the ninth element, which ends at column 35. The comma is
  // column 36, so an extra element or a closing bracket after it is reported at 37. The two
  // outcomes are worded differently: a bracket there is a trailing comma, and anything else is
  // trailing characters.
  for (const auto& c : cases) EXPECT_EQ(read_error<jt::Rec>(c.text), c.expected) << "input: " << c.text;
  EXPECT_EQ(read_error<jt::Inner>("[1]"), R"(ok: {"n":1})");
  // An enumeration has no array form, so even an empty array is a type fault. Column 0 shows that
  // the bracket was not consumed.
  EXPECT_EQ(read_error<jt::Single>("[]"), "invalid type: sequence, expected string or map at line 1 column 0");
}

TEST(JsonRecord, FaultOrderFollowsTheText) {
  // A fault in a value comes before a syntax fault later in the text and before trailing characters.
  EXPECT_EQ(read_error<jt::Rec>(R"({"id":5,)"), "invalid type: integer `5`, expected a string at line 1 column 7");
  EXPECT_EQ(read_error<jt::Rec>(R"({"id":5} x)"), "invalid type: integer `5`, expected a string at line 1 column 7");
  // A literal cut off by the end of the text is an end-of-input fault. A literal broken by another
  // character is "expected ident" instead, as the row with `tru}` for Free shows.
  EXPECT_EQ(read_error<jt::Rec>(R"({"id":"a","small":1,"flag":tru)"), "EOF while parsing a value at line 1 column 30");
  // The repeated key is reported as soon as it is recognised, so the missing value after it does
  // not turn this into an end-of-input fault.
  EXPECT_EQ(read_error<jt::Rec>(R"({"id":"a","id":)"), "duplicate field `id` at line 1 column 14");
  EXPECT_EQ(read_error<jt::Strict>(R"({"a":"x","zz" 1})"),
            "unknown field `zz`, expected `a` or `b` at line 1 column 14");
  // A value read as a string is rejected before its broken array is looked at.
  EXPECT_EQ(read_error<std::string>("[1,"), "invalid type: sequence, expected a string at line 1 column 0");
  // The ignored value's syntax still counts.
  EXPECT_EQ(read_error<jt::Rec>(R"({"zz":[1 2],"id":"a","small":1})"), "expected `,` or `]` at line 1 column 10");
  // A deeply nested ignored value is fine for a record, not for a generic value.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(read_error<jt::Inner>("{\"x\":" + deep + ",\"n\":1}"), R"(ok: {"n":1})");
  // The 128th open container is refused. The outer object is the first and 127 brackets follow it,
  // so with five characters before the brackets the fault falls at 5 + 127 = 132. The other
  // nesting columns in these tests follow the same sum.
  EXPECT_EQ(read_error<Value>("{\"x\":" + deep + ",\"n\":1}"), "recursion limit exceeded at line 1 column 132");
}

TEST(JsonRecord, WholeDocumentRules) {
  EXPECT_EQ(read_error<jt::Inner>("{\"n\":1} x"), "trailing characters at line 1 column 9");
  // Blanks and line breaks around the document are accepted, while any other text after the value
  // is a fault, as the check above shows.
  EXPECT_EQ(read_error<jt::Inner>(" \n {\"n\":1} \n\n "), R"(ok: {"n":1})");
  EXPECT_EQ(read_error<jt::Inner>(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_error<jt::Inner>("null"), "invalid type: null, expected struct Inner at line 1 column 4");
  EXPECT_EQ((read_error<std::map<std::string, int>>("null")), "invalid type: null, expected a map at line 1 column 4");
  // A map is refused at column 0 because its brace is not consumed, whereas the null above is a
  // scalar, read in full before it is refused at column 4.
  EXPECT_EQ(read_error<std::vector<int>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
}

TEST(JsonRecord, AliasAndWriteNull) {
  EXPECT_EQ(read_error<jt::Aliased>(R"({"title":"t"})"), R"(ok: {"name":"t","note":null,"level":0})");
  // Both keys lead to the same field, so the second is a duplicate. The fault uses the primary
  // name `name` even though the text says `title` at that place.
  EXPECT_EQ(read_error<jt::Aliased>(R"({"name":"t","title":"u"})"), "duplicate field `name` at line 1 column 19");
  EXPECT_EQ(read_error<jt::Aliased>(R"({"name":"t","level":40000})"),
            "invalid value: integer `40000`, expected i16 at line 1 column 25");
}

TEST(JsonRecord, GeneratedDefaultsAreDrawnAtEachRead) {
  auto a = from_str<jt::Counted>("{}");
  // An empty array is a complete Counted because its one field has a default.
  auto b = from_str<jt::Counted>("[]");
  auto c = from_str<jt::Counted>(R"({"id":100})");
  ASSERT_TRUE(a && b && c);
  // Compares the two ids with each other because the counter's starting point is not known here.
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(c->id, 100);
  // The generator stands in for an absent key only. An explicit null is still read as an integer
  // and fails.
  EXPECT_EQ(read_error<jt::Counted>(R"({"id":null})"), "invalid type: null, expected i32 at line 1 column 10");
}

// A variant may be given as a string or as an object with that one key and a null value. Names
// match exactly, so "Blue" is unknown.
TEST(JsonEnum, ReadsStringsAndUnitObjects) {
  const Case cases[] = {
      {R"("dark_red")", R"(ok: "dark_red")"},
      {R"({"green":null})", R"(ok: "green")"},
      {R"( { "green" : null } )", R"(ok: "green")"},
      {R"("red")", "unknown variant `red`, expected one of `dark_red`, `blue`, `green` at line 1 column 5"},
      {R"("Blue")", "unknown variant `Blue`, expected one of `dark_red`, `blue`, `green` at line 1 column 6"},
      {R"({"red":null})", "unknown variant `red`, expected one of `dark_red`, `blue`, `green` at line 1 column 6"},
      {R"({"blue":5})", "invalid type: integer `5`, expected unit at line 1 column 9"},
      {R"({"blue":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"blue":null,"green":null})", "expected value at line 1 column 12"},
      // Cut off right after the one member.
      {R"({"blue":null)", "EOF while parsing an object at line 1 column 12"},
      {R"({"blue":null )", "EOF while parsing an object at line 1 column 13"},
      {R"({})", "expected value at line 1 column 2"},
      // A value that cannot name a variant: the type error names its kind.
      {R"(5)", "invalid type: integer `5`, expected string or map at line 1 column 1"},
      {R"(-1.5)", "invalid type: floating point `-1.5`, expected string or map at line 1 column 4"},
      {R"(null)", "invalid type: null, expected string or map at line 1 column 4"},
      {R"( true)", "invalid type: boolean `true`, expected string or map at line 1 column 5"},
      {R"(["blue"])", "invalid type: sequence, expected string or map at line 1 column 0"},
      {R"([1,)", "invalid type: sequence, expected string or map at line 1 column 0"},
  };
  // The object form must close right after its one member. In `{"blue":null,"green":null}` the
  // comma already breaks that rule, so the fault is placed at column 12, the end of the null, and
  // the second key is not examined.
  for (const auto& c : cases) EXPECT_EQ(read_error<jt::Color>(c.text), c.expected) << "input: " << c.text;
  EXPECT_EQ(read_error<jt::Pair>(R"("x")"), "unknown variant `x`, expected `yes` or `no` at line 1 column 3");
  EXPECT_EQ(read_error<jt::Single>(R"("x")"), "unknown variant `x`, expected `only` at line 1 column 3");
  // The optional takes the null before the enumeration sees it. A bare Color refuses null, and
  // with no enclosing record to omit it from, the empty optional is written as null.
  EXPECT_EQ(read_error<std::optional<jt::Color>>("null"), "ok: null");
}

TEST(JsonEnum, StatusesTakeAnEmptyObjectForNullInEveryInput) {
  const Case cases[] = {
      {R"({"done":{}})", R"(ok: "done")"},
      {R"({"done": { } })", R"(ok: "done")"},
      {R"({"done":null})", R"(ok: "done")"},
      {R"("running")", R"(ok: "running")"},
      {R"({"done":{"x":1}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"done":[]})", "invalid type: sequence, expected unit at line 1 column 8"},
      {R"({"done":{},"running":{}})", "expected value at line 1 column 10"},
      {R"({"done":{)", "EOF while parsing an object at line 1 column 9"},
      {R"({"done":{})", "EOF while parsing an object at line 1 column 10"},
      {R"({"Done":{}})", "unknown variant `Done`, expected `running` or `done` at line 1 column 7"},
      {R"(5)", "invalid type: integer `5`, expected string or map at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<jt::Phase>(c.text), c.expected) << "input: " << c.text;
  // The empty object is entered like any container: past the nesting limit it is not the unit.
  const auto nested = [](int levels) {
    // Each level adds an object and an array, and the innermost element carries the status in its
    // empty-object form, so that this object is the deepest container.
    std::string t = "[";
    for (int i = 0; i < levels; ++i) t += R"({"kids":[)";
    t += R"({"phase":{"done":{}}})";
    for (int i = 0; i < levels; ++i) t += "]}";
    return t + "]";
  };
  // Containers here are 1 for the outer array, 2 * 61 for the levels, then the leaf, the status
  // object and the empty object: 126, which is within the limit. Only the prefix is compared
  // because the written form is long.
  EXPECT_EQ(read_error<std::vector<jt::Tree>>(nested(61)).substr(0, 3), "ok:");
  // One more level makes 128 containers, and the refused one is the empty object itself. The
  // column is 1 for the outer bracket, 9 characters for each `{"kids":[` and 18 up to the inner
  // brace of `{"phase":{"done":{`, which gives 577.
  EXPECT_EQ(read_error<std::vector<jt::Tree>>(nested(62)),
            "recursion limit exceeded at line 1 column " + std::to_string(1 + 62 * 9 + 18));
  EXPECT_EQ(value_error<jt::Phase>(R"({"done":{}})"), R"(ok: "done")");
  EXPECT_EQ(value_error<jt::Phase>(R"({"done":{"x":1}})"), "invalid type: map, expected unit");
  // Other enumerations keep null as the only unit outside buffered content.
  EXPECT_EQ(read_error<jt::Color>(R"({"blue":{}})"), "invalid type: map, expected unit at line 1 column 8");
}

TEST(JsonEnum, ValueInputHasItsOwnForms) {
  EXPECT_EQ(value_error<jt::Color>("5"), "invalid type: integer `5`, expected string or map");
  // A parsed object has a known size, so two keys are reported as such. From text the same input
  // fails with "expected value", since the reader has only reached the comma.
  EXPECT_EQ(value_error<jt::Color>(R"({"blue":null,"green":null})"),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<jt::Color>(R"({"blue":null})"), R"(ok: "blue")");
  EXPECT_EQ(value_error<jt::Color>(R"({"blue":{}})"), "invalid type: map, expected unit");
}

// The tag may stand anywhere in the object: other members are buffered until the alternative is
// known and then read from that buffer. Output puts the tag first whatever the input order. In the
// array form the tag is the first element and is not counted, so `["circle",1,2]` reports length
// 2.
TEST(JsonTagged, ReadsAndWritesByTag) {
  const Case cases[] = {
      {R"({"type":"circle","r":1.5})", R"(ok: {"type":"circle","r":1.5})"},
      {R"({"r":2,"type":"circle"})", R"(ok: {"type":"circle","r":2.0})"},
      {R"({"type":"empty","x":[1]})", R"(ok: {"type":"empty"})"},
      {R"({"type":"square","side":1,"color":{"blue":{}}})", R"(ok: {"type":"square","side":1.0,"color":"blue"})"},
      {R"(["circle",3])", R"(ok: {"type":"circle","r":3.0})"},
      // Many other members (the remaining members are kept in a small buffer or, past it, on the heap).
      {R"({"a":0,"b":1,"c":2,"d":3,"e":4,"f":5,"type":"square","side":2,"color":"blue"})",
       R"(ok: {"type":"square","side":2.0,"color":"blue"})"},
      {R"({"a":0,"b":1,"c":2,"d":3,"e":4,"f":5,"g":6,"h":7,"i":8,"side":2,"type":"square","color":"blue","j":[]})",
       R"(ok: {"type":"square","side":2.0,"color":"blue"})"},
      {R"({"type":"oval"})", "unknown variant `oval`, expected one of `circle`, `square`, `empty` at line 1 column 14"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {R"({"r":1})", "missing field `type` at line 1 column 7"},
      {R"({"type":"circle","type":"circle"})", "duplicate field `type` at line 1 column 23"},
      {R"("circle")", "invalid type: string \"circle\", expected internally tagged enum Shape at line 1 column 8"},
      // Faults inside the buffered object carry no position at the top level ...
      {R"({"type":"circle","r":"x"})", "invalid type: string \"x\", expected f64"},
      {R"({"type":"circle"})", "missing field `r`"},
      {R"(["circle",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type":"square","side":1,"color":5})", "invalid type: integer `5`, expected string or map"},
  };
  // The square row with `"color":{"blue":{}}` succeeds although Color refuses that form when read
  // directly from text, because the members of a tagged object are read as buffered content.
  for (const auto& c : cases) EXPECT_EQ(read_error<jt::Shape>(c.text), c.expected) << "input: " << c.text;
}

TEST(JsonTagged, FaultsInsideArePlacedAfterTheTaggedObject) {
  // The enclosing record supplies the place once the buffered object has been consumed, blanks
  // after it included. The object ends at column 34 and one blank follows, hence 35 and not the
  // column of "x".
  EXPECT_EQ(read_error<jt::Holder>(R"({"shape":{"type":"circle","r":"x"} ,"shapes":[]})"),
            "invalid type: string \"x\", expected f64 at line 1 column 35");
  EXPECT_EQ(read_error<jt::Holder>(R"({"shape":{"type":"empty"},"shapes":[{"type":"square"}]})"),
            "missing field `side` at line 1 column 53");
  // Faults met while buffering keep their own place.
  EXPECT_EQ(read_error<jt::Holder>(R"({"shape":{"type":"oval"}})"),
            "unknown variant `oval`, expected one of `circle`, `square`, `empty` at line 1 column 23");
  std::string deep = std::string(200, '[') + std::string(200, ']');
  // Buffering x already applies the nesting limit, so the fault has its own place even though
  // Empty would ignore the member: 20 characters come before the brackets and 20 + 127 = 147.
  EXPECT_EQ(read_error<jt::Shape>("{\"type\":\"empty\",\"x\":" + deep + "}"),
            "recursion limit exceeded at line 1 column 147");
  // ... also when the tagged object itself breaks off later.
  EXPECT_EQ(read_error<jt::Shape>("{\"type\":\"empty\",\"x\":" + deep + ","),
            "recursion limit exceeded at line 1 column 147");
}

// Content buffered inside another tagged record also names the alternative by
// its position; read on its own, the tag must be text.
TEST(JsonTagged, BufferedContentTakesTheAlternativesPosition) {
  // This is the counterpart of the rows below: the same integer tag selects Square once the object
  // is buffered content of a Wrapped.
  EXPECT_EQ(read_error<jt::Shape>(R"({"type":1,"side":2,"color":"blue"})"),
            "invalid type: integer `1`, expected variant identifier at line 1 column 9");
  // Positions follow the order of the tagged registration: 0 circle, 1 square, 2 empty. `[2]` is
  // therefore an Empty in array form, and 3 is out of range. A negative number is a type fault,
  // not a range fault.
  const Case cases[] = {
      {R"({"shape":{"side":2,"color":"blue","type":1}})",
       R"(ok: {"shape":{"type":"square","side":2.0,"color":"blue"}})"},
      {R"({"shape":[2]})", R"(ok: {"shape":{"type":"empty"}})"},
      {R"({"shape":{"type":3}})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"shape":{"type":-1}})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"shape":{"type":true}})", "invalid type: boolean `true`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto r = gax_json::from_str<jt::Wrapped>(c.text);
    const std::string got = r ? "ok: " + gax_json::to_string(*r) : r.error().message();
    // Compares a prefix only, so the fault rows can leave out whatever follows the message, such
    // as a position.
    EXPECT_TRUE(got.starts_with(c.expected)) << c.text << " -> " << got;
  }
}

TEST(JsonBuffered, AMemberReadAsBufferedContent) {
  std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {R"({"gen":1,"body":{"side":2,"color":{"blue":{}}}})", R"(ok: {"gen":1,"body":{"side":2.0,"color":"blue"}})"},
      {R"({"gen":1,"body":[2,{"green":null}]})", R"(ok: {"gen":1,"body":{"side":2.0,"color":"green"}})"},
      // Faults of the content are placed after the buffered value ...
      {R"({"gen":1,"body":{"side":"x"}  ,"z":0})", "invalid type: string \"x\", expected f64 at line 1 column 30"},
      {R"({"gen":1,"body":{"color":"red"}})",
       "unknown variant `red`, expected one of `dark_red`, `blue`, `green` at line 1 column 31"},
      {R"({"gen":1,"body":{}})", "missing field `side` at line 1 column 18"},
      {R"({"gen":1,"body":{"side":1,"color":5}})",
       "invalid type: integer `5`, expected string or map at line 1 column 36"},
      // ... array-length faults take the buffered forms ...
      {R"({"gen":1,"body":[1,null,3]})", "invalid length 3, expected 2 elements in sequence at line 1 column 26"},
      {R"({"gen":1,"body":[]})", "invalid length 0, expected struct Square with 2 elements at line 1 column 18"},
      // ... while the value's own syntax and nesting faults keep their place, ignored members included.
      {R"({"gen":1,"body":{"side":1,"x":[1 2]}})", "expected `,` or `]` at line 1 column 34"},
      {R"({"gen":1,"body":{"side":1,"x":)" + deep + "}}", "recursion limit exceeded at line 1 column 156"},
      {R"({"gen":"1","body":{"side":"x"}})", "invalid type: string \"1\", expected u32 at line 1 column 10"},
  };
  // In the array row with three elements the full length is reported, because the content is
  // complete before Square is read. In the last row gen fails before body is reached, so the fault
  // inside body does not show.
  for (const auto& c : cases) EXPECT_EQ(read_error<jt::Carrier>(c.text), c.expected) << "input: " << c.text;
  EXPECT_EQ(value_error<jt::Carrier>(R"({"gen":1,"body":{"side":"x"}})"), "invalid type: string \"x\", expected f64");
  // The empty object for blue is accepted from a Value too, although a lone Color read from a
  // Value refuses it. What decides is the member's buffered_content, not the kind of input.
  EXPECT_EQ(value_error<jt::Carrier>(R"({"gen":1,"body":{"side":1,"color":{"blue":{}}}})"),
            R"(ok: {"gen":1,"body":{"side":1.0,"color":"blue"}})");
}

TEST(JsonFromValue, SameRulesWithoutPositions) {
  EXPECT_EQ(value_error<jt::Rec>(R"({"id":"a","small":300})"), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(value_error<jt::Rec>(R"({"small":1})"), "missing field `id`");
  // The whole array is at hand, so the fault gives its full length of 10. The text reader stops at
  // the extra element and calls it trailing characters.
  EXPECT_EQ(value_error<jt::Rec>(R"(["a",1,0.5,7,"green",[],{},true,"g","extra"])"),
            "invalid length 10, expected fewer elements in array");
  EXPECT_EQ(value_error<jt::Rec>(R"({"id":"a","small":1})"),
            R"(ok: {"id":"a","small":1,"ratio":0.25,"color":"blue","counts":{},"flag":false,"gen":"generated"})");
  EXPECT_EQ(value_error<jt::Shape>(R"({"type":"circle","r":"x"})"), "invalid type: string \"x\", expected f64");
  // Programmatic values: a non-negative signed integer is an unsigned number.
  Object o;
  // Stores a signed int where the field is unsigned. It must be accepted by its value, not refused
  // for its signedness.
  o["n"] = 5;
  auto r = from_value<jt::Inner>(Value(o));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->n, 5u);
  // Still an integer, so the fault is about the value and not the type, as with -1 for a u8 in
  // text.
  o["n"] = -5;
  EXPECT_EQ(from_value<jt::Inner>(Value(o)).error().message(), "invalid value: integer `-5`, expected u32");
}

TEST(JsonBuiltins, IntegerWidthsAndFloats) {
  // The lowest value of the type must pass and the next one down must fail; the other widths are
  // probed just above their maximum in the same way.
  EXPECT_EQ(read_error<std::int8_t>("-128"), "ok: -128");
  EXPECT_EQ(read_error<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8 at line 1 column 4");
  EXPECT_EQ(read_error<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(read_error<std::int32_t>("2147483648"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  EXPECT_EQ(read_error<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19");
  EXPECT_EQ(read_error<std::uint64_t>("18446744073709551615"), "ok: 18446744073709551615");
  // An exponent makes the number floating point even though 1000 is whole, and the message shows
  // the parsed value, not the spelling in the text.
  EXPECT_EQ(read_error<std::uint64_t>("1e3"), "invalid type: floating point `1000.0`, expected u64 at line 1 column 3");
  // Widening goes the other way: an integer is accepted for a double and is written back with a
  // fraction, so 7 becomes 7.0.
  EXPECT_EQ(read_error<double>("7"), "ok: 7.0");
  EXPECT_EQ(read_error<double>("-7"), "ok: -7.0");
  EXPECT_EQ(read_error<double>("\"7\""), "invalid type: string \"7\", expected f64 at line 1 column 3");
  // Written with the shortest digits for a float. Going through double would print
  // 0.10000000149011612.
  EXPECT_EQ(read_error<float>("0.1"), "ok: 0.1");
  EXPECT_EQ(read_error<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  // Repeated elements collapse without a fault, and the output follows the set's sorted order.
  EXPECT_EQ(read_error<std::set<std::string>>(R"(["b","a","b"])"), R"(ok: ["a","b"])");
}

TEST(JsonBuiltins, TimestampsAsRfc3339) {
  // The offset is applied and the result is written in UTC: 10:00 at +02:00 becomes 08:00. The
  // single fraction digit is padded to milliseconds.
  EXPECT_EQ(read_error<jt::Stamped>(R"({"at":"2024-05-01T10:00:00.5+02:00"})"),
            R"(ok: {"at":"2024-05-01T08:00:00.500Z"})");
  EXPECT_EQ(read_error<jt::Stamped>(R"({"at":"2024-05-01"})"), "premature end of input at line 1 column 18");
  EXPECT_EQ(read_error<jt::Stamped>(R"({"at":5})"),
            "invalid type: integer `5`, expected an RFC 3339 date and time string at line 1 column 7");
  EXPECT_EQ(read_error<jt::Stamped>(R"({"at":null})"),
            "invalid type: null, expected an RFC 3339 date and time string at line 1 column 10");
  // The four-digit years, with nanoseconds, beyond what a 64-bit nanosecond count holds.
  for (const char* text : {R"({"at":"9999-12-31T23:59:59Z"})", R"({"at":"0001-01-01T00:00:00.000000001Z"})",
                           R"({"at":"2300-01-01T00:00:00.123456789Z"})"})
    EXPECT_EQ(read_error<jt::Stamped>(text), std::string("ok: ") + text);
  // The local time is within year 9999, but adding the one-hour offset gives 00:59:59 UTC on the
  // first day of year 10000, which no longer fits four digits.
  EXPECT_EQ(read_error<jt::Stamped>(R"({"at":"9999-12-31T23:59:59-01:00"})"),
            "input is out of range at line 1 column 33");
}

TEST(JsonWriting, MapsAndNonFiniteFloats) {
  // The iteration order of an unordered map is unspecified, so the test can only require that two
  // writes of the same map agree.
  std::unordered_map<std::string, int> m{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}};
  EXPECT_EQ(to_string(m), to_string(m));  // one map, one order
  jt::Rec r;
  r.id = "x";
  // JSON has no spelling for NaN or infinity, so null is written. Such a record does not read
  // back, because null for ratio is a type fault.
  r.ratio = std::nan("");
  EXPECT_NE(to_string(r).find("\"ratio\":null"), std::string::npos);
  r.ratio = -INFINITY;
  EXPECT_NE(to_string(r).find("\"ratio\":null"), std::string::npos);
  // Through a value, keys come sorted.
  r.ratio = 1;
  // gen is empty because default_with acts on reading, not on construction. items is skipped by
  // its predicate, and opt is absent because it is empty.
  EXPECT_EQ(write(to_value(r)), R"({"color":"blue","counts":{},"flag":false,"gen":"","id":"x","ratio":1.0,"small":0})");
}

// Free-form values are built where they are kept (a map's node, the member): what is read, and the
// first fault with its place, are those of reading the value first and storing it after.
TEST(JsonRecord, FreeFormValuesReadInPlace) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {R"({"m":{"a":1,"b":{"y":[1,2.5,"s"],"x":null}},"v":{"k":[true]},"ov":[1],"tail":"t"})",
       R"(ok: {"m":{"a":1,"b":{"x":null,"y":[1,2.5,"s"]}},"v":{"k":[true]},"ov":[1],"tail":"t"})"},
      {R"({"m":{"b":1,"a":2,"b":3}})", R"(ok: {"m":{"a":2,"b":3},"v":null,"tail":""})"},
      {R"({"m":{"a":1,"a":{"z":2}}})", R"(ok: {"m":{"a":{"z":2}},"v":null,"tail":""})"},
      {R"({"m":{"c":1,"b":2,"a":3},"ov":null})", R"(ok: {"m":{"a":3,"b":2,"c":1},"v":null,"tail":""})"},
      {R"({"ov":{},"v":"x"})", R"(ok: {"m":{},"v":"x","ov":{},"tail":""})"},
      {R"({"m":{"a":1,"b":[1,]}})", "trailing comma at line 1 column 20"},
      {R"({"m":{"a":1,"b":[1,2})", "expected `,` or `]` at line 1 column 21"},
      {R"({"m":{"b":1,"a":{"x":tru}}})", "expected ident at line 1 column 25"},
      {R"({"v":{"k":[1,2})", "expected `,` or `]` at line 1 column 15"},
      {R"({"v":[1,{"k" 2}],"tail":5})", "expected `:` at line 1 column 14"},
      {R"({"ov":[1,2,],"tail":"t"})", "trailing comma at line 1 column 12"},
      {R"({"ov":"\x"})", "invalid escape at line 1 column 9"},
      {R"({"m":{"a":)" + deep + "}}", "recursion limit exceeded at line 1 column 136"},
      {R"({"v":)" + deep + "}", "recursion limit exceeded at line 1 column 132"},
      {R"({"ov":)" + deep + "}", "recursion limit exceeded at line 1 column 133"},
      {R"({"m":{"a":1},"tail":7})", "invalid type: integer `7`, expected a string at line 1 column 21"},
      {R"({"m":[1]})", "invalid type: sequence, expected a map at line 1 column 5"},
      {R"({"m":{"a":1,"b":2} "v":1})", "expected `,` or `}` at line 1 column 20"},
      {R"({"tags":["b","a\n","b"]})", R"(ok: {"m":{},"v":null,"tail":"","tags":["b","a\n","b"]})"},
      {R"({"tags":["a",5]})", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"tags":["a",null,"b"]})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"tags":["a",)", "EOF while parsing a value at line 1 column 13"},
      {R"({"tags":["a"] ,"tail":[]})", "invalid type: sequence, expected a string at line 1 column 22"},
      {R"({"note":"n\u00e9"})", "ok: {\"m\":{},\"v\":null,\"tail\":\"\",\"note\":\"n\u00e9\"}"},
      {R"({"note":null,"tail":"t"})", R"(ok: {"m":{},"v":null,"tail":"t"})"},
      {R"({"note":7})", "invalid type: integer `7`, expected a string at line 1 column 9"},
      {R"({"note":{"a":1}})", "invalid type: map, expected a string at line 1 column 8"},
      {R"({"note":"a)", "EOF while parsing a string at line 1 column 10"},
  };
  // The rows with two faults fix their order: `{"v":[1,{"k" 2}],"tail":5}` must report the missing
  // colon inside v, not the wrong type of tail that follows it.
  for (const auto& c : cases) EXPECT_EQ(read_error<jt::Free>(c.text), c.expected) << "input: " << c.text;
  // The same values from value input, and after a fault the next read starts clean.
  for (const auto& c : cases) {
    // Fault rows are left out because their messages carry positions, which value input does not
    // have, and some of their texts do not parse as a Value at all.
    if (!c.expected.starts_with("ok: ")) continue;
    EXPECT_EQ(value_error<jt::Free>(c.text), c.expected) << "input: " << c.text;
  }
}

TEST(JsonWriting, RoundTripOfRecords) {
  jt::Rec r;
  // The quote and the newline must be escaped on writing and restored on reading for the round
  // trip to hold.
  r.id = "q\"\n";
  r.small = 255;
  r.opt = -9;
  r.color = jt::Color::dark_red;
  // The second item's empty note is omitted from the text and must come back empty.
  r.items = {{1, "x"}, {2, std::nullopt}};
  r.counts = {{"b", 2}, {"a", 1}};
  r.flag = true;
  r.gen = "g";
  auto back = from_str<jt::Rec>(to_string(r));
  ASSERT_TRUE(back) << back.error().message();
  // Compares the written forms, since Rec declares no equality operator. Differences that writing
  // does not show would go unnoticed.
  EXPECT_EQ(to_string(*back), to_string(r));
  // Covers the three alternatives, one as a direct member and two in a list, so each element has
  // to carry its own tag to be read back.
  jt::Holder h{jt::Square{2.5, jt::Color::green}, {jt::Empty{}, jt::Circle{1}}};
  EXPECT_EQ(
      to_string(h),
      R"({"shape":{"type":"square","side":2.5,"color":"green"},"shapes":[{"type":"empty"},{"type":"circle","r":1.0}]})");
  auto hb = from_str<jt::Holder>(to_string(h));
  ASSERT_TRUE(hb) << hb.error().message();
  EXPECT_EQ(to_string(*hb), to_string(h));
}

}  // namespace
}  // namespace gax_json
