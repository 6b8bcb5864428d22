#include "gax_http/client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gax_async/runtime.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/loopback_http.hpp"

// Requests are written with designated initializers naming only the fields a test sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace gax_http {
namespace {

using gax_testing::HttpReply;
using gax_testing::HttpRequest;
using gax_testing::LoopbackHttpServer;

std::uint16_t port_of(const sockaddr* a) {
  if (a->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(a)->sin6_port);
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReturnsTheReply) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    HttpReply reply = HttpReply::text(201, r.method + " " + r.target + " " + r.body, "application/json");
    reply.headers.emplace_back("X-Echo", r.header("x-token").value_or("none"));
    return reply;
  });
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.url("/v1/items?x=1");
  req.headers = {{"Content-Type", "application/json"}, {"X-Token", "abc", true}, {"X-Empty", ""}};
  req.body = R"({"a":1})";
  auto r = client.perform(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"(POST /v1/items?x=1 {"a":1})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->header("X-ECHO"), "abc");
  EXPECT_EQ(r->url, server.url("/v1/items?x=1"));
  EXPECT_EQ(r->redirects, 0);
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.header("x-empty"), "");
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
    Request req{.method = "POST", .url = server.url("/api"), .headers = {{"Accept", "*/*"}, c.header}, .body = "b"};
    auto r = client.perform(req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().kind, ErrorKind::bad_header) << c.want;
    EXPECT_EQ(r.error().message, c.want);
    EXPECT_EQ(r.error().message.find(secret), std::string::npos);
    EXPECT_EQ(header_fault(c.header), c.want);
    // The async path takes the same check.
    auto sent = gax_async::block_on(client.send(req));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ErrorKind::bad_header);
  }
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(server.requests().empty());

  // Only CR, LF and NUL are refused in a value; every token character names a header.
  for (int c = 1; c < 256; ++c) {
    if (c == '\r' || c == '\n') continue;
    EXPECT_EQ(header_fault(Header{"X-Byte", "a" + std::string(1, static_cast<char>(c)) + "b"}), std::nullopt) << c;
  }
  // Printable text, tabs inside and UTF-8 go through as they are.
  std::string value = "v\t";
  for (int c = 0x20; c < 0x7f; ++c) value += static_cast<char>(c);
  value += "\xc3\xa9 v";
  const Header fine{"X-!#$%&'*+-.^_`|~09azAZ", value};
  EXPECT_EQ(header_fault(fine), std::nullopt);
  auto r = client.perform(Request{.url = server.url("/ok"), .headers = {fine}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(server.requests().at(0).header(fine.name), fine.value);
}

TEST(HttpClient, ReusesItsConnectionForRepeatedCalls) {
  LoopbackHttpServer server([](const HttpRequest&) { return HttpReply::text(200, "ok"); });
  Client client;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.perform(Request{.url = server.url("/")}));
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, FollowsRedirectsHopByHopAndReportsTheFinalAddress) {
  LoopbackHttpServer server([](const HttpRequest& r) {
    if (r.path == "/a") return HttpReply::redirect(301, "/b?step=2");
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
  EXPECT_EQ(server.requests().size(), 11u);
}

TEST(HttpClient, RedirectToAnotherSchemeIsRefused) {
  for (const char* target : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    LoopbackHttpServer server([&](const HttpRequest&) { return HttpReply::redirect(302, target); });
    Client client;
    auto r = client.perform(Request{.url = server.url("/")});
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().kind, ErrorKind::redirect_refused) << target;
  }
}

TEST(HttpClient, SensitiveHeadersAreDroppedWhenARedirectLeavesTheOrigin) {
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
  EXPECT_EQ(same->body, "Bearer s3cret");
  auto away = client.perform(Request{.url = origin.url("/away"), .headers = headers});
  ASSERT_TRUE(away);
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
  EXPECT_EQ(stopped->status, 302);
  EXPECT_EQ(stopped->header("location"), "/next");
  auto stripped = client.perform(Request{
      .url = server.url("/start"), .headers = auth, .on_redirect = policy(RedirectVerdict::follow_without_auth)});
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->body, "no auth");
  EXPECT_EQ(seen, (std::vector<std::string>{"/start->/next", "/start->/next", "/start->/next"}));
}

TEST(HttpClient, BodyCap) {
  const std::string big(100000, 'x');
  LoopbackHttpServer server([&](const HttpRequest& r) {
    if (r.path == "/chunked") {
      HttpReply reply;
      reply.chunks = {big.substr(0, 60000), big.substr(60000)};
      return reply;
    }
    return HttpReply::text(200, big);
  });
  Client client(Limits{.max_body = 100000});
  auto exact = client.perform(Request{.url = server.url("/")});
  ASSERT_TRUE(exact);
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
                                    got += c;
                                    return true;
                                  }});
  ASSERT_TRUE(r);
  EXPECT_EQ(got, "data: one\n\ndata: two\n\ndata: three\n\n");
  EXPECT_TRUE(r->body.empty());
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
    LoopbackHttpServer closed([](const HttpRequest&) { return HttpReply::text(200, ""); });
    gone = closed.url("/");
  }
  int heads = 0;
  Request refused{.url = gone};
  refused.on_head = [&] { ++heads; };
  EXPECT_FALSE(client.perform(refused));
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
    ports.push_back(port_of(a));
    if (port_of(a) == target.port()) return "address not allowed";
    return std::nullopt;
  };
  auto r = client.perform(Request{.url = entry.url("/"), .address_guard = guard});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::blocked_address);
  EXPECT_EQ(r.error().message, "connection refused by policy: address not allowed");
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{entry.port(), target.port()}));
  EXPECT_TRUE(target.requests().empty());
  // Guarded requests never ride a pooled connection that nobody checked.
  ASSERT_TRUE(client.perform(Request{.url = entry.url("/"),
                                     .max_redirects = 0,
                                     .on_redirect = [](const Url&, const Url&) { return RedirectVerdict::stop; }}));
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
    LoopbackHttpServer gone([](const HttpRequest&) { return HttpReply::text(200, ""); });
    closed_port = gone.port();
  }
  Client client(Limits{.timeout = std::chrono::seconds(5)});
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
  EXPECT_EQ(r.error().kind, ErrorKind::transfer);
}

TEST(HttpClient, RefusesAddressesThatAreNotHttp) {
  Client client;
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
    stop.request_stop();
  });
  auto cancelled = gax_async::block_on((*client)->send(Request{.url = server.url("/stall"), .stop = stop.get_token()}));
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ErrorKind::aborted);
  server.stop();
}

TEST(HttpUrl, ParseRedactAndOrigin) {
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
  EXPECT_TRUE(same_origin(*parse_url("http://a.com/x"), *parse_url("http://A.com:80/y")));
  EXPECT_FALSE(same_origin(*parse_url("http://a.com/"), *parse_url("https://a.com/")));
  EXPECT_FALSE(same_origin(*parse_url("http://a.com/"), *parse_url("http://a.com:81/")));
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"https://u:p@h.com:8443/p/q?key=1#x", "https://h.com:8443/p/q"},
                        Case{"http://h/", "http://h/"}, Case{"nonsense?key=1", "nonsense"}}) {
    EXPECT_EQ(redact_url(c.in), c.out) << c.in;
  }
}

TEST(HttpStatus, Text) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace gax_http
