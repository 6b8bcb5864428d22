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

async def handler(ws, path=None):
    async for text in ws:
        msg = json.loads(text)
        if MODE == "record":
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
        elif method == "Page.navigate":
            if MODE == "drop":
                await ws.close()
                return
            if MODE == "error":
                await ws.send(json.dumps({"id": mid, "error": {"code": -32000, "message": "Cannot navigate to invalid URL"}}))
                continue
            await ws.send(reply({"frameId": "F"}))
        elif method == "Accessibility.getFullAXTree":
            if MODE == "detach":
                await ws.send(json.dumps({"method": "Target.detachedFromTarget", "params": {"sessionId": "S1", "targetId": "T1"}}))
                continue
            await ws.send(reply({"nodes": [{"nodeId": "1", "backendDOMNodeId": 5, "role": {"value": "button"}, "name": {"value": "Go"}}]}))
        elif method == "DOM.getBoxModel":
            quad = [0, 0, 10, 0, 10, 20, 0, 20] if MODE == "record" else [0, 0, 10, 0, 10]
            await ws.send(reply({"model": {"content": quad}}))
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
  EXPECT_TRUE(b.error().display().starts_with("Browser not available: Failed to launch Chrome: ")) << b.error().display();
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
  EXPECT_EQ(sent_params(tmp_, "Input.dispatchKeyEvent"),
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
  EXPECT_EQ(sent_params(tmp_, "Network.setCookies"),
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
