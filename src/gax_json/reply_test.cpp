#include "gax_json/reply.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/serialize.hpp>

namespace gax_json {
namespace {

Value reply_of(std::string_view text) { return *parse(text); }

TEST(LenientReply, PathsAnswerNotThereForEveryMissingOrMistypedStep) {
  const Value v = reply_of(R"({"a":{"b":{"c":"deep"},"s":"x","n":null},"list":[{"b":1}]})");
  EXPECT_EQ(string_at(v, {"a", "b", "c"}), "deep");
  EXPECT_EQ(string_at(v, {"a", "s"}), "x");
  ASSERT_NE(at_path(v, {"a", "b"}), nullptr);
  EXPECT_TRUE(at_path(v, {"a", "b"})->is_object());
  EXPECT_EQ(at_path(v, {}), &v);
  for (auto keys : {std::initializer_list<std::string_view>{"a", "missing"},
                    {"a", "s", "c"},
                    {"list", "b"},
                    {"a", "n", "c"},
                    {"zz"}}) {
    EXPECT_EQ(at_path(v, keys), nullptr);
  }
  EXPECT_EQ(string_at(v, {"a", "b"}), std::nullopt);  // an object, not a string
  EXPECT_EQ(string_at(v, {"a", "n"}), std::nullopt);  // null
  EXPECT_EQ(member(reply_of("[1]"), "a"), nullptr);   // not an object
  EXPECT_EQ(member(reply_of("\"a\""), "a"), nullptr);
  EXPECT_EQ(string_at(nullptr), std::nullopt);
}

// Reads chained from a value that may be missing: every step from null stays null, and the views
// point into the value itself.
TEST(LenientReply, ChainsFromAMissingValueAndFirstElements) {
  const Value v = reply_of(R"({"a":{"b":"x"},"list":[{"b":"first"},{"b":"second"}],"none":[],"obj":{"0":1}})");
  const Value* missing = nullptr;
  EXPECT_EQ(member(missing, "a"), nullptr);
  EXPECT_EQ(at_path(missing, {"a"}), nullptr);
  EXPECT_EQ(at_path(missing, {}), nullptr);
  EXPECT_EQ(member(member(&v, "a"), "b"), at_path(v, {"a", "b"}));
  EXPECT_EQ(member(member(&v, "zz"), "b"), nullptr);
  EXPECT_EQ(at_path(&v, {"a", "b"}), at_path(v, {"a", "b"}));

  const Value* first = first_element(member(v, "list"));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(string_at(*first, {"b"}), "first");
  for (std::string_view key : {"none", "obj", "a", "zz"}) EXPECT_EQ(first_element(member(v, key)), nullptr) << key;
  EXPECT_EQ(first_element(nullptr), nullptr);

  const auto view = string_view_at(at_path(v, {"a", "b"}));
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(*view, "x");
  EXPECT_EQ(view->data(), at_path(v, {"a", "b"})->get_string().data());
  EXPECT_EQ(string_view_at(member(v, "a")), std::nullopt);
  EXPECT_EQ(string_view_at(nullptr), std::nullopt);
}

TEST(LenientReply, NumbersByKind) {
  const Value v = reply_of(R"({"zero":0,"big":18446744073709551615,"neg":-1,"frac":1.5,"s":"3",
                              "above32":4294967301,"i64":9223372036854775807})");
  struct Case {
    std::string_view key;
    std::optional<std::uint64_t> whole;
    std::optional<std::uint32_t> count;
    std::optional<double> number;
  } cases[] = {
      {"zero", 0, 0, 0.0},
      {"big", UINT64_MAX, UINT32_MAX, 18446744073709551615.0},
      {"neg", std::nullopt, std::nullopt, -1.0},
      {"frac", std::nullopt, std::nullopt, 1.5},
      {"s", std::nullopt, std::nullopt, std::nullopt},
      // A count beyond 32 bits is the largest count, never the low bits of the number.
      {"above32", 4294967301u, UINT32_MAX, 4294967301.0},
      {"i64", 9223372036854775807u, UINT32_MAX, 9223372036854775807.0},
      {"absent", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Value* at = member(v, c.key);
    EXPECT_EQ(whole_at(at), c.whole) << c.key;
    EXPECT_EQ(count_at(at), c.count) << c.key;
    EXPECT_EQ(number_at(at), c.number) << c.key;
  }
}

// What a peer's text reads as: the mended string, or the error the text still is.
TEST(LenientReply, LoneSurrogatesAndBrokenUtf8ReadAsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string text;
    std::optional<std::string> name;  // the member "n" read back; none: the text is refused
  } cases[] = {
      {R"({"n":"a\ud800b"})", "a" + r + "b"},
      {R"({"n":"\udc00"})", r},
      {R"({"n":"\ud800\u0041"})", r + "A"},
      {R"({"n":"\ud800\ud800\udc00"})", r + "\xF0\x90\x80\x80"},
      {R"({"n":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},  // a pair is kept
      {R"({"n":"\\ud800"})", "\\ud800"},                // an escaped backslash, not an escape
      {R"({"n":"\ud800"})"
       "\xFF",
       std::nullopt},  // broken byte outside a string: still no JSON
      {"{\"n\":\"a\xC3\"}", "a" + r},
      {"{\"n\":\"\xED\xA0\x80\"}", r + r + r},  // a surrogate written as UTF-8
      {R"({"n":"\u12"})", std::nullopt},
      {R"({"n":"x")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = parse_lenient(c.text);
    if (!c.name) {
      EXPECT_FALSE(v) << c.text;
      if (!v) {
        EXPECT_FALSE(v.error().empty());
      }
      continue;
    }
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(string_at(*v, {"n"}), c.name) << c.text;
  }
  // A key is mended like any string, and a well-formed document reads as the strict parser reads it.
  auto key = parse_lenient(R"({"\udfff":1})");
  ASSERT_TRUE(key);
  EXPECT_NE(member(*key, r), nullptr);
  auto plain = parse_lenient(R"({"b":[1,-2,1.5,"\u00e9"],"a":null})");
  ASSERT_TRUE(plain);
  EXPECT_EQ(boost::json::serialize(*plain), R"({"b":[1,-2,1.5E0,"é"],"a":null})");
}

// An id is taken only where the text certainly holds it once, at the top level, as a whole integer
// that ends where a member ends.
TEST(LenientReply, TheTopLevelIdOfTextThatDoesNotParse) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> id;
  } cases[] = {
      {R"({"id":7,"result":{"x":"\u12"}})", 7},
      {R"({ "result" : {"id": 9}, "id" : -3 })", -3},      // a nested id is not the message's
      {R"({"result":"\"id\":5","id":12})", 12},            // quoted text is skipped
      {R"({"result":"\"id\":5","id":12)", std::nullopt},   // cut: more digits may have followed
      {R"({"result":"\"id\":5","id":12 )", std::nullopt},  // or a comma
      {R"({"id":123)", std::nullopt},
      {R"({"id":1,"id":2})", std::nullopt},  // which one?
      // The writer names each member once: a later id after a string that may hold it, beside a
      // first that none can, is text inside that string.
      {R"({"id":1,"x":"\"","id":2})", 1},
      {R"({"id":1,"n":2,"id":2})", std::nullopt},
      {R"({"id":5,"result":"a"b","id":3})", 5},             // past an unescaped quote, "id":3 reads as text
      {R"({"result":"a" "id":3,","id":5})", std::nullopt},  // a key read past a quote in doubt
      {R"({"id":5,"result":"a" "id":3,"})", 5},
      {R"({"result":"a"b","id":5})", std::nullopt},  // hidden inside what reads as a string
      {R"({"result":[1,},"id":4})", 4},              // past a break that misreads no quote
      {R"({"result":[1,},"id":4,"id":6})", std::nullopt},
      {R"({"result":[1,} , "s":"a\"b" , "id" : 4 })", 4},  // escaped quotes and spaces past the break
      // Past a break at no quote, a string that does not stand where strings stand puts the
      // pairing of quotes in doubt from there on: "id":3 may be text inside "5 tall, ...".
      {R"({"jsonrpc":"2.0","result":{"a":1,},"note":"5" tall, "id":3, so","id":4})", std::nullopt},
      {R"({"jsonrpc":"2.0","result":[1},"note":"5" tall, "id":3, so","id":4})", std::nullopt},
      {R"({"jsonrpc":"2.0","result":tru e,"note":"5" tall, "id":3, so","id":4})", std::nullopt},
      {R"({"jsonrpc":"2.0","result":nul,"note":"5" tall, "id":3, so","id":4})", std::nullopt},
      // ... and so are the keys read past the break before it: here "id":3 stands at the top level
      // when "note" is "5\" tall".
      {R"({"jsonrpc":"2.0","result":{"a":1,},"id":4,"note":"5" tall","id":3})", std::nullopt},
      // Only a string begun before "note" ends at the quote after 5: "note" may be
      // "x\",\"id\":3,\"y\":5", and the id 4.
      {R"({"jsonrpc":"2.0","result":[1,},"note":"x","id":3,"y":5","id":4})", std::nullopt},
      {R"({"jsonrpc":"2.0","result":{"a":1},"note":"x","id":3,"y":5","id":4})", std::nullopt},
      {R"({"jsonrpc":"2.0","result":[1,},"note":"x","id":3,"y":["})", std::nullopt},  // left open
      {R"({"jsonrpc":"2.0","note":"x","id":3,"y":["})", std::nullopt},
      // A string that begins before "id":3 may hold raw quotes, up to a first break that is a
      // string followed by what cannot follow one (a letter, a digit, ']'), or a trailing comma
      // first: "note" may be "x\",\"id\":3,\"y\":\"z\"w", and the id 4.
      {R"({"jsonrpc":"2.0","note":"x","id":3,"y":"z"w","id":4})", std::nullopt},
      {R"({"jsonrpc":"2.0","note":"x","id":3,"y":"z"5","id":4})", std::nullopt},
      {R"({"jsonrpc":"2.0","note":"x","id":3,"y":"z"],"id":4})", std::nullopt},
      {R"({"jsonrpc":"2.0","note":"x","id":3,"y":[1,],"z":"w"v","id":4})", std::nullopt},
      {R"({"jsonrpc":"2.0","r":{"k":1},"id":3,"y":"z"w","id":4})", std::nullopt},  // a nested key
      {R"({"jsonrpc":"2.0","id":3,"result":{"x":"ab)", std::nullopt},              // cut in a string
      // With no constant named, "2.0" may be a string that held raw quotes, and what stops being
      // JSON after it may be text inside it (run past a cut).
      {R"({"jsonrpc":"2.0","id":4,"result":[1,]})", std::nullopt},
      {R"({"jsonrpc":"2.0","note":"x","id":3,"y":[1,],"z":"w"})", std::nullopt},
      {R"({"jsonrpc":"2.0","note":"x","id":3,"y":nul,"z":"w"})", std::nullopt},  // a bad literal
      {R"({"jsonrpc":"2.0","note":"x","id":3,"y":01,"z":"w"})", std::nullopt},   // a bad number
      {R"({"note":"x","id":3,"y":[1,2],"z":-0.5e+3,"w":true})", 3},              // all JSON: as read
      // A text cut short outside any string: a string before the id may run past the cut.
      {R"({"error":{"code":-32000,"message":"upstream said: "},"id":3,"result":{"ok":true,"n":1,)", std::nullopt},
      {R"({"error":{"message":"upstream said: "},"id":3,"result":{"ok":true,"n":1})", std::nullopt},
      {R"({"error":{"message":"upstream said: "},"id":3,"result":{"ok":true,"n":1} )", std::nullopt},
      {R"({"id":4,"result":[1,]})", 4},
      // The text's first string is a key whatever follows it, and so is any key the grammar read
      // before a string that is not a top-level key opened.
      {R"({"id":4,"result":{"a":1,},"note":"5" tall, so"})", 4},
      {R"({"id":4,"jsonrpc":"2.0","note":"x","y":"z"w","id":3})", 4},
      {R"({"n":1,"id":4,"note":"x","y":"z"w","id":3})", 4},
      {R"({"n":1,"id":4,"note":"x","y":5"})", 4},
      {R"({"id":4,"jsonrpc":"2.0","result":{"x":"ab)", 4},
      {R"({"id":4,"note":"x","y":5","id":3})", 4},
      {R"({"id":4,"note":"x","y":["})", 4},
      {R"({"r":{"t":"a"},"id":3,"z":"b"},"id":5})", std::nullopt},  // text past the end
      {R"({"id":3}trailing)", 3},
      {R"({"\u0069d":3,"id":4})", std::nullopt},  // a key with escapes may be any name
      {R"({"id":"7"})", std::nullopt},
      {R"({"id":1.5})", std::nullopt},
      {R"({"id":1e2})", std::nullopt},
      {R"({"id":01})", std::nullopt},
      {R"({"id":-})", std::nullopt},
      {R"({"id":true})", std::nullopt},
      {R"({"id":99999999999999999999})", std::nullopt},
      {R"({"id":9223372036854775807})", 9223372036854775807},
      {R"([{"id":1}])", std::nullopt},
      {R"({"method":"Page.x"})", std::nullopt},
      {R"({"id)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(top_level_integer(c.text, "id"), c.id) << c.text;
  // Fed in pieces, a text reads as it does whole.
  for (const Case& c : cases) {
    TopLevelScan scan{"id"};
    for (const char ch : c.text) scan.feed(std::string_view(&ch, 1));
    EXPECT_EQ(scan.integer(0), c.id) << c.text;
  }
}

// Frames of each member order: the system's sorted one (id first, or after the error), "jsonrpc"
// first, "id" last. Named as the constant, "jsonrpc":"2.0" holds no raw quote, so an id after it is
// as certain as one before every string value; an id after any other string value is certain only
// where nothing puts the text in question. Without the constant, "jsonrpc" first is no better than
// "id" last.
TEST(LenientReply, TheIdOfAFrameInEachMemberOrder) {
  struct Fault {
    std::string_view name;
    std::string_view value;  // the frame's result (a request's params), as written
    bool in_question;        // a string before the id may hold it
  } faults[] = {
      {"a raw quote", R"("he said "hi" to me")", true},
      {"a raw quote, then more", R"({"q":"5" tall","n":1})", true},
      {"a bad escape", R"("C:\q")", false},
      {"a backslash before the closing quote", R"("C:\")", true},
      {"cut inside a string", R"({"x":"ab)", true},
      {"cut outside a string", R"({"ok":true,"n":1,)", true},
      {"cut between tokens", R"({"ok":true,"n":1 )", true},
      {"well formed", R"({"ok":"yes"})", false},
  };
  const auto cut = [](std::string_view v) { return !v.ends_with('}') && !v.ends_with('"'); };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    const std::string v(f.value);
    // The frame's own id: certain before every string value but the constant.
    const std::string tail = cut(v) ? "" : "}";
    const struct {
      std::string text;
      bool certain;  // with the constant named
      bool certain_without;
    } frames[] = {
        {R"({"id":4,"jsonrpc":"2.0","result":)" + v + tail, true, true},
        {R"({"error":{"code":1,"message":"m"},"id":4,"jsonrpc":"2.0","x":)" + v + tail, !f.in_question, !f.in_question},
        {R"({"jsonrpc":"2.0","id":4,"result":)" + v + tail, true, !f.in_question},
        {R"({"jsonrpc":"2.0","id":4,"method":"m","params":)" + v + tail, true, !f.in_question},
        {R"({"jsonrpc":"2.0","result":)" + v + (cut(v) ? "" : R"(,"id":4})"), !f.in_question && !cut(v),
         !f.in_question && !cut(v)},
        {R"({"jsonrpc":"2.0","method":"m","params":)" + v + (cut(v) ? "" : R"(,"id":4})"), !f.in_question && !cut(v),
         !f.in_question && !cut(v)},
    };
    for (const auto& fr : frames) {
      TopLevelScan with({"id"}, {"jsonrpc", "2.0"}), without{"id"};
      with.feed(fr.text);
      without.feed(fr.text);
      EXPECT_EQ(with.integer(0), fr.certain ? std::optional<std::int64_t>(4) : std::nullopt) << fr.text;
      EXPECT_EQ(without.integer(0), fr.certain_without ? std::optional<std::int64_t>(4) : std::nullopt) << fr.text;
    }
  }
  // Only the constant as written is the constant: another value, escapes, or its key after a
  // string that may hold it.
  for (const std::string_view text : {
           R"({"jsonrpc":"2.1","id":4,"result":"he said "hi""})",
           R"({"jsonrpc":"2.0 ","id":4,"result":"he said "hi""})",
           R"({"jsonrpc":"2\u002e0","id":4,"result":"he said "hi""})",
           R"({"x":"a","jsonrpc":"2.0","id":4,"result":"he said "hi""})",
           R"({"r":{"jsonrpc":"2.0"},"id":4,"result":"he said "hi""})",
       }) {
    TopLevelScan scan({"id"}, {"jsonrpc", "2.0"});
    scan.feed(text);
    EXPECT_EQ(scan.integer(0), std::nullopt) << text;
  }
  // Another call's id after a string, in a frame cut short or broken after it: never taken, the
  // constant first or not.
  for (const std::string_view text : {
           R"({"error":{"code":-32000,"message":"upstream said: "},"id":3,"result":{"ok":true,"n":1,)",
           R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"upstream said: "},"id":3,"result":{"ok":true)",
           R"({"jsonrpc":"2.0","error":{"message":"upstream said: "},"id":3,"result":{"ok":true,"n":1,}})",
           R"({"jsonrpc":"2.0","error":{"message":"upstream said: "},"id":3,"result":{"ok":tru}})",
       }) {
    TopLevelScan scan({"id"}, {"jsonrpc", "2.0"});
    scan.feed(text);
    EXPECT_EQ(scan.integer(0), std::nullopt) << text;
    // Fed in pieces, the same.
    TopLevelScan pieces({"id"}, {"jsonrpc", "2.0"});
    for (const char ch : text) pieces.feed(std::string_view(&ch, 1));
    EXPECT_EQ(pieces.integer(0), std::nullopt) << text;
  }
}

// Whether a member the text as read lacks may be there in another reading.
TEST(LenientReply, AMemberNotSeenMayBeHiddenOnlyOnceTheTextIsInQuestion) {
  struct Case {
    std::string_view text;
    bool may_hide;
  } cases[] = {
      {R"({"id":4,"jsonrpc":"2.0","result":"a"})", false},
      {R"({"id":4,"jsonrpc":"2.0","result":[1,]})", false},  // broken before any string that may hold
      {R"({"id":4,"jsonrpc":"2.0","result":"a"b"})", true},
      {R"({"id":4,"jsonrpc":"2.0","result":"a",)", true},  // cut short
      {R"({"id":4,"jsonrpc":"2.0","result":"ab)", true},
      {R"({"id":4,"jsonrpc":"2.0","result":"a","n":[1,]})", true},
      {R"({"id":4,"jsonrpc":"2.0",)", false},  // cut, but nothing opened that may hold a key
  };
  for (const auto& c : cases) {
    TopLevelScan scan({"id", "method"}, {"jsonrpc", "2.0"});
    scan.feed(c.text);
    EXPECT_EQ(scan.may_hide(), c.may_hide) << c.text;
  }
}

// The mended text is what the strict reader then reads; text that needs nothing is left to the
// strict reader's own verdict, so a caller can tell a mended document from one read as written.
TEST(LenientReply, MendedTextOnlyWhereThePeerBrokeTheStandard) {
  struct Case {
    std::string text;
    std::optional<std::string> mended;
  } cases[] = {
      {R"({"n":"a\ud800b"})", R"({"n":"a\ufffdb"})"},
      {R"({"n":"\udc00\ud800"})", R"({"n":"\ufffd\ufffd"})"},  // a reversed pair is two lone halves
      {R"({"\udc00":1})", R"({"\ufffd":1})"},
      {"{\"n\":\"\xFF\"}", "{\"n\":\"\xEF\xBF\xBD\"}"},
      {R"({"n":"\ud83d\ude00"})", std::nullopt},
      {R"({"n":"\\ud800"})", std::nullopt},
      {R"({"n":"x)", std::nullopt},  // not JSON, but nothing to mend
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mend_peer_text(c.text), c.mended) << c.text;
}

TEST(LenientReply, TheTopLevelMembersOfTextThatDoesNotParse) {
  using Seen = TopLevelScan::Member::Seen;
  using Kind = TopLevelScan::Member::Kind;
  struct Case {
    std::string_view text;
    Seen method;
    Kind kind = Kind::scalar;
    std::string_view scalar = "";
  } cases[] = {
      {R"({"id":4,"method":"tools.execute","params":{"x":"\u12"}})", Seen::once, Kind::string},
      {R"({"id":4,"params":{"method":"x"}})", Seen::none},  // nested
      {R"({"id":4, "method" : null})", Seen::once, Kind::scalar, "null"},
      {R"({"id":4,"method")", Seen::once, Kind::scalar},             // no value
      {R"({"method":"a","method":"b"})", Seen::once, Kind::string},  // the second may be text in "a"
      {R"({"method":null,"method":"b"})", Seen::unsure},
      {R"({"x":"a"b","method":"m"})", Seen::none},
      {R"({"x":"a"b"c","method":"m"})", Seen::unsure},
      {R"(["method",1])", Seen::none},
      {R"({"id":4,"params":[1,],"method":"m"})", Seen::once, Kind::string},
      {R"({"id":4,"params":[1,],"method":"m","x":"5" tall"})", Seen::unsure},
      // A string before the key may hold a raw quote: held, never once.
      {R"({"id":4,"x":"a","method":"m","y":1"})", Seen::held, Kind::string},
      {R"({"id":4,"jsonrpc":"2.0","method":"m","params":{"x":"a"b"}})", Seen::held, Kind::string},
      {R"({"id":4,"jsonrpc":"2.0","method":"m","params":{"x":"ab)", Seen::held, Kind::string},  // cut
      {R"({"id":4,"params":{"k":1},"method":null,"x":"5" tall"})", Seen::held, Kind::scalar, "null"},
      {R"({"id":4,"params":{"k":1},"method":"m"})", Seen::once, Kind::string},
      {R"({"method":"m","x":"a"b"})", Seen::once, Kind::string},
      {R"({"id":4,"method":"m","x":"a"b"})", Seen::once, Kind::string},
  };
  for (const Case& c : cases) {
    TopLevelScan scan{"id", "method"};
    scan.feed(c.text);
    const auto m = scan.member(1);
    EXPECT_EQ(m.seen, c.method) << c.text;
    if (m.seen != Seen::once && m.seen != Seen::held) continue;
    EXPECT_EQ(m.kind, c.kind) << c.text;
    EXPECT_EQ(m.scalar, c.scalar) << c.text;
  }
}

}  // namespace
}  // namespace gax_json
