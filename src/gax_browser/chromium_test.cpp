/*
 * Runs ChromiumBackend against a real Chromium and a loopback server and checks the URLs, titles,
 * trees, page events, error texts and leftover processes that result. The served pages mostly
 * write what happened to them into document.title, so a test acts on a page and then reads the
 * effect with get_page_title. Tests on the RealBrowser fixture share one browser and one server,
 * so page events and extra headers left by one test are still there for the next unless they are
 * drained or cleared. Tests that need special limits, a clock of their own or a browser they may
 * kill launch a separate instance on a temporary directory. Coroutines are driven to their end by
 * run, which blocks the test's thread.
 */
#include "gax_browser/chromium.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "gax_async/runtime.hpp"
#include "gax_browser/perception/pipeline.hpp"
#include "gax_browser/test_support.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/loopback_http.hpp"
#include "gax_testing/manual_clock.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_browser::chromium {
namespace {

using namespace std::chrono_literals;
using gax_testing::HttpReply;
using gax_testing::HttpRequest;

// The pages the tests browse, served from loopback.
HttpReply serve_page(const HttpRequest& r) {
  auto html = [](std::string body) { return HttpReply::text(200, std::move(body), "text/html"); };
  // Typing and clicking show up in the title through the page's own handlers, so a test knows the
  // events really fired. The first button has type button and leaves the form alone; the second
  // one is a submit button, and the form leads to /done.
  if (r.path == "/form")
    return html(R"(<html><head><title>Form</title></head><body>
      <h1>Sign in</h1>
      <form action="/done" method="get">
        <label for="user">User</label><input id="user" name="user" aria-label="User name"
          oninput="document.title = 'typed:' + this.value">
        <button id="go" type="button" onclick="document.title = 'clicked'">Press me</button>
        <button type="submit">Send</button>
      </form></body></html>)");
  // Where the form, the self-moving page and the pop-up all lead. The fixed title Done is what the
  // test of the Enter key waits for.
  if (r.path == "/done")
    return html("<html><head><title>Done</title></head><body><p>Thanks " + r.query + "</p></body></html>");
  // The title stays Tall until the first scroll event, then carries the rounded offset: a scroll
  // by 300 ends at scrolled:300. The 5000 pixels leave room to scroll in both window sizes the
  // tests use.
  if (r.path == "/tall")
    return html(R"(<html><head><title>Tall</title></head><body style="margin:0">
      <div style="height:5000px">top</div>
      <script>window.addEventListener('scroll', () => { document.title = 'scrolled:' + Math.round(window.scrollY); });</script>
      </body></html>)");
  if (r.path == "/echo") {
    std::string body = "<html><head><title>Echo</title></head><body>";
    for (const auto& [k, v] : r.headers) body += "<p>" + k + "=" + v + "</p>";
    return html(body + "</body></html>");
  }
  // Reads a key that contains a double quote, so the title is right only if the key was stored
  // unharmed. A missing item would read as null, and document.cookie leaves out http-only cookies.
  if (r.path == "/storage")
    return html(R"(<html><head><title>-</title></head><body>
      <script>document.title = 'ls:' + localStorage.getItem('k"1') + '|' + document.cookie;</script></body></html>)");
  // The 700 ms leave time for the load to finish and for the test to read the first URL before the
  // page goes elsewhere.
  if (r.path == "/move")
    return html(R"HTML(<html><head><title>Move</title></head><body><p>moving</p>
      <script>setTimeout(() => { location.href = '/done?moved'; }, 700);</script></body></html>)HTML");
  // The three dialogs open one after the other while the page is still being parsed, each blocking
  // the script until it is answered. A dismissed confirm gives false and a dismissed prompt gives
  // null, which the title records.
  if (r.path == "/dialogs")
    return html(R"HTML(<html><head><title>Dialogs</title></head><body><p>asked</p><script>
      alert('hello from the page');
      document.title = 'answers:' + confirm('sure?') + ',' + prompt('name?', 'x');
      </script></body></html>)HTML");
  // 0xD800 is the first half of a surrogate pair. JavaScript strings may hold it alone, but it has
  // no valid UTF-8 form, so it must be replaced somewhere on its way into a std::string.
  if (r.path == "/surrogate")
    return html(R"HTML(<html><head><title>Half</title></head><body><button id="b">x</button><script>
      document.getElementById('b').textContent = 'Go' + String.fromCharCode(0xD800);
      </script></body></html>)HTML");
  // The loop starts from a timer set in the load handler, so the load event is over before the
  // page goes silent. A navigation here can therefore succeed, and it is the step after it that
  // meets the busy page.
  if (r.path == "/spin")
    return html(R"HTML(<html><head><title>Spin</title></head><body><button>Idle</button><script>
      onload = () => setTimeout(() => { for (;;) {} }, 0);
      </script></body></html>)HTML");
  // Unlike /spin, this loop runs during parsing, so the load event cannot come until the script is
  // stopped. The title is parsed before it and survives.
  if (r.path == "/endless")
    return html("<html><head><title>Endless</title></head><body><p>busy</p><script>for (;;) {}</script></body></html>");
  // Dismissing a dialog only lets the loop open the next one, so answering dialogs alone does not
  // free this page.
  if (r.path == "/alertloop")
    return html(
        "<html><head><title>Loop</title></head><body><p>loop</p><script>for (;;) "
        "alert('again');</script></body></html>");
  // Harmless until a button is clicked, so a test chooses when trouble starts. The raw string
  // needs its HTML delimiter: the pop-up button's handler contains a closing parenthesis followed
  // by a quote, which would end a plain raw string.
  if (r.path == "/later")
    return html(R"HTML(<html><head><title>Later</title></head><body><p>later</p>
      <button onclick="for (;;) {}">Hang</button>
      <button onclick="window.open('/done?popup')">Open</button></body></html>)HTML");
  // The headers go out and the body stalls: the browser has a response to show, but its load does
  // not end.
  if (r.path == "/never") {
    HttpReply reply = HttpReply::text(200, "<html><body>waiting", "text/html");
    reply.stall_after_headers = true;
    return reply;
  }
  // Nothing is sent at all, not even a status line, so the browser has no response to move to and
  // the navigation itself hangs.
  if (r.path == "/silent") {
    HttpReply reply = HttpReply::text(200, "<html><body>never sent", "text/html");
    reply.stall_before_headers = true;
    return reply;
  }
  return HttpReply::text(404, "not here");
}

// Answers only the lookup of PATH. GAX_BROWSER_PROFILE_DIR therefore reads as unset, and a profile
// configured on the developer's machine does not leak into the tests. Throwaway profiles land in
// tmp, which must outlive the browser launched with this environment.
LaunchEnv test_env(const gax_testing::TempDir& tmp) {
  return LaunchEnv{[](std::string_view name) -> std::optional<std::string> {
                     if (name == "PATH") return std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
                     return std::nullopt;
                   },
                   tmp.path(), gax_base::system_clock()};
}

// Only a machine without the browser skips these tests; any other launch failure fails them.
bool cannot_start(const std::optional<BrowserError>& e) {
  // Hangs on the wording of the error: if that message changes, machines without a browser fail
  // these tests where they used to skip them. An executable that was named but cannot be started
  // gives another message and does not match.
  return e && e->detail.find("Could not auto detect a chrome executable") != std::string::npos;
}
// No process of the group remains (the leader may linger as a zombie until it is reaped).
bool group_gone(int pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// Takes the task by value because block_on consumes it. It also serves Task<void>, as with
// settle_page, since a function returning void may return a void expression.
template <class T>
T run(gax_async::Task<T> t) {
  return gax_async::block_on(std::move(t));
}

// One browser for the suite: launching costs a second or two.
class RealBrowser : public ::testing::Test {
 protected:
  // Called once by GoogleTest before the first test of the suite. A failed launch is only recorded
  // here; SetUp turns it into a skip or a failure for each test.
  static void SetUpTestSuite() {
    tmp_ = new gax_testing::TempDir;
    server_ = new gax_testing::LoopbackHttpServer(serve_page);
    LaunchOptions o;
    o.width = 800;
    o.height = 600;
    auto b = run(ChromiumBackend::launch(o, test_support::busy_machine_tuning(), test_env(*tmp_)));
    if (!b) {
      // Kept on the heap like the other shared state. A non-null pointer means that the launch
      // failed.
      skip_reason_ = new std::string(b.error().display());
      skip_ = cannot_start(b.error());
      return;
    }
    backend_ = new std::shared_ptr<ChromiumBackend>(std::move(*b));
  }
  // The browser goes first, then the server and the directory holding its profile, so neither is
  // taken away while the browser still uses it.
  static void TearDownTestSuite() {
    if (backend_) {
      // Read before the shutdown because the check of the process group below runs after the
      // backend has been deleted.
      int pid = (*backend_)->pid();
      (void)run((*backend_)->shutdown());
      // Drops the suite's reference to the backend, so the check that follows covers both shutdown
      // and release.
      delete backend_;
      backend_ = nullptr;
      // Polled, because processes that were told to end do not vanish at the same instant.
      EXPECT_TRUE(gax_testing::eventually([&] { return group_gone(pid); }, test_support::kProcessesGoneBound));
    }
    delete server_;
    delete tmp_;
    delete skip_reason_;
    skip_reason_ = nullptr;
  }
  // Only a missing browser leads to a skip. After any other launch failure the assertion fails
  // every test of the suite with the recorded reason, so a broken launch cannot pass as a skipped
  // one.
  void SetUp() override {
    if (!backend_ && skip_) GTEST_SKIP() << "the browser cannot start here: " << *skip_reason_;
    // skip_reason_ is null after a successful launch. That is fine here, since GoogleTest
    // evaluates the streamed message only when the assertion fails.
    ASSERT_TRUE(backend_) << *skip_reason_;
  }
  // Goes through the heap-held shared_ptr to the backend, so it is valid only after SetUp has
  // passed.
  ChromiumBackend& b() { return **backend_; }
  std::string url(std::string_view path) { return server_->url(path); }

  // GoogleTest makes a new fixture object for each test, so what the suite shares has to be
  // static. Plain pointers let TearDownTestSuite choose when each object dies, rather than leaving
  // it to the end of the program.
  static inline gax_testing::TempDir* tmp_ = nullptr;
  static inline gax_testing::LoopbackHttpServer* server_ = nullptr;
  static inline std::shared_ptr<ChromiumBackend>* backend_ = nullptr;
  static inline std::string* skip_reason_ = nullptr;
  static inline bool skip_ = false;
};

TEST_F(RealBrowser, NavigatesAndReportsUrlTitleAndLoadState) {
  ASSERT_TRUE(run(b().navigate(url("/form"))));
  EXPECT_EQ(b().get_current_url().value(), url("/form"));
  EXPECT_EQ(run(b().get_page_title()).value(), "Form");
  EXPECT_TRUE(run(b().is_page_loaded()).value());
  // A timeout of 0 still makes one check, so a condition that already holds is reported as true.
  EXPECT_TRUE(run(b().wait_until(WaitCondition{WaitCondition::Kind::page_loaded, {}, {}}, 0)).value());
  // A text of the tree, asked in capitals.
  EXPECT_TRUE(run(b().wait_until(WaitCondition{WaitCondition::Kind::a11y_contains_text, "SIGN IN", {}}, 0)).value());
  // Nothing moves the page, so the wait runs out. On a page that answers, that is the value false
  // and not an error.
  EXPECT_FALSE(run(b().wait_until(WaitCondition{WaitCondition::Kind::url_changed, {}, {}}, 300)).value());
}

// Covers a local file, a browser settings page, a script URL and inline content. about:blank is
// not on the list because it is accepted, as other tests rely on.
TEST_F(RealBrowser, RefusesSchemesOtherThanTheWebs) {
  for (std::string u : {"file:///etc/passwd", "chrome://settings", "javascript:alert(1)", "data:text/html,x"}) {
    auto r = run(b().navigate(u));
    ASSERT_FALSE(r) << u;
    EXPECT_EQ(r.error().kind, BrowserError::Kind::NavigationFailed);
    EXPECT_NE(r.error().display().find("refused URL scheme"), std::string::npos) << r.error().display();
  }
}

TEST_F(RealBrowser, AFailedNavigationKeepsTheCachedUrl) {
  // Puts a known URL in the cache first, so the last check can tell a kept URL from one
  // overwritten by the failed attempt.
  ASSERT_TRUE(run(b().navigate(url("/done"))));
  auto r = run(b().navigate("http://127.0.0.1:1/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BrowserError::Kind::NavigationFailed);
  // The browser's own error code is passed on in detail. Which code port 1 yields is left open, so
  // only the prefix is compared.
  EXPECT_TRUE(r.error().detail.starts_with("net::ERR_")) << r.error().detail;
  EXPECT_EQ(b().get_current_url().value(), url("/done"));
}

TEST_F(RealBrowser, CapturesTheTreeAndActsOnItsElements) {
  ASSERT_TRUE(run(b().navigate(url("/form"))));
  auto tree = run(b().get_accessibility_tree());
  ASSERT_TRUE(tree) << tree.error().display();
  // Both pointers reach into tree, which must stay alive and unchanged while their ids are used
  // further down.
  const A11yNode* button = nullptr;
  const A11yNode* input = nullptr;
  for (const A11yNode& n : *tree) {
    EXPECT_TRUE(n.id.starts_with("ax_"));
    if (n.role == "button" && n.name == "Press me") button = &n;
    if (n.role == "textbox") input = &n;
  }
  ASSERT_NE(button, nullptr);
  ASSERT_NE(input, nullptr);
  // A zero size would mean that the node got no box, which leaves a click nothing to aim at.
  EXPECT_GT(button->bounds.width, 0);
  EXPECT_GT(button->bounds.height, 0);

  // The name matches as a part and without regard to case, and the role also ignores case: press
  // finds Press me, and BUTTON finds button.
  EXPECT_TRUE(run(b().element_exists_a11y("press", std::string("BUTTON"))).value());
  // Name and role must fit the same node. The name alone would match here.
  EXPECT_FALSE(run(b().element_exists_a11y("press", std::string("link"))).value());
  // An empty name without a role sets no condition, so any node satisfies it.
  EXPECT_TRUE(run(b().element_exists_a11y("", std::nullopt)).value());

  // The capture above was replaced by element_exists_a11y's own, of the same page.
  ASSERT_TRUE(run(b().click_element(button->id)));
  // Only the absence of an error is checked, not whether the text was found. The title below is
  // what proves the click.
  EXPECT_TRUE(
      run(b().wait_until(WaitCondition{WaitCondition::Kind::a11y_contains_text, "clicked", {}}, 0)).has_value());
  EXPECT_EQ(run(b().get_page_title()).value(), "clicked");

  ASSERT_TRUE(run(b().get_accessibility_tree()));
  // The text is two characters in three bytes, as the accented one takes two in UTF-8. The id
  // comes from the first capture, so this also relies on a node keeping its id across captures of
  // the same page.
  ASSERT_TRUE(run(b().type_into_element(input->id, "h\xC3\xA9")));
  EXPECT_EQ(run(b().get_page_title()).value(), "typed:h\xC3\xA9");

  // Captured ids start with ax_, as checked above, so this one cannot be in the cache by chance.
  auto missing = run(b().click_element("el_99"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "Element not found: No cached BackendNodeId for 'el_99'. Call get_accessibility_tree() first.");

  // Enter in the form's field submits it.
  ASSERT_TRUE(run(b().get_accessibility_tree()));
  ASSERT_TRUE(run(b().type_into_element(input->id, "x")));
  // The key press names no element. It reaches the form because typing just before left the focus
  // in the field.
  ASSERT_TRUE(run(b().inject_keypress("Enter", {})));
  // The submit is a navigation the page starts by itself, so nothing here awaits it and the title
  // is polled. A title request that fails while the pages change counts as an empty title and is
  // tried again.
  EXPECT_TRUE(gax_testing::eventually([&] { return run(b().get_page_title()).value_or("") == "Done"; }, 10s, 50ms));
}

TEST_F(RealBrowser, ScrollsThePageAtItsOwnViewport) {
  ASSERT_TRUE(run(b().navigate(url("/tall"))));
  // Read from the page and not assumed to equal the launch size, which is why only positive values
  // are required.
  perception::Viewport v = run(b().page_viewport());
  EXPECT_GT(v.width, 0u);
  EXPECT_GT(v.height, 0u);
  ASSERT_TRUE(run(b().inject_scroll(300)));
  // The scroll call may return before the page has run its scroll handler, so the title is polled.
  EXPECT_TRUE(gax_testing::eventually([&] { return run(b().get_page_title()).value_or("").starts_with("scrolled:"); },
                                      10s, 50ms));
  // What the screenshot shows is the viewport, not the 5000-pixel document.
  auto png = run(b().capture_screenshot());
  ASSERT_TRUE(png) << png.error().display();
  auto size = perception::png_size(*png);
  ASSERT_TRUE(size);
  // Image pixels are compared with CSS pixels, so this holds only at a device scale of 1.
  EXPECT_EQ(size->first, v.width);
  EXPECT_EQ(size->second, v.height);
  EXPECT_EQ(run(b().page_viewport()).width, v.width);  // the capture changed no device metrics
}

TEST_F(RealBrowser, CookiesHeadersAndLocalStorageReachThePage) {
  ASSERT_TRUE(run(b().navigate("about:blank")));
  // A blank page has no site that a cookie could belong to, so the browser's refusal is passed on
  // as an internal error.
  auto blank = run(b().set_cookies({CookieParam{"a", "1", "127.0.0.1", "/", false, false, std::nullopt}}));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(), "Platform internal error: set_cookie failed: Blank page can not have cookie");
  // Before any page of the web, storage is written without an origin check.
  ASSERT_TRUE(run(b().set_local_storage("http://elsewhere.test", {})));

  ASSERT_TRUE(run(b().navigate(url("/done"))));
  // Of the two cookies only b sets the sixth field, and b is the one the page's script does not
  // see later.
  ASSERT_TRUE(run(b().set_cookies({CookieParam{"a", "1", "127.0.0.1", "/", false, false, std::nullopt},
                                   CookieParam{"b", "2", "127.0.0.1", "/", false, true, "Lax"}})));
  // The same name is given twice on purpose: the later value wins, as the request recorded by the
  // server shows further down.
  ASSERT_TRUE(run(b().set_extra_headers({{"X-Test", "1"}, {"X-Test", "2"}})));
  // Once a web page is open, the origin asked for has to be the page's own, or the call is refused
  // with a hint on how to order the steps.
  auto wrong = run(b().set_local_storage("http://elsewhere.test", {{"k", "v"}}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().detail,
            "set_local_storage: page must be at origin 'http://elsewhere.test' first (currently '" + url("/done") +
                "'). Add a `navigate` op before set_local_storage, or call set_local_storage "
                "before any navigate (pre-page state).");
  // The key holds a double quote and the value a single one, so text pasted unescaped into a
  // script would break or store something else.
  ASSERT_TRUE(run(b().set_local_storage(url(""), {{"k\"1", "v'2"}})));

  // Cookies, headers and storage were set while /done was open. This navigation shows that they
  // reach a later page of the same origin.
  ASSERT_TRUE(run(b().navigate(url("/storage"))));
  // The http-only cookie stays out of the page's reach; the other one and the stored item are there.
  EXPECT_EQ(run(b().get_page_title()).value(), "ls:v'2|a=1");
  // Takes the last request the server recorded, so no other navigation may come between the one
  // above and this line.
  auto sent = server_->requests().back();
  EXPECT_EQ(sent.header("X-Test"), "2");
  auto cookie = sent.header("Cookie").value_or("");
  EXPECT_NE(cookie.find("a=1"), std::string::npos);
  EXPECT_NE(cookie.find("b=2"), std::string::npos);
  // Extra headers stay set across navigations, and the browser is shared, so they are cleared for
  // the tests that follow.
  ASSERT_TRUE(run(b().set_extra_headers({})));
}

// The page moves itself: the wait sees it when it happens, not only when something else asks.
TEST_F(RealBrowser, AWaitSeesThePageMoveItself) {
  ASSERT_TRUE(run(b().navigate(url("/move"))));
  // Holds because /move stays put for 700 ms after its script has run.
  EXPECT_EQ(b().get_current_url().value(), url("/move"));
  // The 60 seconds are only an upper bound for a slow machine; the wait returns once the change is
  // seen.
  EXPECT_TRUE(run(b().wait_until(WaitCondition{WaitCondition::Kind::url_changed, {}, {}}, 60000)).value());
  // The cached URL follows a move the page made itself, without a navigate call from the test.
  EXPECT_EQ(b().get_current_url().value(), url("/done?moved"));
}

TEST_F(RealBrowser, DialogsAreDismissedAndReported) {
  (void)b().take_page_events();
  // The dialogs open during the load, so the navigation can return only if they are dismissed
  // without any help from the test.
  ASSERT_TRUE(run(b().navigate(url("/dialogs"))));
  EXPECT_EQ(run(b().get_page_title()).value(), "answers:false,null");
  PageEvents events = b().take_page_events();
  ASSERT_EQ(events.dialogs.size(), 3u);
  EXPECT_EQ(events.dialogs[0].type, "alert");
  EXPECT_EQ(events.dialogs[0].message, "hello from the page");
  EXPECT_EQ(events.dialogs[1].type, "confirm");
  EXPECT_EQ(events.dialogs[2].type, "prompt");
  EXPECT_EQ(events.dialogs_dismissed, 3u);
  // The call above took the events and began a new gathering, so nothing may be reported a second
  // time.
  EXPECT_TRUE(b().take_page_events().empty());
}

// Half a surrogate pair in a page's text reaches the capture as U+FFFD, at once.
TEST_F(RealBrowser, ALoneSurrogateInTheTreeIsReadAsAReplacementCharacter) {
  ASSERT_TRUE(run(b().navigate(url("/surrogate"))));
  auto tree = run(b().get_accessibility_tree());
  ASSERT_TRUE(tree) << tree.error().display();
  bool found = false;
  // The three bytes after Go are U+FFFD in UTF-8. The rest of the name has to survive, so one bad
  // code unit may not cost the whole text.
  for (const A11yNode& n : *tree) found = found || (n.role == "button" && n.name == "Go\xEF\xBF\xBD");
  EXPECT_TRUE(found);
}

TEST_F(RealBrowser, APopUpThePageOpensIsClosed) {
  ASSERT_TRUE(run(b().navigate(url("/later"))));
  (void)b().take_page_events();
  // The capture is what supplies the button's id, and it also fills the cache that click_element
  // looks the id up in.
  auto tree = run(b().get_accessibility_tree());
  ASSERT_TRUE(tree);
  std::string open;
  for (const A11yNode& n : *tree)
    if (n.role == "button" && n.name == "Open") open = n.id;
  ASSERT_FALSE(open.empty());
  ASSERT_TRUE(run(b().click_element(open)));
  std::uint64_t closed = 0;
  // Every call to take_page_events resets the count, so the polls are added up. Comparing single
  // calls would lose a pop-up reported by an earlier poll.
  EXPECT_TRUE(gax_testing::eventually([&] { return (closed += b().take_page_events().popups_closed) >= 1; }, 30s));
  // Exactly one, so the same pop-up may not be counted again when its closing is reported.
  EXPECT_EQ(closed, 1u);
  // The session's own tab is still the one it drives.
  EXPECT_EQ(b().get_current_url().value(), url("/later"));
  EXPECT_EQ(run(b().get_page_title()).value(), "Later");
}

// Boxes of a big page come from one layout snapshot: in viewport coordinates like the boxes asked
// node by node (for text, whose content and border boxes are one), also on a scrolled page.
TEST_F(RealBrowser, BoxesFromTheLayoutSnapshotMatchTheBoxesOfEachNode) {
  gax_testing::TempDir tmp;
  LaunchTuning t = test_support::busy_machine_tuning();
  // With a limit of 0, any page that has a DOM node is over it, so this browser takes its boxes
  // from the snapshot while the suite's browser asks node by node.
  t.box_requests_max = 0;
  // Tuning is fixed at launch, hence a second browser. It uses the default 1280 by 720 window and
  // the suite's uses 800 by 600, so pages compared here must place their texts alike at both
  // widths.
  auto snap_backend = run(ChromiumBackend::launch(LaunchOptions{}, t, test_env(tmp)));
  ASSERT_TRUE(snap_backend) << snap_backend.error().display();
  ChromiumBackend& s = **snap_backend;
  for (std::string path : {"/form", "/tall"}) {
    ASSERT_TRUE(run(b().navigate(url(path))));
    ASSERT_TRUE(run(s.navigate(url(path))));
    if (path == "/tall") {
      ASSERT_TRUE(run(b().inject_scroll(700)));
      ASSERT_TRUE(run(s.inject_scroll(700)));
      // Both pages at the same place (a wheel may scroll in steps): the boxes are compared there.
      auto scrolled = [&](ChromiumBackend& x) { return run(x.get_page_title()).value_or("") == "scrolled:700"; };
      // The titles give the rounded offset, so both have to read scrolled:700 before the boxes can
      // be compared in viewport coordinates.
      ASSERT_TRUE(gax_testing::eventually([&] { return scrolled(b()) && scrolled(s); }, 30s))
          << run(b().get_page_title()).value_or("") << " " << run(s.get_page_title()).value_or("");
    }
    auto by_node = run(b().get_accessibility_tree());
    auto by_snapshot = run(s.get_accessibility_tree());
    ASSERT_TRUE(by_node && by_snapshot);
    // Nodes are paired by index below, which makes sense only if both captures list the same
    // number in the same order. The role check in the loop backs this up.
    ASSERT_EQ(by_node->size(), by_snapshot->size());
    int texts = 0;
    for (std::size_t i = 0; i < by_node->size(); ++i) {
      const A11yNode& a = (*by_node)[i];
      const A11yNode& z = (*by_snapshot)[i];
      EXPECT_EQ(a.role, z.role);
      // Other roles may differ between the two ways, as padding and borders count in one and not
      // in the other. Texts without a width have no box worth comparing.
      if (a.role != "StaticText" || a.bounds.width == 0) continue;
      ++texts;
      EXPECT_NEAR(a.bounds.x, z.bounds.x, 1.0) << path << " " << a.name.value_or("");
      EXPECT_NEAR(a.bounds.y, z.bounds.y, 1.0) << path << " " << a.name.value_or("");
      EXPECT_NEAR(a.bounds.width, z.bounds.width, 1.0);
      EXPECT_NEAR(a.bounds.height, z.bounds.height, 1.0);
    }
    // Keeps the loop from passing without having compared anything.
    EXPECT_GT(texts, 0) << path;
  }
  // An element of a snapshot capture is acted on as any other.
  ASSERT_TRUE(run(s.navigate(url("/form"))));
  auto tree = run(s.get_accessibility_tree());
  ASSERT_TRUE(tree);
  for (const A11yNode& n : *tree)
    if (n.role == "button" && n.name == "Press me") {
      EXPECT_GT(n.bounds.width, 0);
      ASSERT_TRUE(run(s.click_element(n.id)));
    }
  EXPECT_EQ(run(s.get_page_title()).value(), "clicked");
  (void)run(s.shutdown());
}

TEST_F(RealBrowser, ACaptureBeyondItsNodeLimitIsCutWithANote) {
  gax_testing::TempDir tmp;
  LaunchTuning t = test_support::busy_machine_tuning();
  // Far fewer than /form has, so the cut is certain to happen.
  t.max_captured_nodes = 3;
  auto small = run(ChromiumBackend::launch(LaunchOptions{}, t, test_env(tmp)));
  ASSERT_TRUE(small) << small.error().display();
  ASSERT_TRUE(run((*small)->navigate(url("/form"))));
  (void)(*small)->take_page_events();
  auto tree = run((*small)->get_accessibility_tree());
  ASSERT_TRUE(tree);
  // Exactly the limit: the capture is shortened and still succeeds, and the cut is told only
  // through the page events.
  EXPECT_EQ(tree->size(), 3u);
  PageEvents events = (*small)->take_page_events();
  // The events were drained after the navigation, so this single note comes from the capture.
  ASSERT_EQ(events.notes.size(), 1u);
  EXPECT_TRUE(events.notes[0].starts_with("the page has ")) << events.notes[0];
  EXPECT_NE(events.notes[0].find(" accessibility nodes: the capture keeps the first 3 "), std::string::npos);
  (void)run((*small)->shutdown());
}

// A wait counts its time on the clock it was given: a test's clock moves through the whole wait
// without a real sleep, one check every 100 ms.
TEST(ChromiumWaits, AWaitFollowsTheClockItWasGiven) {
  gax_testing::TempDir tmp;
  auto clock = gax_testing::ManualClock::make();
  LaunchEnv env = test_env(tmp);
  // Replaces the system clock in a copy of the environment. The launch deadline runs on this clock
  // too, and its time does not pass by itself.
  env.clock = clock;
  auto b = run(ChromiumBackend::launch(LaunchOptions{}, test_support::busy_machine_tuning(), env));
  if (!b && cannot_start(b.error())) GTEST_SKIP() << "the browser cannot start here: " << b.error().display();
  ASSERT_TRUE(b) << b.error().display();
  std::vector<gax_base::Clock::Duration> sleeps;
  // The callback may run on another thread than the test, so both the recording and the reading of
  // sleeps take this lock.
  std::mutex mu;
  // Switched on only once the browser is up. During the launch, jumping ahead at each sleep could
  // use up the deadline while the real process is still starting.
  clock->set_auto_advance(true, [&](gax_base::Clock::Duration d) {
    std::lock_guard lock(mu);
    sleeps.push_back(d);
  });
  auto started = clock->monotonic_now();
  EXPECT_FALSE(run((*b)->wait_until(WaitCondition{WaitCondition::Kind::url_changed, {}, {}}, 300)).value());
  // Exact equality is possible because only the sleeps move this clock: three of 100 ms make 300
  // ms, however long the real calls took.
  EXPECT_EQ(clock->monotonic_now() - started, 300ms);
  {
    std::lock_guard lock(mu);
    // Equal steps up to the limit, with no shorter or extra sleep at the end.
    EXPECT_EQ(sleeps, (std::vector<gax_base::Clock::Duration>{100ms, 100ms, 100ms}));
  }
  (void)run((*b)->shutdown());
}

// One page must not wedge the session: a script that never ends, or dialogs in a loop, are
// stopped, and the next operation works.
TEST(ChromiumWaits, APageThatNeverStopsCannotWedgeTheSession) {
  gax_testing::TempDir tmp;
  gax_testing::LoopbackHttpServer server(serve_page);
  LaunchTuning t = test_support::busy_machine_tuning();
  // Far below the navigation limit set next, so it is the stopping of the script that ends the
  // hang and not the navigation giving up.
  t.script_timeout = 3s;
  t.navigation_timeout = 120s;
  auto b = run(ChromiumBackend::launch(LaunchOptions{}, t, test_env(tmp)));
  if (!b && cannot_start(b.error())) GTEST_SKIP() << "the browser cannot start here: " << b.error().display();
  ASSERT_TRUE(b) << b.error().display();
  ChromiumBackend& x = **b;
  // Looks for a part of any note, as several may have been gathered and their remaining wording is
  // not fixed here.
  auto has_note = [](const PageEvents& e, std::string_view text) {
    return std::any_of(e.notes.begin(), e.notes.end(),
                       [&](const std::string& n) { return n.find(text) != std::string::npos; });
  };

  // An endless script while the page loads: stopped, and the page finishes loading.
  ASSERT_TRUE(run(x.navigate(server.url("/endless"))));
  EXPECT_TRUE(has_note(x.take_page_events(), "stopped a script of the page"));
  // The title query is answered by the same page, so stopping its script left it usable and did
  // not replace it.
  EXPECT_EQ(run(x.get_page_title()).value(), "Endless");

  // An endless script started by the page after it loaded: the next step settles the page first.
  ASSERT_TRUE(run(x.navigate(server.url("/later"))));
  auto tree = run(x.get_accessibility_tree());
  ASSERT_TRUE(tree);
  std::string hang;
  for (const A11yNode& n : *tree)
    if (n.role == "button" && n.name == "Hang") hang = n.id;
  ASSERT_FALSE(hang.empty());
  (void)x.take_page_events();
  // The click has to succeed although its handler does not return by itself: the caller is not
  // left waiting for the page's script.
  auto clicked = run(x.click_element(hang));
  ASSERT_TRUE(clicked) << clicked.error().display();
  // The click's handler starts when the page gets to it: settling finds it running sooner or later.
  EXPECT_TRUE(gax_testing::eventually(
      [&] {
        // Settling finds nothing to do while the handler has not started, so it is repeated. The
        // events are taken in the same step, so each poll sees only the notes gathered since the
        // one before.
        run(x.settle_page());
        return has_note(x.take_page_events(), "stopped a script of the page");
      },
      60s));
  // Still the same page: it answered after its script was stopped, so it was not swapped for a
  // blank tab.
  EXPECT_EQ(run(x.get_page_title()).value(), "Later");

  // Dialogs in a loop: whatever becomes of that page, the next navigation works.
  (void)run(x.navigate(server.url("/alertloop")));
  PageEvents loop = x.take_page_events();
  // Read before settling, so these dismissals happened during the navigation.
  EXPECT_GT(loop.dialogs_dismissed, 0u);
  // May stop the script or replace the tab. Both are accepted, because only the navigation after
  // it is checked.
  run(x.settle_page());
  ASSERT_TRUE(run(x.navigate(server.url("/form"))));
  EXPECT_EQ(run(x.get_page_title()).value(), "Form");
  (void)run(x.shutdown());
}

// A page whose script loops for ever once it has loaded: a wait ends by its own timeout_ms when
// that is the nearer limit, and past the script limit the script is stopped and the wait goes on.
TEST(ChromiumWaits, AWaitOnAPageThatNeverAnswersEndsByItsLimits) {
  gax_testing::TempDir tmp;
  gax_testing::LoopbackHttpServer server(serve_page);
  LaunchTuning t = test_support::busy_machine_tuning();
  t.script_timeout = 100s;  // only the wait's own limit can end it
  auto b = run(ChromiumBackend::launch(LaunchOptions{}, t, test_env(tmp)));
  if (!b && cannot_start(b.error())) GTEST_SKIP() << "the browser cannot start here: " << b.error().display();
  ASSERT_TRUE(b) << b.error().display();
  ASSERT_TRUE(run((*b)->navigate(server.url("/spin"))));
  auto started = std::chrono::steady_clock::now();
  auto r = run((*b)->wait_until(WaitCondition{WaitCondition::Kind::a11y_contains_text, "never there", {}}, 1000));
  // An error and not false: the page did not answer, so whether the text is there could not be
  // decided.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Wait condition timed out: the page did not answer within the wait's timeout_ms of 1000 ms");
  // Well below the 100 s script limit, which proves that the wait's own second ended it, yet loose
  // enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 50s);
  (void)run((*b)->shutdown());

  // The limits now swap roles: 1 s for the script against a wait of 100 s. The launch takes its
  // tuning by value, so the first browser was not touched by this change.
  t.script_timeout = 1s;
  auto c = run(ChromiumBackend::launch(LaunchOptions{}, t, test_env(tmp)));
  ASSERT_TRUE(c) << c.error().display();
  ASSERT_TRUE(run((*c)->navigate(server.url("/spin"))));
  // The button is there from the start, but the busy page cannot say so. The wait succeeds only if
  // it asks again after the script was stopped.
  auto seen = run((*c)->wait_until(WaitCondition{WaitCondition::Kind::element_with_name, "Idle", "button"}, 100000));
  ASSERT_TRUE(seen) << seen.error().display();
  EXPECT_TRUE(*seen);
  PageEvents events = (*c)->take_page_events();
  EXPECT_TRUE(std::any_of(events.notes.begin(), events.notes.end(),
                          [](const std::string& n) { return n.starts_with("stopped a script of the page"); }));
  (void)run((*c)->shutdown());
}

// The other steps on such a page: each is answered once the script limit has stopped its script.
TEST(ChromiumWaits, EveryStepOnAPageThatNeverAnswersEndsOnceItsScriptIsStopped) {
  gax_testing::TempDir tmp;
  gax_testing::LoopbackHttpServer server(serve_page);
  LaunchTuning t = test_support::busy_machine_tuning();
  t.script_timeout = 1s;
  auto b = run(ChromiumBackend::launch(LaunchOptions{}, t, test_env(tmp)));
  if (!b && cannot_start(b.error())) GTEST_SKIP() << "the browser cannot start here: " << b.error().display();
  ASSERT_TRUE(b) << b.error().display();
  ChromiumBackend& x = **b;
  struct Step {
    std::string_view name;
    // The member hides the free function run only inside Step. The lambdas below are written in
    // the test's own scope, so their calls still reach the free one. Each yields no value on
    // success and the error otherwise.
    std::function<std::optional<BrowserError>()> run;
  } steps[] = {
      {"observe",
       [&] {
         auto r = run(x.get_accessibility_tree());
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"title",
       [&] {
         auto r = run(x.get_page_title());
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"scroll",
       [&] {
         auto r = run(x.inject_scroll(100));
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"keypress",
       [&] {
         auto r = run(x.inject_keypress("a", {}));
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"storage",
       [&] {
         // The origin has to be that of /spin, the page open at this point, or the call would be
         // refused for its origin before it could show anything about the busy page.
         auto r = run(x.set_local_storage(server.url(""), {{"k", "v"}}));
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"headers",
       [&] {
         auto r = run(x.set_extra_headers({{"X-A", "1"}}));
         return r ? std::nullopt : std::optional(r.error());
       }},
      {"cookies",
       [&] {
         auto r = run(x.set_cookies({CookieParam{"a", "1", "127.0.0.1", "/", false, false, {}}}));
         return r ? std::nullopt : std::optional(r.error());
       }},
  };
  for (const Step& s : steps) {
    // Loaded anew for each step, since the step before had the looping script stopped and would
    // leave a page that answers.
    ASSERT_TRUE(run(x.navigate(server.url("/spin"))));
    (void)x.take_page_events();
    auto e = s.run();
    // The message dereferences e, which holds an error exactly when the expectation fails and the
    // message is built.
    EXPECT_FALSE(e) << s.name << ": " << e->display();
  }
  (void)run(x.shutdown());
}

// A page whose server answers with its head and then nothing, and one whose server accepts and
// never answers at all: each navigation ends at its limit, said as the load it is, and the session
// goes on. The second holds up the browser's answer to the navigation itself, past the script
// limit, with no script running: none is said to have been stopped.
TEST(ChromiumLaunch, ANeverLoadingPageEndsTheNavigationAtItsLimit) {
  gax_testing::TempDir tmp;
  gax_testing::LoopbackHttpServer server(serve_page);
  LaunchTuning tuning = test_support::busy_machine_tuning();
  tuning.navigation_timeout = 2500ms;
  // Shorter than the navigation limit, so it runs out while the navigation still waits: 1000 ms
  // against 2500 ms. That is the moment at which a script could wrongly be reported as stopped.
  tuning.script_timeout = 1000ms;
  auto b = run(ChromiumBackend::launch(LaunchOptions{}, tuning, test_env(tmp)));
  if (!b && cannot_start(b.error())) GTEST_SKIP() << "the browser cannot start here: " << b.error().display();
  ASSERT_TRUE(b) << b.error().display();
  ChromiumBackend& x = **b;
  for (const char* path : {"/never", "/silent"}) {
    SCOPED_TRACE(path);
    (void)x.take_page_events();
    auto r = run(x.navigate(server.url(path)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Navigation failed: the page at '" + server.url(path) + "' did not finish loading within 2500 ms");
    // The page that loads answers its looks; on two busy cores one may come late, and that is
    // told as a stopped script, so only the navigation held up by its server is checked here.
    if (std::string_view(path) == "/silent") {
      PageEvents events = x.take_page_events();
      EXPECT_TRUE(events.notes.empty()) << events.notes.front();
    }
    // Shows that the abandoned load does not hold up or fail the next navigation in the same
    // session.
    ASSERT_TRUE(run(x.navigate(server.url("/form"))));
    EXPECT_EQ(*run(x.get_page_title()), "Form");
  }
  server.stop();
  (void)run(x.shutdown());
}

TEST(ChromiumLaunch, ShutdownAndReleaseLeaveNoProcessAndNoProfile) {
  gax_testing::TempDir tmp;
  auto b = run(ChromiumBackend::launch(LaunchOptions{}, test_support::busy_machine_tuning(), test_env(tmp)));
  if (!b && cannot_start(b.error())) GTEST_SKIP() << "the browser cannot start here: " << b.error().display();
  ASSERT_TRUE(b) << b.error().display();
  // The process id and the profile path are noted while the browser runs, for the checks made
  // after it has ended.
  int pid = (*b)->pid();
  auto profile = (*b)->throwaway_profile();
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->filename().string().starts_with("gax-browser-profile-"));
  EXPECT_TRUE(std::filesystem::exists(*profile));
  EXPECT_TRUE((*b)->is_alive());
  ASSERT_TRUE(run((*b)->shutdown()));
  ASSERT_TRUE(run((*b)->shutdown()));  // a second call does nothing
  // The whole process group is checked, because Chromium runs helper processes besides the one
  // that was started.
  EXPECT_TRUE(gax_testing::eventually([&] { return group_gone(pid); }, test_support::kProcessesGoneBound));
  EXPECT_FALSE(std::filesystem::exists(*profile));
  // After a shutdown, calls return an error and do not hang or crash. The wording differs by call:
  // a navigation names the browser as closed, a screenshot names the page.
  auto after = run((*b)->navigate("about:blank"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "Browser not available: Browser closed");
  auto shot = run((*b)->capture_screenshot());
  ASSERT_FALSE(shot);
  EXPECT_EQ(shot.error().display(), "Browser not available: Page closed");
}

TEST(ChromiumLaunch, DroppingTheBackendKillsTheBrowser) {
  gax_testing::TempDir tmp;
  auto b = run(ChromiumBackend::launch(LaunchOptions{}, test_support::busy_machine_tuning(), test_env(tmp)));
  if (!b && cannot_start(b.error())) GTEST_SKIP() << "the browser cannot start here: " << b.error().display();
  ASSERT_TRUE(b) << b.error().display();
  int pid = (*b)->pid();
  auto profile = (*b)->throwaway_profile();
  // Releases the only reference without a shutdown, so the destructor alone has to end the process
  // group and remove the throwaway profile.
  b->reset();
  EXPECT_TRUE(gax_testing::eventually([&] { return group_gone(pid); }, test_support::kProcessesGoneBound));
  EXPECT_FALSE(std::filesystem::exists(*profile));
}

TEST(ChromiumLaunch, ABrowserKilledFromOutsideIsNoLongerAlive) {
  gax_testing::TempDir tmp;
  auto b = run(ChromiumBackend::launch(LaunchOptions{}, test_support::busy_machine_tuning(), test_env(tmp)));
  if (!b && cannot_start(b.error())) GTEST_SKIP() << "the browser cannot start here: " << b.error().display();
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_TRUE((*b)->is_alive());
  EXPECT_TRUE(run((*b)->probe()));
  int pid = (*b)->pid();
  // The negative id addresses the whole group, which works because the browser's process id is
  // also its group's id.
  ASSERT_EQ(::kill(-pid, SIGKILL), 0);
  // As soon as the browser is gone (a zombie until reaped), not later when the socket notices.
  auto dead = [pid] {
    // An empty text is taken to mean that the process was already reaped and its entry is gone,
    // which counts as dead.
    std::string stat = gax_testing::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself contain spaces or parentheses, so the last closing one is
    // searched for. In 77 (chrome) Z 1 it is at index 10, and the state letter is two further, at
    // index 12.
    auto close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
  };
  ASSERT_TRUE(gax_testing::eventually(dead, test_support::kProcessesGoneBound));
  // Asked once and without polling: from the moment the process is a zombie, a probe has to say
  // no.
  EXPECT_FALSE(run((*b)->probe()));
  EXPECT_TRUE(gax_testing::eventually([&] { return !(*b)->is_alive(); }, test_support::kProcessesGoneBound));
}

TEST(ChromiumLaunch, AClaimedProfileIsNotShared) {
  gax_testing::TempDir tmp;
  LaunchOptions o;
  o.profile_dir = tmp.str("profile");
  auto first = run(ChromiumBackend::launch(o, test_support::busy_machine_tuning(), test_env(tmp)));
  if (!first && cannot_start(first.error()))
    GTEST_SKIP() << "the browser cannot start here: " << first.error().display();
  ASSERT_TRUE(first) << first.error().display();
  // The directory that was asked for is in use, so there is no throwaway one to name.
  EXPECT_FALSE((*first)->throwaway_profile());
  auto second = run(ChromiumBackend::launch(o, test_support::busy_machine_tuning(), test_env(tmp)));
  ASSERT_TRUE(second) << second.error().display();
  // The second launch does not fail on the taken profile and does not share it: it falls back to a
  // throwaway directory.
  ASSERT_TRUE((*second)->throwaway_profile());
  // Both are dropped without a shutdown. The third launch then gets the directory again, so
  // releasing a backend must also give up its claim.
  first->reset();
  second->reset();
  auto third = run(ChromiumBackend::launch(o, test_support::busy_machine_tuning(), test_env(tmp)));
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_FALSE((*third)->throwaway_profile());
  (void)run((*third)->shutdown());
}

// Builds the command lines only and starts nothing, so it also runs on a machine without a
// browser. The root flag is passed in, which lets both cases be tested under any user.
TEST(ChromiumLaunch, ArgumentsForRootAndHeadedRuns) {
  LaunchOptions o;
  o.width = 640;
  o.height = 480;
  o.extra_args = {"--lang=fr"};
  auto root = chromium_arguments(o, "/p", true);
  EXPECT_EQ(root.front(), "--headless=new");
  EXPECT_NE(std::find(root.begin(), root.end(), "--no-sandbox"), root.end());
  EXPECT_NE(std::find(root.begin(), root.end(), "--window-size=640,480"), root.end());
  EXPECT_NE(std::find(root.begin(), root.end(), "--user-data-dir=/p"), root.end());
  // The caller's argument is the last but one, so it follows the window size and the profile, and
  // one more argument comes after it.
  EXPECT_EQ(root[root.size() - 2], "--lang=fr");
  o.headless = false;
  auto user = chromium_arguments(o, "/p", false);
  EXPECT_EQ(std::find(user.begin(), user.end(), "--no-sandbox"), user.end());
  EXPECT_EQ(std::find(user.begin(), user.end(), "--headless=new"), user.end());
}

TEST(ChromiumLaunch, AMissingBrowserIsReported) {
  gax_testing::TempDir tmp;
  LaunchOptions o;
  // A named executable is used as given, with no search on PATH, so the outcome is the same
  // whether or not a browser is installed.
  o.executable = tmp.path() / "no-such-browser";
  auto b = run(ChromiumBackend::launch(o, test_support::busy_machine_tuning(), test_env(tmp)));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().display().starts_with("Browser not available: Failed to launch Chrome: "))
      << b.error().display();
  // The throwaway profile made for it is gone again.
  int left = 0;
  // Nothing else can tell where the profile was, as there is no backend to ask after a failed
  // launch. The directory is searched for the name prefix instead.
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    if (e.path().filename().string().starts_with("gax-browser-profile-")) ++left;
  EXPECT_EQ(left, 0);
}

}  // namespace
}  // namespace gax_browser::chromium
