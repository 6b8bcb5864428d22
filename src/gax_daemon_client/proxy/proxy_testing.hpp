// Test support for the proxy tables: every proxy is run against the scripted
// daemon (a real WebSocket server in a child process), and its outcome is
// rendered as one text so that tables of cases compare it directly.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gax_async/runtime.hpp"
#include "gax_daemon_client/memory_namespace.hpp"
#include "gax_daemon_client/proxy/frame.hpp"
#include "gax_daemon_client/testing_daemon.hpp"
#include "gax_json/value.hpp"

namespace gax_daemon_client::proxy::testing {

using gax_daemon_client::testing::ScriptedDaemon;
using gax_daemon_client::testing::TempDir;

// "ok:<value>" or "err:<text>".
inline std::string render(const Outcome<std::string>& o) { return o ? "ok:" + *o : "err:" + o.error(); }
inline std::string render(const Outcome<std::optional<std::string>>& o) {
  if (!o) return "err:" + o.error();
  return *o ? "ok:" + **o : std::string("ok:none");
}
inline std::string render(const Outcome<bool>& o) { return o ? (*o ? "ok:true" : "ok:false") : "err:" + o.error(); }
inline std::string render(const Outcome<std::uint64_t>& o) {
  return o ? "ok:" + std::to_string(*o) : "err:" + o.error();
}
inline std::string render(const Outcome<Texts>& o) {
  if (!o) return "err:" + o.error();
  boost::json::array a;
  for (const auto& t : *o) a.emplace_back(t);
  return "ok:" + boost::json::serialize(a);
}
inline std::string render(const Outcome<void>& o) { return o ? "ok" : "err:" + o.error(); }

using Runner = std::function<Task<std::string>(Client)>;

// The rendered outcome of one proxy call: one coroutine per result type, so a
// table of cases does not compile a coroutine of its own for every row.
template <class T>
Task<std::string> rendered(Proxy<T> call) {
  co_return render(co_await std::move(call));
}

// A runner for one proxy call; `c` is the client inside `expr`. The proxy is
// called when the runner is, and runs when the returned task is awaited. The
// runner is a plain function pointer, so that every row's Runner holds the
// same type rather than instantiating std::function for a lambda of its own.
#define GAX_RUN(expr)                                                                   \
  +[](::gax_daemon_client::proxy::Client c) -> ::gax_daemon_client::Task<std::string> { \
    return ::gax_daemon_client::proxy::testing::rendered(expr);                         \
  }

// One proxy call with a good reply: what goes on the wire and what comes back.
struct Case {
  std::string proxy;   // for messages
  std::string method;  // the daemon method expected on the wire
  Runner run;
  std::string params;  // the params member of the request, byte for byte
  std::string reply;   // the daemon's result (JSON text)
  std::string result;  // the rendered outcome
};

// A call that fails before or after the daemon: the rendered outcome.
struct FaultCase {
  std::string proxy;
  std::string method;
  Runner run;
  std::string reply;   // the daemon's result (JSON text); empty when nothing may be sent
  std::string result;  // "err:..."
};

// The JSON reader's own error text for `bad`.
inline std::string reader_error(std::string_view bad) { return gax_json::parse(bad).error().message(); }

// Every test starts with no credential in reach: an empty token directory and no variables.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { gax_daemon_client::testing::no_credentials(tokens_.path()); }
  void TearDown() override { ::unsetenv("GAX_DAEMON_TIMEOUT"); }

  // A client with an explicit host-management token, so that rows sent with
  // operator authority reach the same daemon over their own connection.
  static Client client_for(const ScriptedDaemon& d) {
    return DaemonClient::build(d.url(), std::nullopt, std::string("host-secret"), false, {},
                               gax_daemon_client::testing::test_env());
  }
  static std::string run(const Client& c, const Runner& r) { return gax_async::block_on(r(c)); }

  // The request frame without its id: {"jsonrpc":"2.0","method":..,"params":..}.
  static std::string without_id(const std::string& frame) {
    auto comma = frame.find(',');
    if (!frame.starts_with("{\"id\":") || comma == std::string::npos) return "<no id: " + frame + ">";
    return "{" + frame.substr(comma + 1);
  }
  static std::string request(const std::string& method, const std::string& params) {
    return std::string(R"({"jsonrpc":"2.0","method":)") + boost::json::serialize(boost::json::value(method)) +
           R"(,"params":)" + params + "}";
  }

  // Runs every case against one daemon that answers each method's calls with
  // the cases' replies in order, and checks each frame and outcome.
  static void check_good(const std::vector<Case>& cases) {
    std::map<std::string, boost::json::array> seq;
    for (const auto& k : cases)
      seq[k.method].push_back(boost::json::object{{"result", gax_json::parse_in_order(k.reply)}});
    boost::json::object methods;
    for (auto& [m, s] : seq) methods[m] = boost::json::object{{"sequence", s}};
    ScriptedDaemon d(boost::json::object{{"methods", methods}});
    auto c = client_for(d);
    std::map<std::string, std::size_t> seen;
    for (const auto& k : cases) {
      SCOPED_TRACE(k.proxy);
      EXPECT_EQ(run(c, k.run), k.result);
      auto frames = d.received(k.method);
      std::size_t i = seen[k.method]++;
      ASSERT_GT(frames.size(), i);
      EXPECT_EQ(without_id(frames[i]), request(k.method, k.params));
    }
  }

  // Cases that must fail before anything is sent: no frame, no connection.
  static void check_refused(const std::vector<FaultCase>& cases) {
    ScriptedDaemon d(boost::json::object{{"default", boost::json::object{{"result", nullptr}}}});
    auto c = client_for(d);
    for (const auto& k : cases) {
      SCOPED_TRACE(k.proxy);
      EXPECT_EQ(run(c, k.run), k.result);
    }
    EXPECT_EQ(d.count_events("connect"), 0);
  }

  // Cases whose reply the proxy cannot decode.
  static void check_bad_replies(const std::vector<FaultCase>& cases) {
    std::map<std::string, boost::json::array> seq;
    for (const auto& k : cases)
      seq[k.method].push_back(boost::json::object{{"result", gax_json::parse_in_order(k.reply)}});
    boost::json::object methods;
    for (auto& [m, s] : seq) methods[m] = boost::json::object{{"sequence", s}};
    ScriptedDaemon d(boost::json::object{{"methods", methods}});
    auto c = client_for(d);
    for (const auto& k : cases) {
      SCOPED_TRACE(k.proxy + " <- " + k.reply);
      const std::string got = run(c, k.run);
      EXPECT_EQ(got, k.result);
      // Some replies carry a credential ("sk-live-..."): no fault text quotes any part of a reply.
      EXPECT_EQ(got.find("sk-live-"), std::string::npos);
    }
  }

  // Every case against a daemon that answers every method with an error
  // reply, then against one that closes the connection on every request: the
  // client's text comes back unchanged.
  static void check_client_failures(const std::vector<Case>& cases) {
    {
      ScriptedDaemon d(gax_json::parse_in_order(
          R"({"default": {"error": {"code": -32000, "message": "boom", "data": {"why": "scripted"}}}})"));
      auto c = client_for(d);
      for (const auto& k : cases) {
        SCOPED_TRACE(k.proxy);
        EXPECT_EQ(run(c, k.run), "err:-32000 boom");
      }
    }
    {
      ScriptedDaemon d(gax_json::parse_in_order(R"({"default": {"close": true}})"));
      auto c = client_for(d);
      for (const auto& k : cases) {
        SCOPED_TRACE(k.proxy);
        EXPECT_EQ(run(c, k.run), "err:rpc channel closed for " + k.method);
      }
    }
  }

  TempDir tokens_;
};

}  // namespace gax_daemon_client::proxy::testing

namespace gax_daemon_client::proxy::testing {
// A runner for a table proxy taking one text (its arguments are copied into
// the coroutine's frame, never captured by it).
using TextProxy = Proxy<std::string> (*)(Client, std::string);
inline Runner runner(TextProxy proxy, std::string text) {
  return [proxy, text](Client c) {
    return [](TextProxy proxy, Client c, std::string text) -> Task<std::string> {
      co_return render(co_await proxy(std::move(c), std::move(text)));
    }(proxy, std::move(c), text);
  };
}
using FixedProxy = Proxy<std::string> (*)(Client);
inline Runner runner(FixedProxy proxy) {
  return [proxy](Client c) {
    return [](FixedProxy proxy, Client c) -> Task<std::string> { co_return render(co_await proxy(std::move(c))); }(
                                              proxy, std::move(c));
  };
}

// A reply as the client renders it back (numbers in their held form).
inline std::string as_written(std::string_view reply) { return gax_json::write(*gax_json::parse(reply)); }
// How a fault tells a reply: its size as written, never any of its text.
inline std::string sized(std::string_view reply) {
  const auto n = as_written(reply).size();
  return "a reply of " + std::to_string(n) + (n == 1 ? " byte" : " bytes");
}
}  // namespace gax_daemon_client::proxy::testing
