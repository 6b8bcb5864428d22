// Pure rules of the connection: loopback URLs, refusal texts, handshake replies, host authority.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "gax_daemon_client/client.hpp"
#include "gax_daemon_client/frames.hpp"
#include "gax_daemon_client/internal/url_authority.hpp"

namespace gax_daemon_client {
namespace {

using boost::json::parse;

TEST(Protocol, LoopbackUrls) {
  for (auto u : {"ws://LOCALHOST:1", "ws://127.9.8.7:9100", "ws://[::1]:9100/x", "wss://localhost", "http://127.0.0.1"})
    EXPECT_TRUE(is_loopback_ws_url(u)) << u;
  for (auto u : {"ws://[::ffff:127.0.0.1]:1", "ws://localhost4:1", "ws://10.0.0.1", "no authority", "", "ws:/x",
                 "ws://0177.0.0.1:1",
                 // Boost.URL reads these hosts as the address 127.0.0.1; they are names.
                 "ws://127.0.0.1.:9100", "ws://127.0.0.1.evil.example:9100", "ws://127.0.0.1.evil.example",
                 "ws://u@127.0.0.1x:1", "ws://127.1:1", "ws://[::2]:1"})
    EXPECT_FALSE(is_loopback_ws_url(u)) << u;
}

// Whom a frame that cannot be read is for: a reply's call or a daemon request's id, only where the
// text says so for certain. Hold (3) waits; the frame's own call is 4.
TEST(Protocol, TheAddressOfAFrameThatCannotBeRead) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> reply, request;
  } cases[] = {
      // An unescaped quote in a string, then "id":<hold>: read past the quote, it is text.
      {R"({"id":4,"jsonrpc":"2.0","result":"a"b","id":3})", 4, {}},
      {R"({"jsonrpc":"2.0","result":"a" "id":3,"x":"y"})", {}, {}},
      {R"({"jsonrpc":"2.0","result":"a"b","id":4})", {}, {}},
      // Two ids, its own first.
      {R"({"id":4,"jsonrpc":"2.0","result":0,"id":3})", {}, {}},
      // Cut inside its id (34), whose digits begin with hold's.
      {R"({"jsonrpc":"2.0","result":0,"id":3)", {}, {}},
      // Nested ids, ids inside strings before and after the real one, its own id last.
      {R"({"jsonrpc":"2.0","result":{"id":3,"s":"\"id\":3"},"x":"\"id\":3","id":4,"y":"\u12"})", 4, {}},
      {R"({"jsonrpc":"2.0","result":"\u12","id":4})", 4, {}},
      {R"({"jsonrpc":"2.0","result":[1,},"id":4})", 4, {}},  // past a break that misreads no quote
      {R"({"id":4,"jsonrpc":"2.0","error":{"code":1}})", 4, {}},
      // Past a break at no quote (a trailing comma, a mismatched bracket, a bad literal), a string
      // that does not stand where strings stand: "id":3 may be text inside "5 tall, ...", and the
      // keys read past the break before it may be too, or stand beside another.
      {R"({"jsonrpc":"2.0","result":{"a":1,},"note":"5" tall, "id":3, so","id":4})", {}, {}},
      {R"({"jsonrpc":"2.0","result":[1},"note":"5" tall, "id":3, so","id":4})", {}, {}},
      {R"({"jsonrpc":"2.0","result":tru e,"note":"5" tall, "id":3, so","id":4})", {}, {}},
      {R"({"jsonrpc":"2.0","result":{"a":1,},"id":4,"note":"5" tall","id":3})", {}, {}},
      {R"({"jsonrpc":"2.0","result":{"a":1,},"note":"x","id":3,"y":5","id":4})", {}, {}},
      {R"({"jsonrpc":"2.0","result":{"a":1},"note":"x","id":3,"y":5","id":4})", {}, {}},
      // A string that begins before "id":3 may hold raw quotes up to a first break that is a
      // string followed by what cannot follow one, or a trailing comma first: "id":3 may be text
      // inside "result", so neither id is certain.
      {R"({"jsonrpc":"2.0","result":"x","id":3,"y":"z"w","id":4})", {}, {}},
      {R"({"jsonrpc":"2.0","result":"x","id":3,"y":"z"5","id":4})", {}, {}},
      {R"({"jsonrpc":"2.0","result":"x","id":3,"y":"z"],"id":4})", {}, {}},
      {R"({"jsonrpc":"2.0","result":"x","id":3,"y":[1,],"z":"w"v","id":4})", {}, {}},
      {R"({"jsonrpc":"2.0","result":{"k":"x"},"id":3,"y":"z"w","id":4})", {}, {}},
      // Cut short: "2.0" is the protocol's constant, and holds no raw quote.
      {R"({"jsonrpc":"2.0","id":4,"result":{"x":"ab)", 4, {}},
      // Cut short outside any string, the held call's id after a string that may run past the cut.
      {R"({"error":{"code":-32000,"message":"upstream said: "},"id":3,"result":{"ok":true,"n":1,)", {}, {}},
      {R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"upstream said: "},"id":3,"result":{"ok":1)", {}, {}},
      // A result or error after a string that may hold it, in a frame in question: a reading may
      // be a daemon request (its method past the string), so no call of ours fails.
      {R"({"id":4,"x":"s","result":"he said "hi","method":"m"})", {}, {}},
      {R"({"jsonrpc":"2.0","id":4,"params":{"q":"he said "},"result":{"ok":true,)", {}, {}},
      // Its own id before the break (the first key, or after no string but a top-level key):
      // certain whatever follows, cut short included.
      {R"({"id":4,"jsonrpc":"2.0","result":{"a":1,},"note":"5" tall, so"})", 4, {}},
      {R"({"id":4,"jsonrpc":"2.0","result":{"a":1},"note":"x","y":5","id":3})", 4, {}},
      {R"({"id":4,"jsonrpc":"2.0","result":{"a":"x","b":"y"w"},"id":3})", 4, {}},
      {R"({"code":1,"id":4,"result":"a"b","id":3})", 4, {}},
      {R"({"id":4,"jsonrpc":"2.0","result":{"x":"ab)", 4, {}},
      {R"({"id":4,"jsonrpc":"2.0"})", {}, {}},  // neither a reply nor a request yet
      {R"({"id":"4","result":0})", {}, {}},
      {R"({"id":-4,"result":0})", {}, {}},
      // Requests of the daemon: answered only when their id is certain.
      {R"({"id":2004,"jsonrpc":"2.0","method":"host.ask","params":{"x":"a"b"}})", {}, 2004},
      {R"({"jsonrpc":"2.0","method":"host.ask","params":{"x":"a"b"},"id":2004})", {}, {}},
      // Broken after a string that may hold raw quotes: the break may be text inside it.
      {R"({"jsonrpc":"2.0","method":"host.ask","params":[1,],"id":2005})", {}, {}},
      {R"({"jsonrpc":"2.0","params":[1,],"method":"host.ask","id":2005})", {}, 2005},
      // A method after a string that may hold it, in a frame in question: a reading may be a reply
      // to a call of ours, so the daemon is not answered for it.
      {R"({"id":2015,"x":"s","method":"m","y":"he said "hi","result":1})", {}, {}},
      {R"({"id":2016,"jsonrpc":"2.0","x":"a","method":"host.ask","params":{)", {}, {}},
      // A second id or method after a string that may hold it, beside a first that none can, is
      // text inside that string: the first counts.
      {R"({"id":2006,"method":"host.ask","params":[},"id":2007})", {}, 2006},
      {R"({"id":2006,"n":1,"params":[},"id":2007})", {}, {}},
      {R"({"id":3,"method":"host.ask","params":[})", {}, 3},  // hold's number, but the daemon's request
      // Its result after the method's string, in a frame in question: a reading may hold it as text,
      // none can drop the method, so no reading is a reply.
      {R"({"id":3,"method":"host.ask","result":0,"x":[})", {}, 3},
      {R"({"id":3,"method":"host.ask","result":0,"x":[]})", {}, {}},  // as read: neither
      {R"({"id":3,"result":0,"method":"host.ask","x":[})", {}, {}},
      {R"({"id":4,"method":null,"result":[})", 4, {}},
      {R"({"id":4,"method":"a","method":"b","params":[})", {}, 4},
      {R"({"id":4,"method":null,"method":"b","params":[})", {}, {}},
      {R"({"jsonrpc":"2.0","method":"host.ask","params":{"a":1,},"note":"5" tall, "id":2007, so","id":2008})", {}, {}},
      {R"({"jsonrpc":"2.0","params":[1,],"method":"host.ask","id":2009,"note":"5" tall"})", {}, {}},
      {R"({"id":2010,"jsonrpc":"2.0","method":"host.ask","params":{"a":1,},"note":"5" tall, "x":3, so"})", {}, 2010},
      {R"({"jsonrpc":"2.0","method":"host.ask","note":"x","id":2011,"y":"z"w","id":2012})", {}, {}},
      {R"({"jsonrpc":"2.0","method":"host.ask","params":{"n":"x","id":2011,"y":"z"w"},"id":2012})", {}, {}},
      // Cut short inside its params, its id the first key: answered.
      {R"({"id":2013,"jsonrpc":"2.0","method":"host.ask","params":{"x":"ab)", {}, 2013},
      {R"({"id":2014,"jsonrpc":"2.0","method":"host.ask","params":{"x":"a","y":"b"c"}})", {}, 2014},
      // Whole frames that read: the scan says what a parse says.
      {R"({"id":3,"jsonrpc":"2.0","result":{"v":"a0b"}})", 3, {}},
      {R"({"id":3,"jsonrpc":"2.0","result":{"v":"ab"}})", 3, {}},
      {R"({"id":3,"result":"a0b"})", 3, {}},
      {R"({"id":3,"result":{"v":1}})", 3, {}},
      {R"({"result":{"v":"a0b"},"id":3})", 3, {}},
  };
  for (const auto& c : cases) {
    const auto to = frame_address(c.text);
    EXPECT_EQ(to && !to->request ? std::optional(to->id) : std::nullopt, c.reply) << c.text;
    EXPECT_EQ(to && to->request ? std::optional(to->id) : std::nullopt, c.request) << c.text;
    // Fed in pieces as a frame too large to keep is, the same.
    auto scan = frame_address_scan();
    const std::string_view t = c.text;
    for (std::size_t i = 0; i < t.size(); i += 5) scan.feed(t.substr(i, 5));
    const auto pieces = frame_address(scan);
    EXPECT_EQ(pieces.has_value(), to.has_value()) << c.text;
    if (pieces && to) {
      EXPECT_EQ(pieces->id, to->id) << c.text;
      EXPECT_EQ(pieces->request, to->request) << c.text;
    }
  }
}

// Each member order a frame comes in (the system's sorted one, "jsonrpc" first, "id" last), with
// one fault in its result or params: a reply fails its call, and a daemon request is answered,
// where the id is certain, and only there.
TEST(Protocol, TheAddressOfAFrameInEachMemberOrder) {
  struct Fault {
    const char* name;
    std::string value;
    bool in_question;  // a string before an id that follows it may hold that id
  } faults[] = {
      {"a raw quote", R"("he said "hi" to me")", true},
      {"a raw quote in a member", R"({"q":"5" tall","n":1})", true},
      {"a bad escape", R"("C:\q")", false},
      {"a backslash before the closing quote", R"("C:\")", true},
      {"cut inside a string", R"({"x":"ab)", true},
      {"cut outside a string", R"({"ok":true,"n":1,)", true},
      {"cut between tokens", R"({"ok":true,"n":1 )", true},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    const bool cut = !f.value.ends_with('}') && !f.value.ends_with('"');
    const std::string end = cut ? "" : "}", last = cut ? "" : R"(,"id":4})";
    const struct {
      std::string text;
      std::optional<std::uint64_t> reply, request;
    } frames[] = {
        {R"({"id":4,"jsonrpc":"2.0","result":)" + f.value + end, 4, {}},
        {R"({"id":4,"jsonrpc":"2.0","method":"host.ask","params":)" + f.value + end, {}, 4},
        {R"({"jsonrpc":"2.0","id":4,"result":)" + f.value + end, 4, {}},
        {R"({"jsonrpc":"2.0","id":4,"error":{"code":1,"data":)" + f.value + (cut ? "" : R"(,"message":"m"}})"), 4, {}},
        {R"({"jsonrpc":"2.0","id":4,"method":"host.ask","params":)" + f.value + end, {}, 4},
        {R"({"jsonrpc":"2.0","result":)" + f.value + last,
         f.in_question ? std::nullopt : std::optional<std::uint64_t>(4),
         {}},
        {R"({"jsonrpc":"2.0","method":"host.ask","params":)" + f.value + last,
         {},
         f.in_question ? std::nullopt : std::optional<std::uint64_t>(4)},
        {R"({"error":{"code":1,"message":"m","data":)" + f.value + (cut ? "" : R"(},"id":4,"jsonrpc":"2.0"})"),
         f.in_question ? std::nullopt : std::optional<std::uint64_t>(4),
         {}},
    };
    for (const auto& fr : frames) {
      const auto to = frame_address(fr.text);
      EXPECT_EQ(to && !to->request ? std::optional(to->id) : std::nullopt, fr.reply) << fr.text;
      EXPECT_EQ(to && to->request ? std::optional(to->id) : std::nullopt, fr.request) << fr.text;
    }
  }
}

TEST(Protocol, UrlAuthorityIsReadFromTheText) {
  struct Case {
    const char* url;
    const char* host;
    const char* port;  // "" when absent
    const char* target;
  } cases[] = {
      {"ws://127.0.0.1.evil.example:9/p?q#f", "127.0.0.1.evil.example", "9", "/p?q"},
      {"ws://127.0.0.1.:9", "127.0.0.1.", "9", ""},
      {"ws://user:pw@[::1]:80/x", "[::1]", "80", "/x"},
      {"wss://host?x", "host", "", "?x"},
      {"ws://h:/", "h", "", "/"},
  };
  for (const auto& c : cases) {
    auto a = split_url_authority(c.url);
    ASSERT_TRUE(a) << c.url;
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port.value_or(""), c.port) << c.url;
    EXPECT_EQ(a->target, c.target) << c.url;
  }
  for (auto u : {"ws://", "ws://:9", "ws://h:x9", "ws://[::1", "ws://[::1]x", "nothing", "ws://a:b:c"})
    EXPECT_FALSE(split_url_authority(u)) << u;
  EXPECT_TRUE(dotted_quad("127.0.0.1"));
  for (auto h : {"127.0.0.1.", "127.1", "127.0.0.01", "256.0.0.1", "1.2.3.4.5", "1..2.3", "", "0x7f.0.0.1"})
    EXPECT_FALSE(dotted_quad(h)) << h;
}

TEST(Protocol, RefusalTexts) {
  EXPECT_TRUE(transport_proves_daemon_refusal("session.auth rejected by daemon after rotation re-read: x"));
  EXPECT_TRUE(transport_proves_daemon_refusal("gax daemon protocol mismatch: ..."));
  EXPECT_FALSE(transport_proves_daemon_refusal("session.auth agent attach rejected for agent_id `a`: x"));
  EXPECT_FALSE(transport_proves_daemon_refusal("connect daemon at ws://x: refused"));
  EXPECT_FALSE(transport_proves_daemon_refusal("note: session.auth rejected by daemon"));
}

TEST(Protocol, HandshakeReplies) {
  auto ok = [](const char* j) { return std::expected<Json, DaemonRpcError>(parse(j)); };
  EXPECT_EQ(check_handshake_response(ok(R"({"protocol_version":-3})"), {}).error(),
            "server.handshake reply lacked a numeric protocol_version; this client requires wire protocol v3 — "
            "update/restart the daemon");
  EXPECT_EQ(check_handshake_response(ok(R"({"protocol_version":5,"server_version":"9.9.9"})"), {}).error(),
            "gax daemon protocol mismatch: this client (gax-runtime 0.57.0-nightly.20261009) speaks wire protocol v3, "
            "but gax-server 9.9.9 speaks v5. They are incompatible — upgrade whichever is behind so both match.");
  auto same = check_handshake_response(ok(R"({"protocol_version":3,"server_version":"0.57.0-nightly.20261009"})"), {});
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  auto skew = check_handshake_response(ok(R"({"protocol_version":3,"server_version":"0.58.1"})"), {});
  ASSERT_TRUE(skew && *skew);
  EXPECT_TRUE((*skew)->starts_with(
      "⚠ GAX version skew: client is gax-runtime 0.57.0-nightly.20261009, daemon is gax-server 0.58.1."));
  EXPECT_TRUE(
      check_handshake_response(ok(R"({"protocol_version":3,"negotiated_capabilities":["b",7,"a"]})"), {"a", "b"}));
  EXPECT_EQ(check_handshake_response(ok(R"({"protocol_version":3,"negotiated_capabilities":"a"})"), {"a"}).error(),
            "server.handshake reply did not negotiate required capability 'a'");
}

TEST(Protocol, HostAuthorityMethods) {
  for (auto m : {"agents.start", "models.pull", "session.clear_halt", "tasks.unschedule", "lattice.nodes",
                 "agent_permissions.evaluate_tool"})
    EXPECT_TRUE(method_accepts_host_authority(m)) << m;
  for (auto m : {"agents.list", "models.list", "", "models.pull ", "Models.pull"})
    EXPECT_FALSE(method_accepts_host_authority(m)) << m;
}

TEST(Protocol, IncomingFrames) {
  auto f =
      parse_incoming_frame(R"({"id":7,"jsonrpc":"2.0","result":null,"error":{"code":5,"message":"m","data":null}})");
  ASSERT_TRUE(f) << f.error();
  EXPECT_FALSE(f->result);
  EXPECT_FALSE(f->error->data);
  EXPECT_EQ(numeric_id(*f->id), 7u);
  EXPECT_FALSE(parse_incoming_frame(R"({"id":1,"id":2})"));
  EXPECT_FALSE(parse_incoming_frame(R"({"id":1,"error":{"code":1}})"));
  EXPECT_FALSE(parse_incoming_frame("42"));
  for (auto id : {R"("7")", "-1", "7.5", "7.0", "null"}) EXPECT_FALSE(numeric_id(parse(id))) << id;
  EXPECT_EQ(error_frame(parse(R"({"z":1,"a":2})"), -32000, "x\"y", nullptr),
            R"({"error":{"code":-32000,"message":"x\"y"},"id":{"a":2,"z":1},"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace gax_daemon_client
