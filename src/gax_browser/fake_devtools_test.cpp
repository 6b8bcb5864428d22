// Protocol faults the real browser will not produce, from a scripted stand-in for it: a program
// that announces a DevTools endpoint on loopback and answers as its mode says.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "gax_async/runtime.hpp"
#include "gax_browser/chromium.hpp"
#include "gax_testing/temp_dir.hpp"

namespace gax_browser::chromium {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFakeBrowser = R"PY(#!/usr/bin/python3
import asyncio, json, os, sys
MODE = sys.argv[0].rsplit("-", 1)[1]
with open(os.path.join(os.path.dirname(sys.argv[0]), "launches"), "a") as f:
    f.write(" ".join(a for a in sys.argv[1:] if a.startswith("--user-data-dir")) + "\n")
if MODE == "singleton":
    sys.stderr.write("[1:1:ERROR:process_singleton_posix.cc] Failed to create /p/SingletonLock: File exists (17)\n")
    sys.exit(21)
if MODE == "exit":
    sys.exit(3)
import websockets

NAV = {"count": 0, "loaded": False}

def event(method, params, sid):
    return json.dumps({"method": method, "params": params, "sessionId": sid})

def lifecycle(sid, loader, frame="T1"):
    return event("Page.lifecycleEvent", {"frameId": frame, "loaderId": loader, "name": "load", "timestamp": 1}, sid)

def committed(sid, loader):
    return event("Page.frameNavigated", {"frame": {"id": "T1", "loaderId": loader, "url": "http://fake.test/" + loader}}, sid)

async def handler(ws, path=None):
    async for text in ws:
        msg = json.loads(text)
        if MODE in ("record", "hold"):
            with open(os.path.join(os.path.dirname(sys.argv[0]), "sent"), "a") as f:
                f.write(text + "\n")
        mid, method, sid = msg["id"], msg["method"], msg.get("sessionId")
        def reply(result):
            out = {"id": mid, "result": result}
            if sid:
                out["sessionId"] = sid
            return json.dumps(out)
        if MODE == "nopage" and method == "Target.createTarget":
            continue
        if MODE == "unknownid":
            await ws.send(json.dumps({"id": 987654, "result": {}}))
        if method == "Target.createTarget":
            await ws.send(reply({"targetId": "T1"}))
        elif method == "Target.attachToTarget":
            await ws.send(reply({"sessionId": "S1"}))
        elif method == "Page.navigate" and MODE == "staleload":
            # The page before fires its load while the navigation is under way, before and after
            # the reply, and so do a document committed before this one and a child frame.
            NAV["count"] += 1
            NAV["loaded"] = False
            own = "L%d" % (NAV["count"] * 10)
            await ws.send(committed(sid, "L0"))
            await ws.send(lifecycle(sid, "L0"))
            await ws.send(lifecycle(sid, "L1"))
            await ws.send(reply({"frameId": "T1", "loaderId": own}))
            await ws.send(event("Page.loadEventFired", {"timestamp": 1}, sid))
            await ws.send(lifecycle(sid, "L0"))
            await ws.send(lifecycle(sid, own, frame="child"))
        elif method == "Page.navigate":
            if MODE == "drop":
                await ws.close()
                return
            if MODE == "error":
                await ws.send(json.dumps({"id": mid, "error": {"code": -32000, "message": "Cannot navigate to invalid URL"}}))
                continue
            await ws.send(reply({"frameId": "F"}))
        elif method == "Accessibility.getFullAXTree":
            if MODE == "hold":
                continue
            if MODE == "unreadable":
                # A page's string with half a surrogate pair, as the browser quotes it.
                await ws.send(reply({"nodes": [{"nodeId": "1", "role": {"value": "button"}, "name": {"value": "Go\ud800"}}]}))
                continue
            if MODE == "detach":
                await ws.send(json.dumps({"method": "Target.detachedFromTarget", "params": {"sessionId": "S1", "targetId": "T1"}}))
                continue
            await ws.send(reply({"nodes": [{"nodeId": "1", "backendDOMNodeId": 5, "role": {"value": "button"}, "name": {"value": "Go"}}]}))
        elif method == "DOM.getBoxModel":
            quad = [0, 0, 10, 0, 10, 20, 0, 20] if MODE == "record" else [0, 0, 10, 0, 10]
            await ws.send(reply({"model": {"content": quad}}))
        elif MODE == "hold" and method in ("Input.dispatchKeyEvent", "Runtime.evaluate"):
            continue
        elif method == "Runtime.evaluate" and MODE == "staleload":
            expression = msg["params"]["expression"]
            if expression == "0" and not NAV["loaded"]:
                # Asked whether the page answers, the navigation's own document commits and loads:
                # the first navigation's directly, the second's after it moved on to another.
                own = "L%d" % (NAV["count"] * 10)
                await ws.send(reply({"result": {"type": "number", "value": 0}}))
                await ws.send(committed(sid, own))
                if NAV["count"] == 2:
                    own = "L21"
                    await ws.send(committed(sid, own))
                NAV["loaded"] = True
                await ws.send(lifecycle(sid, own))
                continue
            value = "Loaded%d" % NAV["count"] if NAV["loaded"] else "Earlier"
            await ws.send(reply({"result": {"type": "string", "value": value}}))
        elif method == "Runtime.evaluate" and MODE == "unreadable" and msg["params"]["expression"] == "document.title":
            await ws.send('{"id": %d, "sessionId": "S1", "result": {"result": {"type": "string", "value": "\\u12"}}}' % mid)
        elif method == "Target.getTargetInfo" and MODE == "unreadable":
            # Bytes that are not UTF-8, in a binary frame (a text frame must be UTF-8).
            await ws.send(b'{"id": %d, "result": {"targetInfo": {"url": "http://fake.test/\xff"}}}' % mid)
        elif method == "Runtime.evaluate":
            if msg["params"]["expression"].startswith("[window.innerWidth"):
                await ws.send(reply({"result": {"type": "object", "value": [640, 360]}}))
                continue
            await ws.send(reply({"result": {"type": "string", "value": "Fake"}}))
        elif method == "Target.getTargetInfo":
            await ws.send(reply({"targetInfo": {"url": "http://fake.test/"}}))
        else:
            await ws.send(reply({}))

async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        sys.stderr.write("DevTools listening on ws://127.0.0.1:%d/devtools/browser/fake\n" % port)
        sys.stderr.flush()
        await asyncio.Future()

asyncio.run(main())
)PY";

template <class T>
T await_fake(gax_async::Task<T> t) {
  return gax_async::block_on(std::move(t));
}

class FakeDevtools : public ::testing::Test {
 protected:
  LaunchOptions options(std::string mode) {
    std::filesystem::path exe = tmp_.path() / ("fake-browser-" + mode);
    tmp_.write(exe.filename().string(), kFakeBrowser);
    ::chmod(exe.c_str(), 0700);
    LaunchOptions o;
    o.executable = exe;
    return o;
  }
  LaunchEnv env() { return LaunchEnv{nullptr, tmp_.path(), gax_base::system_clock()}; }
  int launches() {
    std::string log = gax_testing::read_file(tmp_.path() / "launches");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  int profiles_left() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
      if (e.path().filename().string().starts_with("gax-browser-profile-")) ++n;
    return n;
  }

  gax_testing::TempDir tmp_;
};

TEST_F(FakeDevtools, RepliesForUnknownIdsAreDropped) {
  auto b = await_fake(ChromiumBackend::launch(options("unknownid"), LaunchTuning{}, env()));
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(await_fake((*b)->get_page_title()).value_or(""), "Fake");
  auto tree = await_fake((*b)->get_accessibility_tree());
  ASSERT_TRUE(tree) << tree.error().display();
  ASSERT_EQ(tree->size(), 1u);
  // A quad of five numbers gives no box; the capture still succeeds.
  EXPECT_EQ((*tree)[0].bounds.width, 0);
  auto click = await_fake((*b)->click_element("ax_0"));
  ASSERT_FALSE(click);
  EXPECT_EQ(click.error().display(), "Platform internal error: Content quad has fewer than 8 values");
}

TEST_F(FakeDevtools, ADroppedConnectionFailsTheOperationAndTheNext) {
  auto b = await_fake(ChromiumBackend::launch(options("drop"), LaunchTuning{}, env()));
  ASSERT_TRUE(b) << b.error().display();
  auto nav = await_fake((*b)->navigate("http://fake.test/"));
  ASSERT_FALSE(nav);
  EXPECT_EQ(nav.error().kind, BrowserError::Kind::NavigationFailed);
  EXPECT_NE(nav.error().detail.find("connection"), std::string::npos) << nav.error().detail;
  auto title = await_fake((*b)->get_page_title());
  ASSERT_FALSE(title);
  EXPECT_NE(title.error().detail.find("connection"), std::string::npos) << title.error().detail;
  EXPECT_FALSE((*b)->is_alive());
  EXPECT_TRUE(await_fake((*b)->shutdown()));
}

TEST_F(FakeDevtools, ARefusedNavigationCarriesTheBrowsersText) {
  auto b = await_fake(ChromiumBackend::launch(options("error"), LaunchTuning{}, env()));
  ASSERT_TRUE(b) << b.error().display();
  auto nav = await_fake((*b)->navigate("http://fake.test/"));
  ASSERT_FALSE(nav);
  EXPECT_EQ(nav.error().display(), "Navigation failed: Cannot navigate to invalid URL");
}

TEST_F(FakeDevtools, ATargetThatDisappearsEndsItsCallsAtOnce) {
  LaunchTuning t;
  t.command_timeout = 60s;  // the failure must not come from the limit
  auto b = await_fake(ChromiumBackend::launch(options("detach"), t, env()));
  ASSERT_TRUE(b) << b.error().display();
  auto started = std::chrono::steady_clock::now();
  auto tree = await_fake((*b)->get_accessibility_tree());
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().display(), "Accessibility tree extraction failed: target closed");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(FakeDevtools, NoFirstPageMeansTheBrowserDiedAtStartup) {
  LaunchTuning t;
  t.first_page_timeout = 1s;
  auto b = await_fake(ChromiumBackend::launch(options("nopage"), t, env()));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(),
            "Browser not available: Chromium opened its DevTools endpoint but did not open its first page within 1s; "
            "it most likely exited at startup (for example inside a sandbox that forbids Chromium's own sandbox)");
  EXPECT_EQ(profiles_left(), 0);
}

TEST_F(FakeDevtools, ALockedProfileIsRetriedOnceOnAThrowawayOne) {
  LaunchOptions o = options("singleton");
  o.profile_dir = tmp_.str("persistent");
  auto b = await_fake(ChromiumBackend::launch(o, LaunchTuning{}, env()));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().display().starts_with("Browser not available: Failed to launch Chrome: "))
      << b.error().display();
  EXPECT_NE(b.error().detail.find("SingletonLock"), std::string::npos);
  EXPECT_EQ(launches(), 2);
  EXPECT_EQ(profiles_left(), 0);
  // The claim went with the failed launch.
  auto again = await_fake(ChromiumBackend::launch(o, LaunchTuning{}, env()));
  EXPECT_EQ(launches(), 4);
}

TEST_F(FakeDevtools, AnEarlyExitOnAThrowawayProfileIsNotRetried) {
  auto b = await_fake(ChromiumBackend::launch(options("exit"), LaunchTuning{}, env()));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "Browser not available: Failed to launch Chrome: Chromium exited at startup");
  EXPECT_EQ(launches(), 1);
  EXPECT_EQ(profiles_left(), 0);
}

std::vector<std::string> sent_params(const gax_testing::TempDir& tmp, std::string_view method);

// Load events of earlier documents come while a navigation is under way: the navigation ends on
// the load of its own document (or of the one that document moved on to), and not before.
TEST_F(FakeDevtools, ANavigationEndsOnItsOwnDocumentsLoad) {
  auto b = await_fake(ChromiumBackend::launch(options("staleload"), LaunchTuning{}, env()));
  ASSERT_TRUE(b) << b.error().display();
  for (int n : {1, 2}) {
    auto nav = await_fake((*b)->navigate("http://fake.test/next"));
    ASSERT_TRUE(nav) << nav.error().display();
    // The stand-in loads the document only once the navigation, still waiting, asks whether the
    // page answers: a navigation that ended on an earlier load reads the earlier page.
    EXPECT_EQ(await_fake((*b)->get_page_title()).value_or(""), "Loaded" + std::to_string(n));
  }
  EXPECT_TRUE(await_fake((*b)->shutdown()));
}

// A reply the strict reader refuses is read leniently; one that cannot be read at all fails its
// own command at once, with the method named, not at the command's limit.
TEST_F(FakeDevtools, EveryReplyIsReadAndAnUnreadableOneFailsItsCommandAtOnce) {
  LaunchTuning t;
  t.command_timeout = 120s;  // a failure at the limit would show in the time taken
  auto b = await_fake(ChromiumBackend::launch(options("unreadable"), t, env()));
  ASSERT_TRUE(b) << b.error().display();
  auto started = std::chrono::steady_clock::now();
  auto tree = await_fake((*b)->get_accessibility_tree());
  ASSERT_TRUE(tree) << tree.error().display();
  ASSERT_EQ(tree->size(), 1u);
  EXPECT_EQ((*tree)[0].name, "Go\xEF\xBF\xBD");
  // The capture reads the page's address too: sent as bytes that are not UTF-8.
  EXPECT_EQ((*b)->get_current_url().value(), "http://fake.test/\xEF\xBF\xBD");
  auto title = await_fake((*b)->get_page_title());
  ASSERT_FALSE(title);
  EXPECT_TRUE(title.error().detail.starts_with("the browser's reply to Runtime.evaluate could not be read: "))
      << title.error().detail;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  // The connection goes on.
  EXPECT_TRUE(await_fake((*b)->get_accessibility_tree()));
}

// A command the page does not answer: past the script limit the page's script is stopped, and
// the command ends at its own limit, which the error names; a wait ends at its timeout_ms.
TEST_F(FakeDevtools, AHeldCommandEndsAtItsLimitAndSaysWhich) {
  LaunchTuning t;
  t.command_timeout = 1500ms;
  t.script_timeout = 300ms;
  auto b = await_fake(ChromiumBackend::launch(options("hold"), t, env()));
  ASSERT_TRUE(b) << b.error().display();
  auto tree = await_fake((*b)->get_accessibility_tree());
  ASSERT_FALSE(tree);
  EXPECT_EQ(tree.error().display(),
            "Accessibility tree extraction failed: Accessibility.getFullAXTree timed out after 1500 ms (the command "
            "limit), also after the page's script was stopped at the script limit of 300 ms");
  auto wait = await_fake((*b)->wait_until(WaitCondition{WaitCondition::Kind::a11y_contains_text, "x", {}}, 200));
  ASSERT_FALSE(wait);
  EXPECT_EQ(wait.error().display(),
            "Wait condition timed out: the page did not answer within the wait's timeout_ms of 200 ms");
  // Input waits for the page only up to the script limit, then stops the script and asks again.
  auto key = await_fake((*b)->inject_keypress("a", {}));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().display(),
            "Input injection failed: Input.dispatchKeyEvent timed out after 300 ms (the script limit), and the page "
            "did not answer after its script was stopped");
  EXPECT_GE(sent_params(tmp_, "Runtime.terminateExecution").size(), 2u);
}

// The commands the stand-in received with `method`, in order, as JSON text of their "params".
std::vector<std::string> sent_params(const gax_testing::TempDir& tmp, std::string_view method) {
  std::vector<std::string> out;
  std::string log = gax_testing::read_file(tmp.path() / "sent");
  std::size_t pos = 0;
  while (pos < log.size()) {
    std::size_t end = log.find('\n', pos);
    boost::json::value v = boost::json::parse(log.substr(pos, end - pos));
    if (v.at("method").as_string() == method) out.push_back(boost::json::serialize(v.at("params")));
    pos = end + 1;
  }
  return out;
}

TEST_F(FakeDevtools, InputEventsOnTheWire) {
  auto b = await_fake(ChromiumBackend::launch(options("record"), LaunchTuning{}, env()));
  ASSERT_TRUE(b) << b.error().display();
  ASSERT_TRUE(await_fake((*b)->inject_keypress("a", {Modifier::Control})));
  ASSERT_TRUE(await_fake((*b)->inject_keypress("Enter", {})));
  ASSERT_TRUE(await_fake((*b)->inject_text("a\nb")));
  ASSERT_TRUE(await_fake((*b)->inject_text("")));
  EXPECT_EQ(
      sent_params(tmp_, "Input.dispatchKeyEvent"),
      (std::vector<std::string>{
          R"({"type":"keyDown","modifiers":2,"key":"a","code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65})",
          R"({"type":"keyUp","modifiers":2,"key":"a","code":"KeyA","windowsVirtualKeyCode":65,"nativeVirtualKeyCode":65})",
          R"({"type":"keyDown","modifiers":0,"key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13,"text":"\r","unmodifiedText":"\r"})",
          R"({"type":"keyUp","modifiers":0,"key":"Enter","code":"Enter","windowsVirtualKeyCode":13,"nativeVirtualKeyCode":13})",
          R"({"type":"char","text":"a"})",
          R"({"type":"char","text":"\n"})",
          R"({"type":"char","text":"b"})",
      }));
  // The wheel goes to the centre of the page's own viewport (640 x 360 here), not the window's.
  ASSERT_TRUE(await_fake((*b)->inject_scroll(-300)));
  ASSERT_TRUE(await_fake((*b)->get_accessibility_tree()));
  ASSERT_TRUE(await_fake((*b)->click_element("ax_0")));
  EXPECT_EQ(sent_params(tmp_, "Input.dispatchMouseEvent"),
            (std::vector<std::string>{
                R"({"type":"mouseWheel","x":3.2E2,"y":1.8E2,"deltaX":0,"deltaY":-3E2})",
                R"({"type":"mousePressed","x":5E0,"y":1E1,"button":"left","clickCount":1})",
                R"({"type":"mouseReleased","x":5E0,"y":1E1,"button":"left","clickCount":1})",
            }));
}

TEST_F(FakeDevtools, CookiesAndHeadersOnTheWire) {
  auto b = await_fake(ChromiumBackend::launch(options("record"), LaunchTuning{}, env()));
  ASSERT_TRUE(b) << b.error().display();
  ASSERT_TRUE(await_fake((*b)->set_cookies({CookieParam{"a", "1", "fake.test", "/", true, false, "Bogus"},
                                            CookieParam{"b", "2", "fake.test", "/x", false, true, "Strict"}})));
  EXPECT_EQ(
      sent_params(tmp_, "Network.setCookies"),
      (std::vector<std::string>{
          R"({"cookies":[{"name":"a","value":"1","domain":"fake.test","path":"/","secure":true,"url":"http://fake.test/"}]})",
          R"({"cookies":[{"name":"b","value":"2","domain":"fake.test","path":"/x","httpOnly":true,"sameSite":"Strict","url":"http://fake.test/"}]})",
      }));
  EXPECT_EQ(sent_params(tmp_, "Network.deleteCookies").front(),
            R"({"name":"a","url":"http://fake.test/","domain":"fake.test","path":"/"})");
  ASSERT_TRUE(await_fake((*b)->set_extra_headers({{"X-B", "1"}, {"X-A", "2"}, {"X-B", "3"}})));
  EXPECT_EQ(sent_params(tmp_, "Network.setExtraHTTPHeaders"),
            (std::vector<std::string>{R"({"headers":{"X-A":"2","X-B":"3"}})"}));
  ASSERT_TRUE(await_fake((*b)->set_cookies({})));
}

}  // namespace
}  // namespace gax_browser::chromium
