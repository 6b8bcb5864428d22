/*
 * Runs the HTTP client against small servers on loopback and checks both ends of each exchange:
 * the reply or error the caller gets, and the requests and connections the server counted. A test
 * hands its server a handler that picks the reply from the request's path, so one server can play
 * several hops of a redirect or several failures. The counters carry much of the proof, since a
 * refused request must leave them as they were. Where something has to happen during a transfer, a
 * second thread does it, because perform and block_on hold the calling one. The tests share no
 * server or client, so they can run in any order.
 */
#include "gax_http/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gax_async/runtime.hpp"
#include "gax_base/fork.hpp"
#include "gax_base/private_file.hpp"
#include "gax_http/internal/client_access.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/loopback_http.hpp"

// Requests are written with designated initializers naming only the fields a test sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace gax_http {
namespace {

using gax_testing::HttpReply;
using gax_testing::HttpRequest;
using gax_testing::LoopbackHttpServer;

std::uint16_t port_of(const sockaddr* a) {
  // Ports are stored in network byte order, hence ntohs. Any family other than AF_INET is read as
  // IPv6, so the caller must pass an address of one of those two.
  if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsTheReply) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    HttpReply reply = HttpReply::text(201, r.method + " " + r.target + " " + r.body, "application/json");
    // The token comes back in a reply header, which shows that a header marked sensitive is still
    // sent to the request's own origin.
    reply.headers.emplace_back("X-Echo", r.header("x-token").value_or("none"));
    return reply;
  });
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.url("/v1/items?x=1");
  // X-Empty has a name and no value. libcurl takes a plain "Name:" line as an order to leave the
  // header out, so an empty value needs its other form; the server must see the header as present
  // and empty.
  req.headers = {{"Content-Type", "application/json"}, {"X-Token", "abc", true}, {"X-Empty", ""}};
  req.body = R"({"a":1})";
  auto r = client.perform(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(POST /v1/items?x=1 {"a":1})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  // The lookup ignores case: the server wrote X-Echo and the test asks for X-ECHO.
  EXPECT_EQ(r->header("X-ECHO"), "abc");
  EXPECT_EQ(r->url, server.url("/v1/items?x=1"));
  EXPECT_EQ(r->redirects, 0);
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("x-empty"), "");
  // The request set neither header, so a value here would have been added on the way out. An
  // absent header gives nullopt, unlike the empty string X-Empty gives above.
  EXPECT_FALSE(seen.header("expect").has_value());
  EXPECT_FALSE(seen.header("user-agent").has_value());
}

// A value with a line break would add a header or a second request on the same connection; such
// a request must fail before a connection is opened, naming the header and not its value.
TEST(HttpClient, AHeaderThatWouldChangeTheRequestIsRefusedBeforeAnythingIsSent) {
  struct Case {
    Header header;
    std::string want;
  };
  const std::string secret = "s3cr3t";
  // The NUL case passes an explicit length of 5, the NUL and four letters, because a plain literal
  // would end at the NUL and the case would test nothing. A faulty name is shown with its CR and
  // LF escaped, so the message stays on one line, and a name of 100001 bytes is cut after 64.
  const std::vector<Case> cases = {
      {{"Authorization", "Bearer " + secret + "\r\nX-Injected: yes", true},
       "header Authorization holds a line break or a NUL character; nothing was sent"},
      {{"Authorization", "Bearer " + secret + "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x", true},
       "header Authorization holds a line break or a NUL character; nothing was sent"},
      {{"X-Api-Key", secret + "\n", true}, "header X-Api-Key holds a line break or a NUL character; nothing was sent"},
      {{"X-Api-Key", secret + "\r", true}, "header X-Api-Key holds a line break or a NUL character; nothing was sent"},
      {{"X-Api-Key", secret + std::string("\0tail", 5), true},
       "header X-Api-Key holds a line break or a NUL character; nothing was sent"},
      {{"X-Bad Name", "v"}, "header name \"X-Bad Name\" is not an HTTP token"},
      {{"X-Bad:Name", "v"}, "header name \"X-Bad:Name\" is not an HTTP token"},
      {{"X-Bad\r\nX-Injected", "v"}, "header name \"X-Bad\\r\\nX-Injected\" is not an HTTP token"},
      {{"X-\xc3\xa9", "v"}, "header name \"X-\xc3\xa9\" is not an HTTP token"},
      {{"", "v"}, "a header with an empty name cannot be sent"},
      {{std::string(100000, 'n') + " ", "v"},
       "header name \"" + std::string(64, 'n') + "\xe2\x80\xa6\" is not an HTTP token"},
  };
  LoopbackHttpServer server([](const HttpRequest&) { return HttpReply::text(200, "ok"); });
  Client client;
  for (const auto& c : cases) {
    // The faulty header comes second, after a good one, so a check that looked at the first header
    // alone would let these cases through.
    Request req{.method = "POST", .url = server.url("/api"), .headers = {{"Accept", "*/*"}, c.header}, .body = "b"};
    auto r = client.perform(req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().kind, ErrorKind::bad_header) << c.want;
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(r.error().message.find(secret), std::string::npos);
    // header_fault gives the same text as the failed request, so a caller can ask beforehand and
    // report the same reason.
    EXPECT_EQ(header_fault(c.header), c.want);
    // The async path takes the same check.
    auto sent = gax_async::block_on(client.send(req));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ErrorKind::bad_header);
  }
  // By now 11 cases have gone through both perform and send, 22 refused requests, and not one of
  // them opened a connection.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(server.requests().empty());

  // Only CR, LF and NUL are refused in a value; every token character names a header.
  for (int c = 1; c < 256; ++c) {
    // The loop starts at 1 because 0 is NUL, so the three refused characters are left out and the
    // other 253 must pass.
    if (c == '\r' || c == '\n') continue;
    // The byte stands between two letters, so it is tested inside the value and not as leading or
    // trailing white space. The cast keeps bytes above 127 as they are.
    EXPECT_EQ(header_fault(Header{"X-Byte", "a" + std::string(1, static_cast<char>(c)) + "b"}), std::nullopt) << c;
  }
  // Printable text, tabs inside and UTF-8 go through as they are.
  std::string value = "v\t";
  for (int c = 0x20; c < 0x7f; ++c) value += static_cast<char>(c);
  // The value begins and ends with a letter on purpose: HTTP drops white space around a header's
  // value, and the comparison with what the server saw would then fail.
  value += "\xc3\xa9 v";
  // The name holds all fifteen punctuation marks an HTTP token may contain, with digits and
  // letters of both cases.
  const Header fine{"X-!#$%&'*+-.^_`|~09azAZ", value};
  EXPECT_EQ(header_fault(fine), std::nullopt);
  auto r = client.perform(Request{.url = server.url("/ok"), .headers = {fine}});
  ASSERT_TRUE(r) << r.error().message;
  // Index 0 is the first request this server ever recorded, so it also confirms that the refused
  // ones above never arrived.
  EXPECT_EQ(server.requests().at(0).header(fine.name), fine.value);
}

TEST(HttpClient, ReusesItsConnectionForRepeatedCalls) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpReply::text(200, "ok"); });
  Client client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.perform(Request{.url = server.url("/")}));
  // The calls run one after the other, so each finds the handle the last one gave back.
  // Overlapping calls could need more than one connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, FollowsRedirectsHopByHopAndReportsTheFinalAddress) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    if (r.path == "/a") return HttpReply::redirect(301, "/b?step=2");
    // A relative address: "c" is resolved against /b, the hop that sent it, and gives /c. The
    // chain is /a, then /b?step=2, then /c, two hops, and the query of the middle hop is not
    // carried on.
    if (r.path == "/b") return HttpReply::redirect(302, "c");
    return HttpReply::text(200, "end " + r.target);
  });
  Client client;
  auto r = client.perform(Request{.url = server.url("/a")});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "end /c");
  EXPECT_EQ(r->url, server.url("/c"));
  EXPECT_EQ(r->redirects, 2);
}

TEST(HttpClient, RedirectMethodRules) {
  struct Case {
    int status;
    const char* method;
    const char* want_method;
    bool body_kept;
  };
  // 301, 302 and 303 turn a POST into a GET without a body, while 307 and 308 repeat the method
  // and the body. The PUT case shows that the method is kept as given and not set to POST.
  for (const Case& c :
       {Case{303, "POST", "GET", false}, Case{302, "POST", "GET", false}, Case{301, "POST", "GET", false},
        Case{307, "POST", "POST", true}, Case{308, "PUT", "PUT", true}}) {
    LoopbackHttpServer server([&](const HttpRequest& r) {
      if (r.path == "/from") return HttpReply::redirect(c.status, "/to");
      return HttpReply::text(200, r.method + ":" + r.body);
    });
    Client client;
    Request req{
        .method = c.method, .url = server.url("/from"), .headers = {{"Content-Type", "text/plain"}}, .body = "data"};
    auto r = client.perform(req);
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(r->body, std::string(c.want_method) + ":" + (c.body_kept ? "data" : "")) << c.status;
    // Request 0 is the one to /from and request 1 the one after the redirect. Content-Type has to
    // go when the body goes, although it is not marked sensitive, since it would describe a body
    // that is no longer there.
    const auto second = server.requests().at(1);
    EXPECT_EQ(second.header("content-type").has_value(), c.body_kept) << c.status;
  }
}

TEST(HttpClient, ARedirectLoopEndsWithTooManyRedirects) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpReply::redirect(302, "/loop"); });
  Client client(Limits{.max_redirects = 10});
  auto r = client.perform(Request{.url = server.url("/loop")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::too_many_redirects);
  EXPECT_EQ(r.error().message, "too many redirects (more than 10)");
  // The first request and ten followed hops make 11. The eleventh reply asks for one hop more, and
  // the client fails there without sending a twelfth request.
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClient, RedirectToAnotherSchemeIsRefused) {
  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    LoopbackHttpServer server([&](const HttpRequest&) { return HttpReply::redirect(302, target); });
    Client client;
    auto r = client.perform(Request{.url = server.url("/")});
    ASSERT_FALSE(r) << target;
    // A scheme that is not http or https gives redirect_refused when it comes from a redirect,
    // while the same kind of address given by the caller is a bad_url.
    EXPECT_EQ(r.error().kind, ErrorKind::redirect_refused) << target;
  }
}

TEST(HttpClient, SensitiveHeadersAreDroppedWhenARedirectLeavesTheOrigin) {
  // This server is declared before the one that redirects to it, because that handler captures it
  // by reference and needs its address; it is also destroyed after it. Both listen on the same
  // host, so the port alone makes them two origins.
  LoopbackHttpServer other([](const HttpRequest& r) {
    return HttpReply::text(200, r.header("authorization").value_or("no auth") + "|" + r.header("x-plain").value_or(""));
  });
  LoopbackHttpServer origin([&](const HttpRequest& r) {
    if (r.path == "/same") return HttpReply::redirect(307, "/here");
    if (r.path == "/here") return HttpReply::text(200, r.header("authorization").value_or("no auth"));
    return HttpReply::redirect(302, other.url("/elsewhere"));
  });
  Client client;
  const std::vector<Header> headers = {{"Authorization", "Bearer s3cret", true}, {"X-Plain", "kept"}};
  auto same = client.perform(Request{.url = origin.url("/same"), .headers = headers});
  ASSERT_TRUE(same);
  // The hop from /same to /here stays on one scheme, host and port, so the sensitive header goes
  // along.
  EXPECT_EQ(same->body, "Bearer s3cret");
  auto away = client.perform(Request{.url = origin.url("/away"), .headers = headers});
  ASSERT_TRUE(away);
  // Across origins the sensitive header is gone and the plain one arrives, so dropping depends on
  // the mark and not on the hop alone.
  EXPECT_EQ(away->body, "no auth|kept");
}

TEST(HttpClient, RedirectPolicyVerdicts) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    if (r.path == "/start") return HttpReply::redirect(302, "/next");
    return HttpReply::text(200, r.header("authorization").value_or("no auth"));
  });
  Client client;
  std::vector<std::string> seen;
  auto policy = [&](RedirectVerdict v) {
    // The verdict is captured by value because the parameter is gone once the outer lambda
    // returns. The list is captured by reference, so the three policies write into the same one.
    return [&seen, v](const Url& from, const Url& to) {
      seen.push_back(from.path + "->" + to.path);
      return v;
    };
  };
  const std::vector<Header> auth = {{"Authorization", "Bearer t", true}};
  auto refused = client.perform(Request{.url = server.url("/start"), .on_redirect = policy(RedirectVerdict::refuse)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::redirect_refused);
  EXPECT_EQ(refused.error().message, "redirect to " + server.url("/next") + " refused");
  auto stopped = client.perform(Request{.url = server.url("/start"), .on_redirect = policy(RedirectVerdict::stop)});
  ASSERT_TRUE(stopped);
  // With stop, the 302 is a success and not an error, and its Location is given as the server
  // wrote it, not resolved to a whole address.
  EXPECT_EQ(stopped->status, 302);
  EXPECT_EQ(stopped->header("location"), "/next");
  auto stripped = client.perform(Request{
      .url = server.url("/start"), .headers = auth, .on_redirect = policy(RedirectVerdict::follow_without_auth)});
  ASSERT_TRUE(stripped);
  // The hop stays on the same origin, where the header would normally be kept, so its absence is
  // due to the verdict.
  EXPECT_EQ(stripped->body, "no auth");
  // One entry for each request: the policy is asked once per hop, whatever its verdict, and not
  // for the first address.
  EXPECT_EQ(seen, (std::vector<std::string>{"/start->/next", "/start->/next", "/start->/next"}));
}

TEST(HttpClient, BodyCap) {
  const std::string big(100000, 'x');
  LoopbackHttpServer server([&](const HttpRequest& r) {
    if (r.path == "/chunked") {
      HttpReply reply;
      // The body comes as 60000 and then 40000 bytes. With a cap of 99999 the first piece fits and
      // the second brings the total to 100000, so the cap must count over the whole body and not
      // per chunk.
      reply.chunks = {big.substr(0, 60000), big.substr(60000)};
      return reply;
    }
    return HttpReply::text(200, big);
  });
  Client client(Limits{.max_body = 100000});
  auto exact = client.perform(Request{.url = server.url("/")});
  ASSERT_TRUE(exact);
  // A body exactly as long as the cap passes: 100000 bytes under a cap of 100000. The limit
  // strikes at the first byte beyond it, as the requests capped at 99999 show.
  EXPECT_EQ(exact->body.size(), big.size());
  for (const char* path : {"/", "/chunked"}) {
    auto over = client.perform(Request{.url = server.url(path), .max_body = 99999});
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(over.error().kind, ErrorKind::body_too_large);
    EXPECT_TRUE(over.error().after_headers);
    EXPECT_EQ(over.error().message, "body larger than 99999 bytes");
  }
}

TEST(HttpClient, StreamingSinkReceivesTheBodyAndCanStopIt) {
  LoopbackHttpServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.headers.emplace_back("Content-Type", "text/event-stream");
    reply.chunks = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};
    return reply;
  });
  Client client;
  std::string got;
  auto r = client.perform(Request{.url = server.url("/"), .on_body = [&](std::string_view c) {
                                    // The pieces are joined before they are compared, so the test
                                    // doesn't depend on how the body is cut up on its way.
                                    got += c;
                                    return true;
                                  }});
  ASSERT_TRUE(r);
  EXPECT_EQ(got, "data: one\n\ndata: two\n\ndata: three\n\n");
  EXPECT_TRUE(r->body.empty());
  // A sink that returns false at its first chunk ends the transfer with the same kind as a stop
  // request, so a caller can't tell the two apart by kind.
  auto stopped = client.perform(Request{.url = server.url("/"), .on_body = [](std::string_view) { return false; }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, ErrorKind::aborted);
}

TEST(HttpClient, TheHeadIsAnnouncedOnceBeforeTheBody) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    if (r.path == "/moved") return HttpReply::redirect(302, "/final");
    HttpReply reply;
    reply.chunks = {"one", "two"};
    return reply;
  });
  Client client;
  std::vector<std::string> events;
  Request req{.url = server.url("/moved"), .on_body = [&](std::string_view c) {
                events.emplace_back(c);
                return true;
              }};
  req.on_head = [&] { events.emplace_back("head"); };
  auto r = client.perform(req);
  ASSERT_TRUE(r);
  // The redirect's own head is not announced: only the final reply's, before its first byte.
  EXPECT_EQ(events, (std::vector<std::string>{"head", "one", "two"}));

  std::string gone;
  {
    // The server lives only inside this block. Once it is destroyed its port no longer listens,
    // which gives an address where connecting fails; the address is copied out before that.
    LoopbackHttpServer closed([](const HttpRequest&) { return HttpReply::text(200, ""); });
    gone = closed.url("/");
  }
  int heads = 0;
  Request refused{.url = gone};
  refused.on_head = [&] { ++heads; };
  EXPECT_FALSE(client.perform(refused));
  // Without a reply there is no head to announce, so a caller must not wait for on_head alone; it
  // also has to watch for perform returning.
  EXPECT_EQ(heads, 0);
}

TEST(HttpClient, TimeoutBeforeAndAfterTheHeaders) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    HttpReply reply = HttpReply::text(200, std::string(1000, 'b'));
    reply.stall_before_headers = r.path == "/early";
    reply.stall_after_headers = r.path == "/late";
    return reply;
  });
  Client client(Limits{.timeout = std::chrono::milliseconds(300)});
  auto early = client.perform(Request{.url = server.url("/early")});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, ErrorKind::timeout);
  // Both stalls end as a timeout. after_headers is what tells a server that never answered from
  // one that stopped during the body.
  EXPECT_FALSE(early.error().after_headers);
  // Long enough for the headers to arrive first even on a loaded machine.
  auto late = client.perform(Request{.url = server.url("/late"), .timeout = std::chrono::milliseconds(1500)});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::timeout);
  EXPECT_TRUE(late.error().after_headers);
  server.stop();
}

TEST(HttpClient, AddressGuardSeesEveryHop) {
  LoopbackHttpServer target([](const HttpRequest&) { return HttpReply::text(200, "secret page"); });
  LoopbackHttpServer entry([&](const HttpRequest&) { return HttpReply::redirect(302, target.url("/")); });
  Client client;
  std::vector<std::uint16_t> ports;
  auto guard = [&](const sockaddr* a) -> std::optional<std::string> {
    // The port is noted before the verdict, so the list holds refused addresses too. The port is
    // enough to tell the servers apart, as both are on loopback.
    ports.push_back(port_of(a));
    if (port_of(a) == target.port()) return "address not allowed";
    return std::nullopt;
  };
  auto r = client.perform(Request{.url = entry.url("/"), .address_guard = guard});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::blocked_address);
  EXPECT_EQ(r.error().message, "connection refused by policy: address not allowed");
  // One look for each connection, in hop order: the entry server is allowed, then the target is
  // refused before any request reaches it.
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{entry.port(), target.port()}));
  EXPECT_TRUE(target.requests().empty());
  // Guarded requests never ride a pooled connection that nobody checked.
  ASSERT_TRUE(client.perform(Request{.url = entry.url("/"),
                                     .max_redirects = 0,
                                     .on_redirect = [](const Url&, const Url&) { return RedirectVerdict::stop; }}));
  // The unguarded request just made may have left an idle connection to the entry server. If the
  // guarded one below took it, no connection would be opened, the guard would not be called and
  // this list would stay empty.
  ports.clear();
  auto again = client.perform(Request{.url = entry.url("/"),
                                      .on_redirect = [](const Url&, const Url&) { return RedirectVerdict::stop; },
                                      .address_guard = guard});
  ASSERT_TRUE(again);
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{entry.port()}));
}

TEST(HttpClient, ErrorsNeverShowAQueryStringOrUserInfo) {
  std::uint16_t closed_port;
  {
    // The server exists only to learn a port that was free a moment ago; after the block nothing
    // listens there and the connection is refused.
    LoopbackHttpServer gone([](const HttpRequest&) { return HttpReply::text(200, ""); });
    closed_port = gone.port();
  }
  Client client(Limits{.timeout = std::chrono::seconds(5)});
  // The address carries user info and a query string, and the connection fails, so the error text
  // is made from an address that has something to hide.
  auto r = client.perform(Request{.url = "http://user:pw@127.0.0.1:" + std::to_string(closed_port) + "/p?key=s3cret"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::connect);
  EXPECT_EQ(r.error().message.find("s3cret"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.find("pw"), std::string::npos) << r.error().message;
}

TEST(HttpClient, MalformedReplyIsATransferError) {
  LoopbackHttpServer server([](const HttpRequest&) {
    HttpReply reply;
    reply.raw = "this is not http\r\n\r\n";
    reply.close = true;
    return reply;
  });
  Client client;
  auto r = client.perform(Request{.url = server.url("/")});
  ASSERT_FALSE(r);
  // The connection worked and bytes came back, but without a status line, so this is a transfer
  // error and not a connect error.
  EXPECT_EQ(r.error().kind, ErrorKind::transfer);
}

TEST(HttpClient, RefusesAddressesThatAreNotHttp) {
  Client client;
  // The last address has a proper scheme but no host, so a check of the scheme alone would not
  // catch it. The empty string is a bad_url too.
  for (const char* url : {"", "not a url", "/relative", "ftp://127.0.0.1/", "file:///etc/passwd", "http://"}) {
    auto r = client.perform(Request{.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, ErrorKind::bad_url) << url;
  }
}

TEST(HttpClient, AsyncSendAndCancellationByStopToken) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    HttpReply reply = HttpReply::text(200, "async");
    reply.stall_before_headers = r.path == "/stall";
    return reply;
  });
  auto client = make_client();
  ASSERT_TRUE(client);
  auto r = gax_async::block_on((*client)->send(Request{.url = server.url("/")}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "async");
  std::stop_source stop;
  std::thread canceller([&] {
    // Stop once the stalled request has reached the server.
    gax_testing::eventually([&] { return server.requests().size() >= 2; });
    // The request to / was the first one recorded, so a count of two means that the stalled
    // request has arrived. Stopping sooner could end the transfer before it was sent, which is
    // another case.
    stop.request_stop();
  });
  auto cancelled = gax_async::block_on((*client)->send(Request{.url = server.url("/stall"), .stop = stop.get_token()}));
  // The join comes before the assertions, because a failed ASSERT returns from the test and
  // destroying a thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::aborted);
  server.stop();
}

// A peer that lets connections in and never says a word: the kernel completes the handshake, and
// the test reads only the first bytes it is sent, so an upload stalls once the socket buffers fill.
class SilentPeer {
 public:
  SilentPeer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The port stays 0, so the kernel picks a free one, and getsockname reads it back into the
    // same structure once the socket is bound.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!listener_.is_open() || ::bind(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.fd(), 8) != 0 ||
        ::getsockname(listener_.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("silent peer: cannot listen on 127.0.0.1");
    port_ = ntohs(addr.sin_port);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Takes the next connection and its first bytes; false when none came within the bound.
  bool first_bytes() {
    if (!readable(listener_.fd())) return false;
    // The connection is kept in a member so that it stays open after the method returns. If it
    // closed here, the client would see its peer hang up instead of falling silent.
    conn_ = gax_base::File(::accept(listener_.fd(), nullptr, nullptr));
    if (!conn_.is_open() || !readable(conn_.fd())) return false;
    char buf[4096];
    // A single read of at most 4096 bytes. Reading on would drain the upload and it would never
    // stall.
    return ::recv(conn_.fd(), buf, sizeof buf, 0) > 0;
  }
  // True when a connection waits to be taken (the client has connected).
  bool connected() const {
    // A timeout of 0 makes poll answer at once, so this tells the state at this moment and doesn't
    // wait for a connection still on its way.
    pollfd p{listener_.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The wait is bounded to 10 seconds. poll gives 0 when that runs out and -1 on an error, and
    // both count as not readable.
    return ::poll(&p, 1, 10000) == 1;
  }
  gax_base::File listener_;
  gax_base::File conn_;
  std::uint16_t port_ = 0;
};

// A stop must end a transfer whatever it waits for: a peer that never answers, a body that stops
// half-way (streamed to a sink or collected), an upload the peer never reads, on the calling thread
// and on the blocking pool. Each stop is requested from another thread once the transfer is known to
// be waiting; the request's own time limit is far away, so only the stop can end it in time. libcurl
// alone would see the stop at its next progress call, about a second later on an idle transfer; the
// bound below is a sanity bound, not the promptness goal (bench/mail_interrupt_latency.py measures
// that).
TEST(HttpClient, AStopEndsEveryKindOfTransferWhileItWaits) {
  constexpr auto kSanity = std::chrono::seconds(5);
  LoopbackHttpServer stalling([](const HttpRequest&) {
    HttpReply reply = HttpReply::text(200, std::string(100000, 'b'));
    reply.stall_after_headers = true;
    return reply;
  });
  struct Case {
    const char* name;
    bool silent;  // to the silent peer, else to the stalling server
    bool sink;    // the body goes to a sink
    std::size_t upload;
    bool after_headers;
  };
  // The upload is 16 << 20, or 16777216 bytes, meant to be far more than the socket buffers take,
  // so the client is left waiting to write. Against the silent peer no head ever arrives, hence
  // after_headers is false in the first two cases.
  const std::vector<Case> cases = {
      {"a peer that never answers", true, false, 0, false},
      {"an upload the peer never reads", true, false, 16 << 20, false},
      {"a streamed body that stops half-way", false, true, 0, true},
      {"a collected body that stops half-way", false, false, 0, true},
  };
  auto client = make_client(Limits{.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(client);
  for (const bool async : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (async ? " (send)" : " (perform)"));
      // A new peer for each run, so the connection it takes is the one this run made and not one
      // left over from an earlier case.
      SilentPeer peer;
      // Both flags are set on the thread that runs the transfer and read on the stopping thread,
      // so they must be atomic.
      std::atomic<bool> body_seen{false};
      std::atomic<bool> head_seen{false};
      Request req{.method = c.upload != 0 ? "POST" : "GET",
                  .url = c.silent ? peer.url("/wait") : stalling.url("/wait"),
                  .body = std::string(c.upload, 'u')};
      if (c.sink) {
        req.on_body = [&](std::string_view) {
          body_seen = true;
          return true;
        };
      }
      req.on_head = [&] { head_seen = true; };
      std::stop_source stop;
      req.stop = stop.get_token();
      // The stopping thread writes these two plain variables, and they are read only after the
      // join, which orders the accesses.
      bool waiting = false;
      std::chrono::steady_clock::time_point stopped_at;
      std::thread stopper([&] {
        // The silent peer sends no head and no body, so neither callback would fire; the peer
        // itself tells when the request has begun to arrive. Against the stalling server the
        // callbacks tell.
        if (c.silent)
          waiting = peer.first_bytes();
        else
          waiting = gax_testing::eventually([&] { return c.sink ? body_seen.load() : head_seen.load(); },
                                            std::chrono::seconds(10));
        // The time is taken before the stop is requested, so the measured span includes the
        // request's own work of waking the transfer.
        stopped_at = std::chrono::steady_clock::now();
        // The stop is requested even when the wait above failed. Otherwise the transfer would sit
        // until its 60 second limit before the test could report the failure.
        stop.request_stop();
      });
      auto r = async ? gax_async::block_on((*client)->send(std::move(req))) : (*client)->perform(req);
      // Taken before the join, so the end of the other thread doesn't count towards the span.
      const auto returned = std::chrono::steady_clock::now();
      stopper.join();
      EXPECT_TRUE(waiting);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::aborted);
      EXPECT_EQ(r.error().message, "request cancelled");
      EXPECT_EQ(r.error().after_headers, c.after_headers);
      EXPECT_LT(returned - stopped_at, kSanity);
    }
  }
  // A stop requested before the transfer starts: nothing is sent, not even a connection made.
  SilentPeer untouched;
  std::stop_source early;
  early.request_stop();
  auto r = (*client)->perform(Request{.url = untouched.url("/"), .stop = early.get_token()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::aborted);
  // A finished handshake would leave a connection waiting in the listener's queue even though
  // nobody accepts it, so an empty queue shows that the client didn't connect.
  EXPECT_FALSE(untouched.connected());
  // The client goes on serving after its stopped transfers.
  LoopbackHttpServer fine([](const HttpRequest&) { return HttpReply::text(200, "after"); });
  auto after = (*client)->perform(Request{.url = fine.url("/")});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->body, "after");
  stalling.stop();
}

// libcurl writes a request's head (and a body under 64 KiB) into one buffer of kMaxRequestHead
// bytes and fails past it as "Out of memory". The client refuses such a request itself, before
// connecting, naming the largest header, its size and the limit, never its value. The heads below
// are counted byte by byte as HTTP/1.1 puts them on the wire; one at the limit is sent whole.
TEST(HttpClient, ARequestHeadLongerThanLibcurlSendsIsRefusedNamingItsLargestHeader) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    return HttpReply::text(
        200, std::to_string(r.header("x-token").value_or("").size()) + " " + std::to_string(r.body.size()));
  });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string limit = "more than the 1048575 bytes libcurl can send as a request's head; nothing was sent";
  ASSERT_EQ(kMaxRequestHead, 1048575u);
  struct Case {
    const char* method;
    std::size_t body;
    std::size_t head_without_token;  // the head's bytes but for the X-Token line
  };
  // Host and Accept from libcurl, the caller's Content-Type, and the blank line.
  const std::size_t common = std::string("Host: " + host + "\r\n").size() + std::string("Accept: */*\r\n").size() +
                             std::string("Content-Type: text/plain\r\n").size() + 2;
  // With a five-digit port the common part is 64 bytes. A body of 1000 then gives 21 + 64 + 22 +
  // 1000 = 1107, as the body counts, while a body of 70000 gives 21 + 64 + 23 = 108.
  auto with_body = [&](std::size_t n, bool inline_body) {
    return std::string("POST /head HTTP/1.1\r\n").size() + common +
           std::string("Content-Length: " + std::to_string(n) + "\r\n").size() + (inline_body ? n : 0);
  };
  const std::vector<Case> cases = {
      {"GET", 0, std::string("GET /head HTTP/1.1\r\n").size() + common},
      // A small body goes out in the head's buffer and counts; a larger one is sent after it.
      {"POST", 1000, with_body(1000, true)},
      {"POST", 70000, with_body(70000, false)},
  };
  // The token's line without its value: 7 bytes of name, 2 for the colon and space, 2 for CR LF,
  // 11 in all.
  const std::string line = "X-Token: \r\n";
  Client client;
  for (const auto& c : cases) {
    for (const int over : {-1, 0, 1}) {
      // Adding -1 to an unsigned size wraps round and still gives the right result, 1048574.
      const std::size_t head = kMaxRequestHead + over;
      // The value fills what is left. For the GET with a five-digit port and one byte too many:
      // 1048576 - 84 - 11 = 1048481. The error must then name a header of 1048492 bytes and a rest
      // of 84.
      const std::size_t value_size = head - c.head_without_token - line.size();
      SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.body) + " head " + std::to_string(head));
      std::string value;
      while (value.size() < value_size) value += "s3cr3t";
      // The loop adds six bytes at a time and may run past the size, so the value is cut to the
      // exact length; one byte more or less would move the head across the limit.
      value.resize(value_size);
      // Earlier rounds have already connected, so the refused request is checked against this
      // count and not against zero.
      const int before = server.connections();
      auto r = client.perform(Request{.method = c.method,
                                      .url = server.url("/head"),
                                      .headers = {{"X-Token", value, true}, {"Content-Type", "text/plain"}},
                                      .body = std::string(c.body, 'b')});
      if (over <= 0) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->body, std::to_string(value_size) + " " + std::to_string(c.body));
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::bad_header);
      const std::size_t token = line.size() + value_size;
      EXPECT_EQ(r.error().message, "header X-Token takes " + std::to_string(token) +
                                       " bytes, which with the rest of the request (" + std::to_string(head - token) +
                                       " bytes) is " + limit);
      EXPECT_EQ(r.error().message.find("s3cr3t"), std::string::npos);
      EXPECT_EQ(server.connections(), before);
    }
  }

  // A header that alone passes the limit (a 1 MiB token) is refused as it is checked, whatever the
  // rest of the request.
  const Header mib{"Authorization", "Bearer " + std::string(1 << 20, 't'), true};
  // The line takes 13 + 2 + 7 + 1048576 + 2 = 1048600 bytes: name, separator, "Bearer ", token and
  // line end. The text gives no figure for the rest of the request, as the header is too long by
  // itself.
  const std::string want = "header Authorization takes 1048600 bytes, " + limit;
  EXPECT_EQ(header_fault(mib), want);
  // Name, separator and line end take 17 bytes, so this line is exactly 1048575 long and passes,
  // and one byte more fails. header_fault judges a single line; a request with this header would
  // still be refused, since its request line no longer fits.
  EXPECT_EQ(header_fault(Header{"Authorization", std::string(kMaxRequestHead - 17, 't')}), std::nullopt);
  EXPECT_NE(header_fault(Header{"Authorization", std::string(kMaxRequestHead - 16, 't')}), std::nullopt);
  const int before = server.connections();
  auto alone = client.perform(Request{.url = server.url("/"), .headers = {{"Accept", "*/*"}, mib}});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().kind, ErrorKind::bad_header);
  EXPECT_EQ(alone.error().message, want);
  auto sent = gax_async::block_on(client.send(Request{.url = server.url("/"), .headers = {mib}}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, want);

  // Several headers that fit one by one but not together: the largest is named.
  auto together = client.perform(
      Request{.url = server.url("/"),
              .headers = {{"X-Small", std::string(500000, 'a')}, {"X-Large", std::string(600000, 'b')}}});
  ASSERT_FALSE(together);
  EXPECT_EQ(together.error().kind, ErrorKind::bad_header);
  // The lines take 500011 and 600011 bytes. Either fits alone, but together they make 1100022,
  // past the limit of 1048575.
  EXPECT_TRUE(together.error().message.starts_with("header X-Large takes 600011 bytes, which with the rest"))
      << together.error().message;
  // Compared with the count taken before the three refused requests above, so none of them
  // connected.
  EXPECT_EQ(server.connections(), before);
}

// A redirect to a longer address can push the next hop's head past the limit: that hop is refused
// and the first reply is not taken for the answer.
TEST(HttpClient, ARedirectWhoseHeadIsTooLongIsNotFollowed) {
  const std::string long_path = "/" + std::string(4000, 'p');
  LoopbackHttpServer server([&](const HttpRequest& r) {
    if (r.path == "/short") return HttpReply::redirect(302, long_path);
    return HttpReply::text(200, "reached");
  });
  // Everything in the first head except the token's value. The redirect changes just the path, so
  // the second head can be worked out from this one.
  const std::size_t rest = std::string("GET /short HTTP/1.1\r\n").size() +
                           std::string("Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n").size() +
                           std::string("Accept: */*\r\n").size() + 2 + std::string("X-Token: \r\n").size();
  Client client;
  // The first head ends 100 bytes under the limit. The new path has 4001 bytes in place of 6,
  // which adds 3995 and puts the second head 3895 bytes over.
  auto r = client.perform(
      Request{.url = server.url("/short"), .headers = {{"X-Token", std::string(kMaxRequestHead - rest - 100, 't')}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::bad_header);
  EXPECT_TRUE(r.error().message.ends_with("; the redirect was not followed")) << r.error().message;
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClientFork, AChildsRequestFailsAtOnceWhereAThreadOfTheParentHeldItsClientsPool) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpReply::text(200, "ok"); });
  Client client;
  const Request req{.url = server.url("/")};
  // This request leaves a used handle in the pool, so the fork happens over a client that has
  // already been at work.
  ASSERT_TRUE(client.perform(req));
  const int status = gax_testing::child_status_while_held(
      [&](const std::function<void()>& park) {
        // A fork copies the lock in its held state but not the thread that holds it, so in the
        // child nobody would ever release it. The guard must stay alive while park runs, or the
        // lock would be free at the fork.
        std::lock_guard held(ClientTestAccess::pool_lock(client));
        park();
      },
      [&] {
        auto r = client.perform(req);
        if (r) return 1;
        // The child can report only a number. The kind and the text are both checked, so another
        // setup failure gives 2 and doesn't pass as the expected one.
        return r.error().kind == ErrorKind::setup && r.error().message.find("was forked") != std::string::npos ? 0 : 2;
      });
  EXPECT_EQ(status, 0) << "1: it answered, 2: another failure, -1: it hung";
  EXPECT_TRUE(client.perform(req)) << "the parent's client goes on";
  // The two are the request before the fork and the one the parent has just made.
  EXPECT_EQ(server.requests().size(), 2u) << "nothing was sent from the child";
}

TEST(HttpClientFork, AChildsRequestOverAClientWhosePoolWasFreeGoesOnAConnectionOfItsOwn) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpReply::text(200, "ok"); });
  Client client;
  const Request req{.url = server.url("/")};
  ASSERT_TRUE(client.perform(req));
  const int status = gax_testing::child_status([&] {
    auto r = client.perform(req);
    return r && r->status == 200 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
  // The parent asks again after the child has ended, to show that the child neither used nor
  // closed the connection the two processes inherited in common.
  ASSERT_TRUE(client.perform(req));
  EXPECT_EQ(server.connections(), 2) << "the child opened its own; the parent kept its idle one";
}

TEST(HttpUrl, ParseRedactAndOrigin) {
  // The scheme and host come in mixed case and must be lowered. The port is not given and follows
  // from the scheme, and the path ends before the query.
  auto u = parse_url("HTTPS://Example.COM/a/b?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 443);
  EXPECT_EQ(u->path, "/a/b");
  auto v6 = parse_url("http://[::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, 8080);
  // A missing port equals the scheme's default written out, and the host's case and the path play
  // no part in the comparison.
  EXPECT_TRUE(same_origin(*parse_url("http://a.com/x"), *parse_url("http://A.com:80/y")));
  EXPECT_FALSE(same_origin(*parse_url("http://a.com/"), *parse_url("https://a.com/")));
  EXPECT_FALSE(same_origin(*parse_url("http://a.com/"), *parse_url("http://a.com:81/")));
  struct Case {
    const char* in;
    const char* out;
  };
  // The last text is no address at all, yet it is still cut at the question mark, so a key in a
  // mistyped address stays hidden. A port that was given stays visible.
  for (const Case& c : {Case{"https://u:p@h.com:8443/p/q?key=1#x", "https://h.com:8443/p/q"},
                        Case{"http://h/", "http://h/"}, Case{"nonsense?key=1", "nonsense"}}) {
    EXPECT_EQ(redact_url(c.in), c.out) << c.in;
  }
}

TEST(HttpStatus, Text) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(404), "404 Not Found");
  // A code without a standard reason gives the number with no trailing space.
  EXPECT_EQ(status_text(599), "599");
  EXPECT_EQ(reply_size_text(0), "a reply of 0 bytes");
  // One byte takes the singular and zero the plural. Large sizes are written as plain digits,
  // without grouping or units.
  EXPECT_EQ(reply_size_text(1), "a reply of 1 byte");
  EXPECT_EQ(reply_size_text(16777256), "a reply of 16777256 bytes");
}

}  // namespace
}  // namespace gax_http
