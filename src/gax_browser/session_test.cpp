#include "gax_browser/session.hpp"

#include <signal.h>

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stop_token>

#include <boost/json.hpp>

#include "gax_async/runtime.hpp"
#include "gax_async/sync.hpp"
#include "gax_browser/test_support.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_browser::session {
namespace {

using namespace std::chrono_literals;
using gax_testing::HttpReply;
using gax_testing::HttpRequest;

HttpReply session_page(const HttpRequest& r) {
  auto html = [](std::string body) { return HttpReply::text(200, std::move(body), "text/html"); };
  if (r.path == "/login")
    return html(R"(<html><head><title>Login</title></head><body>
      <h1>Please sign in</h1>
      <input aria-label="Email" oninput="document.title = 'email:' + this.value">
      <button onclick="document.title = 'pressed'">Continue</button></body></html>)");
  if (r.path == "/long") {
    // A long page: its tree takes the perception a while to convert.
    std::string body = "<html><head><title>Long</title></head><body>";
    for (int i = 0; i < 1500; ++i)
      body +=
          "<p>Paragraph " + std::to_string(i) + " of a long page</p><button>Button " + std::to_string(i) + "</button>";
    return html(body + "</body></html>");
  }
  if (r.path == "/cookie")
    return html(
        "<html><head><title>c</title></head><body><script>document.title = document.cookie;</script></body></html>");
  return HttpReply::text(404, "no");
}

struct SessionFixture {
  gax_testing::TempDir tmp;
  gax_testing::LoopbackHttpServer server{session_page};
  std::shared_ptr<BrowserSession> session;
  std::optional<std::string> failure;
  std::string secret = "{}";
  std::shared_ptr<gax_testing::ManualClock> clock = gax_testing::ManualClock::make();

  explicit SessionFixture(std::shared_ptr<perception::OcrEngine> ocr = nullptr) {
    SessionConfig cfg;
    cfg.ocr = std::move(ocr);
    cfg.env = chromium::LaunchEnv{[](std::string_view name) -> std::optional<std::string> {
                                    if (name == "PATH")
                                      return std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
                                    return std::nullopt;
                                  },
                                  tmp.path(), clock};
    cfg.read_secret = [this](const std::optional<std::string>& service,
                             const std::string& key) -> std::expected<std::string, std::string> {
      if (service.value_or("gax") != "gax" || key != "bundle") return std::unexpected(std::string("secret not found"));
      return secret;
    };
    cfg.tuning = test_support::busy_machine_tuning();
    chromium::LaunchOptions o;
    o.width = 800;
    o.height = 600;
    auto s = gax_async::block_on(BrowserSession::launch(o, cfg));
    if (s)
      session = std::move(*s);
    else
      failure = s.error();
  }
  ~SessionFixture() {
    if (session) (void)gax_async::block_on(session->close());
  }
  bool cannot_start() const {
    return failure && failure->find("Could not auto detect a chrome executable") != std::string::npos;
  }
  boost::json::value run(std::string script) {
    auto r = gax_async::block_on(session->run(std::move(script)));
    EXPECT_TRUE(r) << r.error();
    return r ? boost::json::parse(*r) : boost::json::value();
  }
};

#define START_SESSION_WITH(f, ...)                                                       \
  SessionFixture f{__VA_ARGS__};                                                         \
  if (f.cannot_start()) GTEST_SKIP() << "the browser cannot start here: " << *f.failure; \
  ASSERT_TRUE(f.session) << f.failure.value_or("")
#define START_SESSION(f) START_SESSION_WITH(f, nullptr)

TEST(BrowseScripts, RunStepByStepAcrossCalls) {
  START_SESSION(f);
  std::string login = f.server.url("/login");
  auto r = f.run(R"({"operations":[{"op":"navigate","url":")" + login + R"("},{"op":"observe"},
      {"op":"wait","condition":"a11y_contains_text:PLEASE SIGN","timeout_ms":0}]})");
  auto& steps = r.at("steps").as_array();
  ASSERT_EQ(steps.size(), 3u);
  for (auto& s : steps) EXPECT_EQ(s.at("status"), "ok") << boost::json::serialize(s);
  EXPECT_EQ(steps[0].at("data"), (boost::json::object{{"url", login}}));
  const auto& observed = steps[1].at("data").as_object();
  EXPECT_EQ(observed.at("title"), "Login");
  EXPECT_EQ(observed.at("url"), boost::json::value(login));
  std::string summary(observed.at("summary").as_string());
  EXPECT_NE(summary.find("## Interactive Elements\n"), std::string::npos);
  EXPECT_NE(summary.find("[el_0] text_input \"Email\""), std::string::npos) << summary;
  EXPECT_NE(summary.find("[el_1] button \"Continue\""), std::string::npos) << summary;
  EXPECT_EQ(steps[2].at("data"),
            (boost::json::object{{"condition", "a11y_contains_text:PLEASE SIGN"}, {"success", true}}));
  // The keys of every step come in byte order.
  std::string text = boost::json::serialize(steps[0]);
  EXPECT_TRUE(text.starts_with("{\"data\":")) << text;
  EXPECT_NE(text.find("\"duration_ms\":"), std::string::npos);

  // The next call resolves the ids the last observation handed out.
  auto second = f.run(R"({"operations":[{"op":"type","element_id":"el_0","text":"a@b"},
      {"op":"click","element_id":"el_1"},{"op":"keypress","key":"a","modifiers":["ctrl","option"]},
      {"op":"scroll","delta_y":-5}]})");
  auto& s2 = second.at("steps").as_array();
  ASSERT_EQ(s2.size(), 4u);
  EXPECT_EQ(s2[0].at("status"), "ok") << boost::json::serialize(s2[0]);
  EXPECT_EQ(s2[0].at("data").at("element_id"), "el_0");
  EXPECT_TRUE(s2[0].at("data").at("resolved_to").as_string().starts_with("ax_"));
  EXPECT_EQ(s2[1].at("status"), "ok") << boost::json::serialize(s2[1]);
  EXPECT_EQ(s2[2].at("data"), (boost::json::object{{"key", "a"}, {"modifiers", boost::json::array{"ctrl", "option"}}}));
  EXPECT_EQ(s2[3].at("data"), (boost::json::object{{"delta_y", -5}}));
  auto title = gax_async::block_on(const_cast<chromium::ChromiumBackend&>(f.session->backend()).get_page_title());
  EXPECT_EQ(title.value_or(""), "pressed");
}

TEST(BrowseScripts, AFailingStepEndsTheScriptAsData) {
  START_SESSION(f);
  auto r = f.run(R"({"operations":[{"op":"click","element_id":"raw-id"},{"op":"observe"}]})");
  auto& steps = r.at("steps").as_array();
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].at("status"), "error");
  EXPECT_TRUE(steps[0].at("data").is_null());
  // Nothing observed yet: the id goes to the back-end unchanged.
  EXPECT_EQ(steps[0].at("error"),
            "Element not found: No cached BackendNodeId for 'raw-id'. Call get_accessibility_tree() first.");

  auto w = f.run(R"({"operations":[{"op":"wait","condition":"page_loaded "},{"op":"observe"}]})");
  ASSERT_EQ(w.at("steps").as_array().size(), 1u);
  EXPECT_EQ(w.at("steps").as_array()[0].at("error"), "unknown wait condition: page_loaded ");

  auto n = f.run(R"({"operations":[{"op":"navigate","url":"file:///etc/hosts"}]})");
  EXPECT_EQ(n.at("steps").as_array()[0].at("status"), "error");

  auto empty = gax_async::block_on(f.session->run(R"({"operations":[]})"));
  EXPECT_EQ(empty.value_or(""), "{\"steps\":[]}");

  auto bad = gax_async::block_on(f.session->run(R"({"operations":[],"extra":1})"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("parse script: unknown field `extra`")) << bad.error();

  auto wait_false = f.run(R"({"operations":[{"op":"wait","condition":"url_changed","timeout_ms":0}]})");
  EXPECT_EQ(wait_false.at("steps").as_array()[0].at("data").at("success"), false);
}

TEST(BrowseScripts, SessionBundlesComeFirst) {
  START_SESSION(f);
  f.secret = R"({"cookies":[{"name":"sid","value":"42","domain":"127.0.0.1"}],"headers":{"X-Bundle":"yes"}})";
  auto r = f.run(R"({"session_ref":{"key":"bundle"},"operations":[{"op":"navigate","url":")" + f.server.url("/cookie") +
                 R"("}]})");
  auto& steps = r.at("steps").as_array();
  ASSERT_EQ(steps.size(), 1u);
  // The cookies need a page of the web: at about:blank the bundle's first step is refused.
  EXPECT_EQ(steps[0].at("op"), "set_cookies");
  EXPECT_EQ(steps[0].at("error"), "Platform internal error: set_cookie failed: Blank page can not have cookie");

  auto go = f.run(R"({"operations":[{"op":"navigate","url":")" + f.server.url("/cookie") + R"("}]})");
  ASSERT_EQ(go.at("steps").as_array()[0].at("status"), "ok");
  auto again = f.run(R"({"session_ref":{"key":"bundle"},"operations":[{"op":"navigate","url":")" +
                     f.server.url("/cookie") + R"("},{"op":"observe"}]})");
  auto& s = again.at("steps").as_array();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].at("data"), (boost::json::object{{"cookies_set", 1}}));
  EXPECT_EQ(s[1].at("data"), (boost::json::object{{"headers_set", 1}}));
  EXPECT_EQ(s[3].at("data").at("title"), "sid=42");
  // The page's own request, not whatever the browser asked for after it (a favicon, under load).
  const auto requests = f.server.requests();
  const auto page =
      std::find_if(requests.rbegin(), requests.rend(), [](const HttpRequest& q) { return q.path == "/cookie"; });
  ASSERT_NE(page, requests.rend());
  EXPECT_EQ(page->header("X-Bundle"), "yes");

  auto missing = gax_async::block_on(f.session->run(R"({"session_ref":{"key":"other"},"operations":[]})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "session_ref: secret not found");
}

TEST(BrowseScripts, ClosingEndsTheBrowserOnce) {
  START_SESSION(f);
  int pid = f.session->backend().pid();
  EXPECT_TRUE(f.session->alive());
  ASSERT_TRUE(gax_async::block_on(f.session->close()));
  ASSERT_TRUE(gax_async::block_on(f.session->close()));
  EXPECT_FALSE(f.session->alive());
  EXPECT_TRUE(gax_testing::eventually([&] { return ::kill(-pid, 0) != 0 && errno == ESRCH; },
                                      test_support::kProcessesGoneBound));
  auto after = f.run(R"({"operations":[{"op":"navigate","url":"about:blank"}]})");
  EXPECT_EQ(after.at("steps").as_array()[0].at("error"), "Browser not available: Browser closed");
}

// Text recognition that holds until it is asked to stop, or until the run that started it has
// returned (which would leave it working on for nobody).
struct HeldOcr final : perception::OcrEngine {
  gax_async::Event entered;
  std::atomic<bool> run_returned{false};
  std::atomic<bool> saw_stop{false};
  std::atomic<bool> outlived_its_run{false};
  std::atomic<bool> given_the_screenshot{false};

  bool is_available() override { return true; }
  std::expected<std::vector<perception::OcrObservation>, std::string> recognize(const std::filesystem::path& image,
                                                                                const perception::OcrConfig&,
                                                                                std::stop_token stop) override {
    std::ifstream in(image, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    given_the_screenshot = bytes.starts_with("\x89PNG");
    entered.set();
    (void)gax_testing::eventually([&] { return stop.stop_requested() || run_returned.load(); }, 60s);
    saw_stop = stop.stop_requested();
    outlived_its_run = run_returned.load();
    return std::vector<perception::OcrObservation>{};
  }
};

TEST(BrowseScripts, AnObservationCutShortStopsItsRecognitionAndEndsOnlyAfterIt) {
  auto ocr = std::make_shared<HeldOcr>();
  START_SESSION_WITH(f, ocr);
  const std::string script =
      R"({"operations":[{"op":"navigate","url":")" + f.server.url("/long") + R"("},{"op":"observe","ocr":true}]})";
  // Cut once recognition is under way (as Ctrl-C or a time limit would): the observation's job is
  // asked to stop, and the run ends only once it has returned.
  auto cut = gax_async::block_on(gax_async::until(ocr->entered.wait(), f.session->run(script)));
  ocr->run_returned = true;
  EXPECT_FALSE(cut.has_value());
  EXPECT_TRUE(ocr->given_the_screenshot.load());
  EXPECT_TRUE(ocr->saw_stop.load());
  EXPECT_FALSE(ocr->outlived_its_run.load());
  // The session goes on; the page's tree is whole.
  auto again = f.run(R"({"operations":[{"op":"observe"}]})");
  auto& steps = again.at("steps").as_array();
  ASSERT_EQ(steps.size(), 1u);
  ASSERT_EQ(steps[0].at("status"), "ok") << boost::json::serialize(steps[0]);
  EXPECT_GE(steps[0].at("data").at("element_count").to_number<std::uint64_t>(), 1500u);
}

}  // namespace
}  // namespace gax_browser::session
