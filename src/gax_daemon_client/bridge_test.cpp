// The queues, threads and blocking waits that carry daemon-to-client traffic
// to embedder callbacks, against the scripted daemon where a daemon is needed.
#include "gax_daemon_client/bridge.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "gax_async/oneshot.hpp"
#include "gax_async/sync.hpp"
#include "gax_async/thread.hpp"
#include "gax_daemon_client/internal/endpoint.hpp"
#include "gax_daemon_client/internal/timeouts.hpp"
#include "gax_daemon_client/testing_daemon.hpp"
#include "gax_json/value.hpp"
#include "gax_testing/eventually.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_daemon_client {
namespace {

using boost::json::object;
using boost::json::parse;
using boost::json::value;
using gax_testing::eventually;
using testing::ScriptedDaemon;

// The ids of this process's threads.
std::set<int> process_threads() {
  // Linux lists each thread of the process as a directory under /proc/self/task named by its
  // numeric id. The result is a snapshot: threads can start or end while the listing is read, so a
  // caller has to compare repeatedly. If the directory cannot be opened, the set comes back empty.
  std::set<int> ids;
  if (DIR* d = ::opendir("/proc/self/task")) {
    // The entries "." and ".." are the ones that do not name a thread. Skipping names that begin
    // with a dot keeps atoi from turning them into a thread id of 0.
    while (auto* e = ::readdir(d))
      if (e->d_name[0] != '.') ids.insert(std::atoi(e->d_name));
    ::closedir(d);
  }
  return ids;
}

// The one bound of every wait here: each waits for what the code signals or for a state it reaches,
// however long a loaded machine takes to get there, and only a hang (or a leak) runs this long.
// The daemon's calls to the client, the client's calls and its connection wait as long.
constexpr std::chrono::seconds kHang{120};

// Waits for a state that other threads reach.
template <class F>
bool reached(F pred) {
  return eventually(std::move(pred), kHang);
}

// Opens a gate on every way out of a case, so that no handler it holds outlives the case (a held
// handler shares what it touches, so that it may finish after the case has gone).
struct OpenOnExit {
  std::shared_ptr<gax_async::Event> gate;
  // The cases open the gate themselves on their normal path, so this is then a second set of an
  // open gate. It matters when an ASSERT returns early: without it a held handler would block its
  // drain thread, and the check in TearDown would wait out its whole bound.
  ~OpenOnExit() { gate->set(); }
};

// Collects texts from callbacks on other threads.
struct Log {
  // Guards items, which drain threads write while the test thread reads.
  std::mutex mu;
  std::vector<std::string> items;
  void add(std::string s) {
    std::lock_guard lk(mu);
    items.push_back(std::move(s));
  }
  // Returns a copy taken under the lock, so a caller can compare or index it without holding
  // anything while other threads go on adding.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return items;
  }
  // A separate lock from the one in add, so "add, then size() == 1" identifies the first call only
  // where a single thread adds. The handlers that use this idiom run on one drain thread each.
  std::size_t size() {
    std::lock_guard lk(mu);
    return items.size();
  }
};

// Raises each time limit a slow machine could run into before a case starts, and checks after the
// case that its drain threads have ended. GoogleTest calls TearDown once the test body has
// returned, so the clients, channels, bridges and senders local to the body are already destroyed,
// and their queues closed, when the thread count is awaited.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::no_credentials(tokens_.path());
    ::setenv("GAX_DAEMON_TIMEOUT", std::to_string(kHang.count()).c_str(), 1);
    set_connect_deadline_for_testing(kHang);
    set_handshake_deadline_for_testing(kHang);
  }
  void TearDown() override {
    // These overrides and the environment variable hold for the whole process, not for one client,
    // so they are taken back here rather than left for whichever test runs next.
    set_handshake_deadline_for_testing(std::nullopt);
    set_connect_deadline_for_testing(std::nullopt);
    ::unsetenv("GAX_DAEMON_TIMEOUT");
    // No drain thread outlives the case that started it (so each case starts with none).
    EXPECT_TRUE(reached([] { return live_drain_threads() == 0; })) << live_drain_threads() << " drain threads left";
  }
  static std::shared_ptr<DaemonClient> client_for(const ScriptedDaemon& d) {
    return DaemonClient::build(d.url(), std::nullopt, std::nullopt, false, {}, gax_daemon_client::testing::test_env());
  }
  // Calls `method` and returns its result value (failures as a string value "ERR:<display>").
  static value call(const std::shared_ptr<DaemonClient>& c, const std::string& method, value params = nullptr) {
    // Two kinds of failure stay apart here. A call that itself fails becomes the string "ERR:...",
    // while an object with "result" or "error" members is the client's own reply to a daemon
    // request, which the script handed back as the result of a successful call.
    auto r = gax_async::block_on(c->call_structured(method, std::move(params)));
    if (!r) return value("ERR:" + r.error().display());
    return *r;
  }
  // A script whose method `trigger` runs `steps` and then answers with the client's last reply.
  static value trigger_script(boost::json::array steps) {
    // The steps arrive by value, so adding the closing reply leaves the caller's array alone.
    // Scripts made only of notifications get the same closing step; their callers ignore the value
    // and use the answer just to know that the script has run.
    steps.push_back(object{{"reply", object{{"result", "$last_client_reply"}}}});
    return object{{"methods", object{{"trigger", object{{"steps", steps}}}}}};
  }
  static value client_call(std::string method, value params) {
    // The daemon's wait for the client's answer gets the same 120 seconds as the other limits, so
    // a slow handler does not show up as a daemon timeout.
    return object{{"call", object{{"method", method}, {"params", params}, {"timeout", kHang.count()}}}};
  }
  testing::TempDir tokens_;
};

// ---------------------------------------------------------------------------------------------
// Drain threads

TEST_F(BridgeTest, DrainThreadRunsItemsInOrderUnderItsNameAndEndsWhenClosed) {
  auto q = make_drain_queue();
  Log log;
  {
    // The sender lives in an inner scope so that its destructor closes the queue while `q` still
    // refers to it. Holding `q` does not keep the queue open; only the sender's life does that.
    QueueSender sender(q);
    ASSERT_TRUE(spawn_drain_thread("gax-test-drain-long-name", q));
    // Each item copies `i`, since the loop has usually moved on by the time the drain thread runs
    // it, and refers to `log`, which the wait for the last entry below keeps in scope.
    for (int i = 0; i < 50; ++i) sender.push([&log, i] { log.add(std::to_string(i)); });
    sender.push([&log] { log.add(gax_async::current_thread_name()); });
    sender.push([] { throw std::runtime_error("boom"); });  // logged; the thread goes on
    sender.push([&log] { log.add("after"); });
  }  // the last sender closes the queue
  // 52 entries are the 50 numbers, the thread's name and "after". The throwing item adds none, so
  // reaching 52 also shows that the item behind it still ran. Closing the queue did not discard
  // what was already in it.
  ASSERT_TRUE(reached([&] { return log.size() == 52; }));
  auto got = log.get();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));
  // The name given was "gax-test-drain-long-name". Linux allows 16 bytes for a thread name
  // including the terminating zero, which leaves the first 15 characters, up to and including the
  // third hyphen.
  EXPECT_EQ(got[50], "gax-test-drain-");  // cut to the 15-byte limit
  EXPECT_EQ(got[51], "after");
  EXPECT_TRUE(q->is_closed());
}

TEST_F(BridgeTest, FailedThreadStartClosesTheQueueAndDropsWhatWasQueued) {
  auto q = make_drain_queue();
  QueueSender sender(q);
  // The sending half moves into the queued item, which DrainItem permits because it is a move-only
  // function. The item's fate can then be read from the receiving half: 1 if it ran, nullopt if it
  // was destroyed without running.
  auto [tx, rx] = gax_async::oneshot<int>();
  sender.push([tx = std::move(tx)]() mutable { tx.send(1); });
  // The failure applies to the next thread start in the process, so it is armed directly before
  // the call that should meet it, and after the item has been queued.
  fail_next_drain_spawn_for_testing("Resource temporarily unavailable");
  EXPECT_FALSE(spawn_drain_thread("gax-fails", q));
  EXPECT_FALSE(sender.push([] {}));
  // Closing alone would not satisfy this line. The queued item must actually be destroyed, taking
  // the unsent half with it, or the receiver would block here for ever.
  EXPECT_EQ(rx.recv_blocking(), std::nullopt);  // the queued item's reply side hears it is gone
}

// ---------------------------------------------------------------------------------------------
// Blocking waits

TEST_F(BridgeTest, BlockInterruptibleReturnsTheResultAndPropagatesExceptions) {
  auto ok = []() -> gax_async::Task<int> { co_return 7; };
  EXPECT_EQ(block_interruptible(ok()), std::optional<int>(7));
  auto bad = []() -> gax_async::Task<int> {
    throw std::runtime_error("inner failure");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // plain call bad() before block_interruptible had been entered, and the check would pass
    // without testing how an exception is carried from the task to the blocked caller.
    co_return 0;
  };
  EXPECT_THROW(block_interruptible(bad()), std::runtime_error);
}

// The interrupted call returns without waiting for its task, which may still be unwinding on
// another thread. The coroutine therefore takes its shared pointers as parameters, which live in
// its own frame, and refers to nothing on the stack of the test.
TEST_F(BridgeTest, AnInterruptStopsWaitingAndCancelsTheTask) {
  auto started = std::make_shared<gax_async::Event>();
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto forever = [](std::shared_ptr<gax_async::Event> started,
                    std::shared_ptr<std::atomic<bool>> cancelled) -> gax_async::Task<int> {
    // Its destructor runs when the coroutine's frame is unwound or destroyed. As the wait below
    // can never finish normally, the flag turning true means that cancellation reached the
    // suspended task.
    struct OnExit {
      std::shared_ptr<std::atomic<bool>> flag;
      ~OnExit() { flag->store(true); }
    } on_exit{cancelled};
    started->set();
    gax_async::Event never;
    co_await never.wait();
    co_return 1;
  };
  std::atomic<int> polls{0};
  // The interrupt arrives only once the task is running, as a Ctrl-C during a call would.
  auto interrupted = [&] {
    // Called on the blocked test thread, about once a millisecond with the interval passed below,
    // so capturing locals by reference is fine. It answers false until the task has started; the
    // first true ends the wait and cancels the token.
    ++polls;
    return started->is_set();
  };
  auto r = block_interruptible(forever(started, cancelled), interrupted, std::chrono::milliseconds(1));
  EXPECT_EQ(r, std::nullopt);
  EXPECT_GE(polls.load(), 1);
  // Cancelling only requests the stop, and the task acts on it later on a runtime thread. Checking
  // the flag once, straight after the return, would race with that.
  EXPECT_TRUE(reached([&] { return cancelled->load(); }));
}

// Taking A from the queue, its blocking call records this thread's queue as the one to wake and
// starts serving it. B then runs nested inside A and sets the event. The finished task pushes an
// empty item, and after running that the wait sees it is done. So "B" is logged before "A:5",
// although A was queued and started first.
TEST_F(BridgeTest, BlockingOnADrainThreadServesItsQueueMeanwhile) {
  // Item A waits for an event that only item B, queued behind A on the same
  // thread, sets. A plain wait would hang for ever.
  auto q = make_drain_queue();
  QueueSender sender(q);
  ASSERT_TRUE(spawn_drain_thread("gax-reentrant", q));
  auto ev = std::make_shared<gax_async::Event>();
  auto waits = [](std::shared_ptr<gax_async::Event> ev) -> gax_async::Task<int> {
    co_await ev->wait();
    co_return 5;
  };
  Log log;
  sender.push([&] {
    auto r = block_interruptible(waits(ev));
    // An empty result would be logged as "A:-1", so a wait that gave up early cannot pass for one
    // that got the value 5.
    log.add("A:" + std::to_string(r.value_or(-1)));
  });
  sender.push([&] {
    log.add("B");
    ev->set();
  });
  ASSERT_TRUE(reached([&] { return log.size() == 2; }));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"B", "A:5"}));
}

// ---------------------------------------------------------------------------------------------
// The three fixed kinds of traffic

TEST_F(BridgeTest, ParamReadingsOfVoiceCancelAndChat) {
  struct VoiceCase {
    const char* params;
    std::pair<std::string, std::string> want;
  };
  // A session id that is missing or not a string becomes "", and the event is rewritten with its
  // members sorted, so {"b":1,"a":[true]} reads {"a":[true],"b":1}. An event given as null yields
  // the text "null", whereas an absent event yields "": the two stay distinguishable.
  for (const auto& c : std::vector<VoiceCase>{
           {R"({"session_id":"s1","event":{"b":1,"a":[true]}})", {"s1", R"({"a":[true],"b":1})"}},
           {R"({"event":{"k":1}})", {"", R"({"k":1})"}},
           {R"({"session_id":"s1","event":null})", {"s1", "null"}},
           {R"({"session_id":5})", {"", ""}},
           {"null", {"", ""}},
       })
    EXPECT_EQ(voice_event_item(parse(c.params)), c.want) << c.params;
  // Empty, non-string and absent ids, and params that are no object at all, all give nullopt,
  // meaning there is nothing to cancel. An empty string is never passed on as an id.
  for (const char* p : {R"({"request_id":""})", R"({"request_id":5})", "{}", "[]"})
    EXPECT_EQ(tool_cancel_item(parse(p)), std::nullopt) << p;
  EXPECT_EQ(tool_cancel_item(parse(R"({"request_id":"r1"})")), std::optional<std::string>("r1"));
  EXPECT_EQ(chat_session_id(R"({"session_id":"s9","prompt":"x"})"), "s9");
  // This reading starts from text rather than a parsed value, so it must also take empty and
  // broken JSON without throwing. The wrong type for the member or for the whole document gives ""
  // as well.
  for (const char* t : {"", "{", R"({"session_id":1})", "[]"}) EXPECT_EQ(chat_session_id(t), "") << t;
}

// The script sends 20 voice events and then three cancels with the ids "", "r1" and 3. Only "r1"
// is a usable id, so the cancel delivery must run exactly once.
TEST_F(BridgeTest, VoiceAndCancelNotificationsReachTheirDeliveriesInOrder) {
  boost::json::array steps;
  for (int i = 0; i < 20; ++i)
    steps.push_back(object{{"notify", object{{"method", "voice.event"},
                                             {"params", object{{"session_id", "s1"}, {"event", object{{"n", i}}}}}}}});
  for (const char* id : {"", "r1"})
    steps.push_back(object{{"notify", object{{"method", "tools.cancel"}, {"params", object{{"request_id", id}}}}}});
  steps.push_back(object{{"notify", object{{"method", "tools.cancel"}, {"params", object{{"request_id", 3}}}}}});
  ScriptedDaemon d(trigger_script(steps));
  auto client = client_for(d);
  Log voice, cancel;
  std::atomic<int> raised{0};
  RuntimeDeliveries del;
  del.voice = [&](const std::string& s, const std::string& e) -> Delivery {
    voice.add(s + "|" + e);
    // The counter makes only the first delivery report an exception. The 19 events after it must
    // still arrive, so a raising callable costs no more than a log line.
    if (++raised == 1) return "ValueError: first one fails";  // logged; the next still arrives
    return std::nullopt;
  };
  del.tool_cancel = [&](const std::string& id) -> Delivery {
    cancel.add(id);
    return std::nullopt;
  };
  del.chat = [](const std::string&) -> Delivery { return std::nullopt; };
  del.chat_handler_set = [] { return false; };
  auto channels = RuntimeChannels::install(client, del);
  call(client, "trigger");
  // The answer to the trigger does not mean the deliveries have run, as they happen on drain
  // threads, hence the wait. Voice and cancel have separate queues and threads, so order is
  // checked within the voice events and not between the two kinds.
  ASSERT_TRUE(reached([&] { return voice.size() == 20 && cancel.size() == 1; }));
  auto v = voice.get();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(v[i], "s1|{\"n\":" + std::to_string(i) + "}");
  EXPECT_EQ(cancel.get(), std::vector<std::string>{"r1"});
}

// Whether a chat handler exists is asked again for each request, so the same installed channels
// refuse the first trigger and accept the second after the flag is flipped in between.
TEST_F(BridgeTest, AgentChatIsRefusedWithoutAHandlerAndAcceptedWithOne) {
  ScriptedDaemon d(trigger_script({client_call("agent.chat", object{{"session_id", "s1"}, {"prompt", "hi"}})}));
  auto client = client_for(d);
  std::atomic<bool> set{false};
  Log chats;
  RuntimeDeliveries del;
  del.voice = [](const std::string&, const std::string&) -> Delivery { return std::nullopt; };
  del.tool_cancel = [](const std::string&) -> Delivery { return std::nullopt; };
  del.chat = [&](const std::string& p) -> Delivery {
    chats.add(p);
    // This delivery always fails, yet the daemon's request is still answered with "accepted".
    // Acceptance means the chat was queued; the failure goes out afterwards as a separate
    // agent.chat.event.
    return "ValueError: boom";
  };
  del.chat_handler_set = [&] { return set.load(); };
  auto channels = RuntimeChannels::install(client, del);

  auto refused = call(client, "trigger");
  // The outer call succeeded here. What is examined is the client's error reply to agent.chat,
  // passed back through the script.
  EXPECT_EQ(refused.at("error").at("code"), -32000);
  EXPECT_EQ(refused.at("error").at("message"), "no agent.chat handler registered on this agent");
  EXPECT_EQ(chats.size(), 0u);

  set = true;
  auto accepted = call(client, "trigger");
  EXPECT_EQ(accepted.at("result"), parse(R"({"accepted":true})"));
  ASSERT_TRUE(reached([&] { return chats.size() == 1; }));
  // The daemon sent session_id before prompt. The delivery gets compact text with sorted members,
  // so prompt comes first.
  EXPECT_EQ(chats.get()[0], R"({"prompt":"hi","session_id":"s1"})");
  // The raised exception is reported to the daemon for the session.
  ASSERT_TRUE(d.wait_for([](const ScriptedDaemon& d) { return !d.received("agent.chat.event").empty(); }, kHang));
  auto report = parse(d.received("agent.chat.event")[0]);
  EXPECT_EQ(report.at("params"),
            parse(R"({"delta":"agent chat handler raised: ValueError: boom","kind":"error","session_id":"s1"})"));
  // A JSON-RPC message without an id is a notification: the client reports the failure and expects
  // no answer to it.
  EXPECT_FALSE(report.as_object().contains("id"));
}

TEST_F(BridgeTest, DroppingTheOwnersEndsTheThreadsAndReleasesTheClient) {
  ScriptedDaemon d;
  // The check further down is relative to this count: voice, cancel and chat add three threads and
  // the handler for "x.y" adds one, hence + 4. It is read without waiting, so a thread must be
  // counted by the time its registration returns.
  const int before_threads = live_drain_threads();
  std::weak_ptr<DaemonClient> weak;
  {
    auto client = client_for(d);
    weak = client;
    RuntimeDeliveries del;
    del.voice = [](const std::string&, const std::string&) -> Delivery { return std::nullopt; };
    del.tool_cancel = del.chat = [](const std::string&) -> Delivery { return std::nullopt; };
    del.chat_handler_set = [] { return true; };
    auto channels = RuntimeChannels::install(client, del);
    register_queued_request_handler(*client, "x.y",
                                    [](const std::string&) { return std::expected<Json, std::string>(1); });
    EXPECT_EQ(call(client, "missing").as_string().starts_with("ERR:"), true);  // connected
    EXPECT_EQ(live_drain_threads(), before_threads + 4);
  }
  // Checked at once, without polling. When the scope has closed nothing may still own the client,
  // neither its registered handlers nor the chat thread, which keeps a weak handle for this
  // reason. The threads may take a little longer to end, so they are polled for.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(reached([&] { return live_drain_threads() == before_threads; }));
}

TEST_F(BridgeTest, ThousandRuntimesLeaveTheThreadCountWhereItStarted) {
  auto make = [] {
    auto client = DaemonClient::build("ws://127.0.0.1:9", std::nullopt, std::nullopt, false, {},
                                      gax_daemon_client::testing::test_env());
    RuntimeDeliveries del;
    del.voice = [](const std::string&, const std::string&) -> Delivery { return std::nullopt; };
    del.tool_cancel = del.chat = [](const std::string&) -> Delivery { return std::nullopt; };
    del.chat_handler_set = [] { return false; };
    auto ch = RuntimeChannels::install(client, del);
  };
  // One runtime is made and torn down before the baseline is taken, so that threads which the
  // first use starts for the whole process count as already there and not as a leak.
  make();
  ASSERT_TRUE(reached([] { return live_drain_threads() == 0; }));
  // A thread that was there before may end meanwhile (a drain thread counts itself out just before
  // it ends, so one of the first run's can still be ending): none may be left that was not.
  const std::set<int> before = process_threads();
  auto left = [&] {
    // Compares ids, not totals. With {1,2,3} before and {1,2,4} now the totals agree, but this
    // returns {4}: an old thread ending cannot hide a new one that stayed.
    std::set<int> added;
    for (int id : process_threads())
      if (!before.contains(id)) added.insert(id);
    return added;
  };
  for (int i = 0; i < 1000; ++i) make();
  // Both conditions are needed. A drain thread counts itself out slightly before it ends, so the
  // counter can reach zero while the system still lists the thread.
  EXPECT_TRUE(reached([&] { return live_drain_threads() == 0 && left().empty(); })) << left().size() << " threads left";
}

// ---------------------------------------------------------------------------------------------
// The tools.execute bridge

TEST_F(BridgeTest, ToolRequestTextHasEveryMemberWithItsDefault) {
  // The output always has the same seven members in sorted order, whatever came in. Missing or
  // mistyped texts become "", except session_id, which becomes null, and the incoming "parameters"
  // leaves as "params".
  struct Case {
    const char* params;
    const char* want;
  };
  // An attempt counts only as a non-negative integer: -1, 1.5 and "3" all fall back to 1, while
  // 18446744073709551615, the largest unsigned 64-bit value, is kept exactly and must not pass
  // through a signed or floating type. A timeout of 0 stays 0, but -3 and 1.0 become null.
  for (
      const auto& c : std::vector<Case>{
          {R"({"tool":"t","parameters":{"x":1},"attempt":2})",
           R"({"action_id":"","attempt":2,"params":{"x":1},"request_id":"","session_id":null,"timeout_ms":null,"tool":"t"})"},
          {R"({"attempt":-1,"timeout_ms":0,"session_id":5})",
           R"({"action_id":"","attempt":1,"params":null,"request_id":"","session_id":null,"timeout_ms":0,"tool":""})"},
          {R"({"attempt":1.5,"timeout_ms":-3})",
           R"({"action_id":"","attempt":1,"params":null,"request_id":"","session_id":null,"timeout_ms":null,"tool":""})"},
          {R"({"attempt":"3","timeout_ms":1.0,"session_id":"s","request_id":"r","action_id":"a"})",
           R"({"action_id":"a","attempt":1,"params":null,"request_id":"r","session_id":"s","timeout_ms":null,"tool":""})"},
          {R"({"attempt":18446744073709551615})",
           R"({"action_id":"","attempt":18446744073709551615,"params":null,"request_id":"","session_id":null,"timeout_ms":null,"tool":""})"},
          {"null",
           R"({"action_id":"","attempt":1,"params":null,"request_id":"","session_id":null,"timeout_ms":null,"tool":""})"},
      })
    EXPECT_EQ(tool_request_json(gax_json::parse(c.params).value()), c.want) << c.params;
}

TEST_F(BridgeTest, ToolBridgeAnswersInArrivalOrderWithTerminalFlags) {
  // Each scripted method sends one tools.execute request and returns the client's reply, so the
  // method called selects which outcome of the tool handler is examined.
  ScriptedDaemon d(object{
      {"methods",
       object{
           {"ok", object{{"steps", boost::json::array{client_call("tools.execute", object{{"tool", "ok"}}),
                                                      object{{"reply", object{{"result", "$last_client_reply"}}}}}}}},
           {"terminal",
            object{{"steps", boost::json::array{client_call("tools.execute", object{{"tool", "terminal"}}),
                                                object{{"reply", object{{"result", "$last_client_reply"}}}}}}}},
           {"plain",
            object{{"steps", boost::json::array{client_call("tools.execute", object{{"tool", "plain"}}),
                                                object{{"reply", object{{"result", "$last_client_reply"}}}}}}}},
           {"unhandled",
            object{{"steps", boost::json::array{client_call("tools.execute", object{{"tool", "x"}}),
                                                object{{"reply", object{{"result", "$last_client_reply"}}}}}}}}}}});
  auto client = client_for(d);
  Log served;
  auto bridge = ToolBridge::start([&](const std::string& req) -> RequestResult {
    auto tool = std::string(parse(req).at("tool").as_string());
    served.add(tool);
    if (tool == "terminal")
      return RequestResult(std::unexpect, ServerRequestFailure{"Python tool callback raised: T", true});
    if (tool == "plain")
      return RequestResult(std::unexpect, ServerRequestFailure{"Python tool callback raised: K", false});
    return RequestResult(Json(nullptr));
  });
  // Before installation the method has no handler.
  auto before = call(client, "unhandled");
  // -32601 is JSON-RPC's code for an unknown method. The request never reached the bridge, which
  // is why the tool "x" is absent from the list checked at the end.
  EXPECT_EQ(before.at("error").at("code"), -32601);
  std::atomic<bool> installed{false};
  bridge->install(*client, installed);
  bridge->install(*client, installed);  // once only
  EXPECT_TRUE(installed.load());
  EXPECT_EQ(call(client, "ok").at("result"), value(nullptr));
  // The flag of the failure travels as "data":{"terminal":true}. When it is false the reply
  // carries no data member at all, rather than one saying false, as the "plain" case shows.
  auto t = call(client, "terminal").at("error");
  EXPECT_EQ(t, parse(R"({"code":-32000,"data":{"terminal":true},"message":"Python tool callback raised: T"})"));
  auto p = call(client, "plain").at("error").as_object();
  EXPECT_FALSE(p.contains("data"));
  EXPECT_EQ(p.at("code"), -32000);
  EXPECT_EQ(served.get(), (std::vector<std::string>{"ok", "terminal", "plain"}));
}

// The first tool call is held inside the handler while two more callers compete for the same
// bridge. If the bridge served requests in parallel, a second call could enter during that hold
// and raise the maximum above 1.
TEST_F(BridgeTest, ToolRequestsAreServedOneAtATimeInArrivalOrder) {
  ScriptedDaemon d(trigger_script({client_call("tools.execute", object{{"tool", "t"}})}));
  auto client = client_for(d);
  std::atomic<int> running{0}, max_running{0};
  Log order;
  auto gate = std::make_shared<gax_async::Event>();
  // What the test waits for, as the code signals it: the first tool call has started, or every
  // caller's call has ended (the client's read timeout bounds each), so how long it takes to get
  // there on a loaded machine does not matter.
  std::mutex mu;
  // Signalled for two different events, a tool call starting and a caller finishing. The variables
  // behind both are changed under `mu`, so the waiting thread cannot miss a change between testing
  // its condition and going to sleep.
  std::condition_variable changed;
  bool first_started = false;
  int callers_done = 0;
  auto bridge = ToolBridge::start([&](const std::string& req) -> RequestResult {
    int now = ++running;
    max_running = std::max(max_running.load(), now);
    order.add(req);
    if (order.size() == 1) {
      {
        std::lock_guard lk(mu);
        first_started = true;
      }
      changed.notify_all();
      gate->wait_blocking();  // the first call holds the thread
    }
    --running;
    return RequestResult(Json(static_cast<std::int64_t>(order.size())));
  });
  std::atomic<bool> installed{false};
  bridge->install(*client, installed);
  // Sized before the threads start, so each caller writes its own element and nothing is
  // reallocated under them.
  std::vector<value> results(3);
  std::vector<std::thread> callers;
  // On every way out the held call is let go and the callers are joined.
  struct Release {
    std::shared_ptr<gax_async::Event> gate;
    std::vector<std::thread>& callers;
    ~Release() {
      // The gate has to open before the joins, since the callers are waiting for answers that the
      // held handler delays. Without this guard an ASSERT returning early would destroy joinable
      // std::thread objects, which terminates the process. Declared after the vector it refers to,
      // it is destroyed before it.
      gate->set();
      for (auto& t : callers)
        if (t.joinable()) t.join();
    }
  } release{gate, callers};
  for (int i = 0; i < 3; ++i)
    callers.emplace_back([&, i] {
      results[i] = call(client, "trigger");
      {
        std::lock_guard lk(mu);
        ++callers_done;
      }
      changed.notify_all();
    });
  {
    std::unique_lock lk(mu);
    // Counting finished callers as well means that if all three calls fail before reaching the
    // tool, the wait ends at once and the next line prints the first result, instead of the test
    // hanging for the whole bound.
    ASSERT_TRUE(changed.wait_for(lk, kHang, [&] { return first_started || callers_done == 3; }))
        << "no tool call started and not every call ended";
    ASSERT_TRUE(first_started) << "every call ended before a tool call started: " << results[0];
  }
  EXPECT_EQ(order.size(), 1u);
  EXPECT_EQ(running.load(), 1);
  gate->set();
  // Each caller returns only after its tool request was answered, so once all are joined the three
  // entries are complete and can be counted without polling. Joined threads are no longer
  // joinable, and the guard then skips them.
  for (auto& t : callers) t.join();
  EXPECT_EQ(max_running.load(), 1);
  EXPECT_EQ(order.size(), 3u);
}

// The entry under "connections" scripts the first connection only; later ones use the top-level
// methods. That is how "m" fails on the first connection and "again" is answered on the second,
// over the same client and the same bridge.
TEST_F(BridgeTest, DaemonThatDropsWhileAToolRunsLeavesTheBridgeServing) {
  // The first connection asks for a tool and drops at once; the second one works.
  ScriptedDaemon d(object{
      {"methods",
       object{{"m", object{{"result", 1}}},
              {"again",
               object{{"steps", boost::json::array{client_call("tools.execute", object{{"tool", "second"}}),
                                                   object{{"reply", object{{"result", "$last_client_reply"}}}}}}}}}},
      {"connections",
       boost::json::array{object{
           {"methods",
            object{
                {"m",
                 object{{"steps",
                         boost::json::array{
                             object{{"send_raw",
                                     R"({"id":5,"jsonrpc":"2.0","method":"tools.execute","params":{"tool":"first"}})"}},
                             "drop"}}}}}}}}}});
  auto client = client_for(d);
  // The gate and the log are shared with the handler by value, because its thread may still be
  // inside the held call when the test body returns.
  auto gate = std::make_shared<gax_async::Event>();
  auto served = std::make_shared<Log>();
  auto bridge = ToolBridge::start([gate, served](const std::string& req) -> RequestResult {
    auto tool = std::string(parse(req).at("tool").as_string());
    served->add(tool);
    if (tool == "first") gate->wait_blocking();  // still running when the connection dies
    return RequestResult(Json(tool));
  });
  OpenOnExit open{gate};
  std::atomic<bool> installed{false};
  bridge->install(*client, installed);
  EXPECT_TRUE(call(client, "m").as_string().starts_with("ERR:"));  // the connection dropped mid-call
  // The request was sent just before the connection dropped, and must still be served. Waiting for
  // it here makes certain that the tool is running while its connection is already gone.
  ASSERT_TRUE(reached([&] { return served->size() == 1; }));
  gate->set();  // its answer has nowhere to go and is dropped
  // The bridge has one thread, so "second" can be served only after the held "first" has returned.
  // An answer here shows both that the client connected again and that the undeliverable reply did
  // not stop the thread.
  auto r = call(client, "again");
  EXPECT_EQ(r.at("result"), value("second"));
  EXPECT_EQ(served->get(), (std::vector<std::string>{"first", "second"}));
}

// start() returns a bridge even when its thread could not be started. The failed start closed the
// queue, so each push is refused and the daemon gets an error reply at once instead of waiting for
// an answer that nobody will produce.
TEST_F(BridgeTest, ToolBridgeWithoutItsThreadRefusesRequests) {
  ScriptedDaemon d(trigger_script({client_call("tools.execute", object{{"tool", "t"}})}));
  auto client = client_for(d);
  fail_next_drain_spawn_for_testing("no threads left");
  auto bridge = ToolBridge::start([](const std::string&) { return RequestResult(Json(1)); });
  std::atomic<bool> installed{false};
  bridge->install(*client, installed);
  auto e = call(client, "trigger").at("error");
  EXPECT_EQ(e.at("message"), "tool handler drain task ended before request could be queued");
}

// ---------------------------------------------------------------------------------------------
// Handlers on their own threads

TEST_F(BridgeTest, QueuedRequestHandlerAnswersAndIsReplacedByTheNextRegistration) {
  ScriptedDaemon d(trigger_script({client_call("host.ask", object{{"z", 1}, {"a", 2}})}));
  auto client = client_for(d);
  Log seen, thread_name;
  const int before = live_drain_threads();
  // The returned queue is kept only to observe it. Holding it does not keep the registration
  // alive, so it can be seen to close once the second registration replaces the first.
  auto first = register_queued_request_handler(*client, "host.ask", [&](const std::string& p) {
    seen.add("1:" + p);
    thread_name.add(gax_async::current_thread_name());
    return std::expected<Json, std::string>(parse(R"({"ok":true})"));
  });
  EXPECT_EQ(call(client, "trigger").at("result"), parse(R"({"ok":true})"));
  // "gax-daemon-handler-host.ask" cut to 15 characters. The method name is lost in the cut, so
  // handler threads of different methods look alike in system tools.
  EXPECT_EQ(thread_name.get(), std::vector<std::string>{"gax-daemon-hand"});
  EXPECT_EQ(live_drain_threads(), before + 1);
  register_queued_request_handler(*client, "host.ask", [&](const std::string& p) {
    seen.add("2:" + p);
    return std::expected<Json, std::string>(std::unexpect, "Python daemon handler raised: KeyError: 'x'");
  });
  // The first registration is let go of once replaced, its queue closed at once: the request it
  // answered gave it back before that answer could reach the daemon (and so the caller here).
  EXPECT_TRUE(first->is_closed());
  auto e = call(client, "trigger").at("error");
  EXPECT_EQ(e, parse(R"({"code":-32000,"message":"Python daemon handler raised: KeyError: 'x'"})"));
  EXPECT_EQ(seen.get(), (std::vector<std::string>{R"(1:{"a":2,"z":1})", R"(2:{"a":2,"z":1})"}));
  // Its thread ends after its queue was closed.
  EXPECT_TRUE(reached([&] { return live_drain_threads() == before + 1; }));
}

// A handler that fails on every notification still receives each one: a reported exception is
// logged and the thread goes on to the next item.
TEST_F(BridgeTest, QueuedNotificationHandlerReceivesParamsAndSurvivesRaises) {
  boost::json::array steps;
  for (int i = 0; i < 3; ++i)
    steps.push_back(object{{"notify", object{{"method", "host.note"}, {"params", object{{"i", i}}}}}});
  ScriptedDaemon d(trigger_script(steps));
  auto client = client_for(d);
  Log seen;
  register_queued_notification_handler(*client, "host.note", [&](const std::string& p) -> Delivery {
    seen.add(p);
    return "RuntimeError: every time";
  });
  call(client, "trigger");
  ASSERT_TRUE(reached([&] { return seen.size() == 3; }));
  EXPECT_EQ(seen.get(), (std::vector<std::string>{R"({"i":0})", R"({"i":1})", R"({"i":2})"}));
}

// ---------------------------------------------------------------------------------------------
// Bounded queues

// Sets the queue bound for the queues a test makes, and puts it back.
struct QueueBound {
  // A queue takes its bound when it is made, so this needs to live only around the registrations.
  // The destructor restores the default constant, not a saved earlier value, so these objects are
  // not meant to be nested.
  explicit QueueBound(std::size_t n) { set_handler_queue_capacity_for_testing(n); }
  ~QueueBound() { set_handler_queue_capacity_for_testing(kHandlerQueueCapacity); }
};

// With a bound of 3, notification 0 is held in the handler, 1 to 3 fill the queue and 4 waits for
// room. Notifications 5 to 7 and the request behind them stay unread until the gate opens.
TEST_F(BridgeTest, AFullNotificationQueueStopsTheReadingUntilThereIsRoom) {
  boost::json::array steps;
  for (int i = 0; i < 8; ++i)
    steps.push_back(object{{"notify", object{{"method", "host.note"}, {"params", object{{"i", i}}}}}});
  // A request sent after the notifications: read only once they fit.
  steps.push_back(object{{"send_raw", R"({"jsonrpc":"2.0","id":900,"method":"host.probe","params":{}})"}});
  ScriptedDaemon d(trigger_script(steps));
  auto client = client_for(d);
  auto gate = std::make_shared<gax_async::Event>();
  auto seen = std::make_shared<Log>(), probes = std::make_shared<Log>();
  DrainQueue notes;
  {
    QueueBound bound(3);
    notes = register_queued_notification_handler(*client, "host.note", [gate, seen](const std::string& p) -> Delivery {
      seen->add(p);
      if (seen->size() == 1) gate->wait_blocking();  // a slow handler
      return std::nullopt;
    });
    register_queued_request_handler(*client, "host.probe", [probes](const std::string&) {
      probes->add("probe");
      return std::expected<Json, std::string>(Json(1));
    });
  }
  // Its call ends once the handler has taken every notification: joined after the gate is open.
  std::jthread caller([&] { call(client, "trigger"); });
  // Declared after the jthread, so it is destroyed first and opens the gate before the jthread's
  // destructor joins. The other way round, an early return would join a caller whose call depends
  // on the handler that is still held.
  OpenOnExit open{gate};
  // One notification in the handler, three queued, and the reader waiting for room.
  ASSERT_TRUE(reached([&] { return seen->size() == 1 && notes->size() == 3 && notes->waiters() == 1; }));
  // The probe has a queue of its own with room to spare. That it has not arrived shows the reading
  // from the connection has stopped, and not merely the one full queue.
  EXPECT_EQ(probes->size(), 0u);
  gate->set();
  ASSERT_TRUE(reached([&] { return seen->size() == 8 && probes->size() == 1; }));
  caller.join();
  auto got = seen->get();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], "{\"i\":" + std::to_string(i) + "}");
}

TEST_F(BridgeTest, AFullRequestQueueRefusesWithAnErrorTheDaemonSees) {
  // Sends a raw request with a chosen id and does not wait for the client's reply. The script can
  // therefore issue several at once and answer its own caller while they are still pending.
  auto ask = [](int id) {
    return object{
        {"send_raw", R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"host.ask","params":{}})"}};
  };
  boost::json::array later;
  for (int id = 902; id <= 905; ++id) later.push_back(ask(id));
  later.push_back(object{{"reply", object{{"result", 1}}}});
  ScriptedDaemon d(object{
      {"methods",
       object{{"first", object{{"steps", boost::json::array{ask(901), object{{"reply", object{{"result", 1}}}}}}}},
              {"rest", object{{"steps", later}}}}}});
  auto client = client_for(d);
  auto gate = std::make_shared<gax_async::Event>();
  auto seen = std::make_shared<Log>();
  {
    QueueBound bound(2);
    register_queued_request_handler(*client, "host.ask", [gate, seen](const std::string&) {
      seen->add("x");
      if (seen->size() == 1) gate->wait_blocking();
      return std::expected<Json, std::string>(Json(static_cast<std::int64_t>(seen->size())));
    });
  }
  OpenOnExit open{gate};
  call(client, "first");
  // Request 901 must have left the queue before the others are sent. Were it still queued, it
  // would take one of the two places and three of the four later requests would be refused.
  ASSERT_TRUE(reached([&] { return seen->size() == 1; }));  // 901 holds the thread
  // Two of 902..905 wait in the queue (requests are taken in on any worker,
  // so which two is not fixed); the other two find it full.
  call(client, "rest");
  // While 901 holds the thread no served answer can go out, so the first two replies are
  // necessarily the refusals. This fixes their positions for the index arithmetic below.
  ASSERT_TRUE(d.wait_for([](const auto& dd) { return dd.client_replies().size() == 2; }, kHang));
  auto refused = d.client_replies();
  std::set<std::int64_t> refused_ids;
  for (const auto& r : refused) {
    refused_ids.insert(r.at("id").to_number<std::int64_t>());
    EXPECT_EQ(
        r.at("error"),
        parse(
            R"({"code":-32000,"message":"Python daemon handler queue is full (2 requests waiting); try again later"})"));
  }
  EXPECT_EQ(refused_ids.size(), 2u);
  EXPECT_FALSE(refused_ids.contains(901));
  gate->set();
  // Five replies are two refusals and three served requests: 901 and the two that fitted in the
  // queue. The served ones sit at positions 2 to 4.
  ASSERT_TRUE(d.wait_for([](const auto& dd) { return dd.client_replies().size() == 5; }, kHang));
  auto all = d.client_replies();
  std::set<std::int64_t> answered;
  for (std::size_t k = 2; k < 5; ++k) {
    EXPECT_TRUE(all[k].contains("result")) << boost::json::serialize(all[k]);
    answered.insert(all[k].at("id").to_number<std::int64_t>());
  }
  EXPECT_TRUE(answered.contains(901));
  // No request may get two answers: one that was refused must not also be served later.
  for (auto id : refused_ids) EXPECT_FALSE(answered.contains(id));
}

TEST_F(BridgeTest, AToolRequestPastItsTimeoutIsAnsweredAsTimedOut) {
  ScriptedDaemon d(object{
      {"methods",
       object{{"slow",
               object{{"steps",
                       boost::json::array{client_call("tools.execute", object{{"tool", "slow"}, {"timeout_ms", 50}}),
                                          object{{"reply", object{{"result", "$last_client_reply"}}}}}}}},
              {"quick", object{{"steps", boost::json::array{
                                             client_call("tools.execute", object{{"tool", "quick"}, {"timeout_ms", 0}}),
                                             object{{"reply", object{{"result", "$last_client_reply"}}}}}}}}}}});
  auto client = client_for(d);
  auto gate = std::make_shared<gax_async::Event>();
  auto served = std::make_shared<Log>();
  auto bridge = ToolBridge::start([gate, served](const std::string& req) -> RequestResult {
    auto tool = std::string(parse(req).at("tool").as_string());
    served->add(tool);
    // The gate stays closed until the error has been checked, so the limit of 50 ms is certain to
    // pass first, and the timeout has to be answered while the bridge's only thread is still
    // occupied.
    if (tool == "slow") gate->wait_blocking();  // outlives its limit
    return RequestResult(Json(tool));
  });
  OpenOnExit open{gate};
  std::atomic<bool> installed{false};
  bridge->install(*client, installed);
  auto e = call(client, "slow").at("error");
  EXPECT_EQ(e, parse(R"({"code":-32000,"message":"tool execution timed out after 50ms"})"));
  // Besides letting the late answer go, this frees the bridge's thread: the "quick" request below
  // would otherwise wait in the queue behind the call that timed out.
  gate->set();  // its late answer is dropped
  // A zero limit is no limit.
  EXPECT_EQ(call(client, "quick").at("result"), value("quick"));
  EXPECT_EQ(served->get(), (std::vector<std::string>{"slow", "quick"}));
}

// ---------------------------------------------------------------------------------------------
// Error mapping

TEST_F(BridgeTest, CallErrorKeepsCodeMessageAndNonNullData) {
  auto t = DaemonCallError::transport("connect daemon at x: refused");
  EXPECT_FALSE(t.is_rpc());
  EXPECT_EQ(t.transport_text(), "connect daemon at x: refused");
  auto plain = DaemonCallError::rpc({-32601, "method not found", std::nullopt});
  ASSERT_TRUE(plain.is_rpc());
  EXPECT_EQ(plain.rpc_error().code, -32601);
  EXPECT_EQ(plain.rpc_error().message, "method not found");
  EXPECT_EQ(plain.rpc_error().data_json(), std::nullopt);
  // Data that is present but JSON null counts as no data, just like an absent member. Other data
  // comes back as compact text with sorted members.
  EXPECT_EQ(DaemonRpcError({1, "m", Json(nullptr)}).data_json(), std::nullopt);
  EXPECT_EQ(DaemonRpcError({1, "m", parse(R"({"b":1,"a":{"terminal":true}})")}).data_json(),
            std::optional<std::string>(R"({"a":{"terminal":true},"b":1})"));
}

// ---------------------------------------------------------------------------------------------
// Scoped inference clients

TEST_F(BridgeTest, ScopedClientChecksRunInOrderAndTheFirstFaultWins) {
  // A fixed moment in milliseconds since the epoch, set on the manual clock. The receipt below
  // runs from one second before it to one minute after, so its validity does not depend on when
  // the test runs.
  const std::uint64_t now = 1'800'000'000'000;
  auto clock = gax_testing::ManualClock::make();
  clock->set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(now)));
  object good{{"token", "bearer-1"},
              {"consumer_id", "c-1"},
              {"role", "inference_consumer"},
              {"parent_agent_id", "agent-1"},
              {"resource_key", "context-private:work-42"},
              {"work_context", object{{"api_base", "https://api.example.com"}, {"account_id", "acct-1"}}},
              {"methods", boost::json::array{"infer"}},
              {"issued_at_ms", now - 1000},
              {"expires_at_ms", now + 60000}};
  const std::string receipt = boost::json::serialize(good);
  const std::string ctx = R"({"api_base":"https://api.example.com","account_id":"acct-1"})";
  struct Case {
    std::string url, receipt, parent, ctx, error;
  };
  const std::string loop = "ws://127.0.0.1:9";
  // The first two rows contain two faults each, a URL that is not loopback and a broken text. The
  // broken receipt or context is reported, so both are parsed before the URL is judged. Row four
  // parses but lacks account_id, which has its own message, distinct from the ownership mismatch
  // of row five. An empty error marks input that must be accepted, including a host name in
  // capitals.
  for (const auto& c : std::vector<Case>{
           {"ws://example.com:9", "{", "agent-1", ctx, "malformed consumer receipt JSON"},
           {"ws://example.com:9", receipt, "agent-1", "{", "malformed original work context JSON"},
           {"ws://example.com:9", receipt, "agent-1", ctx, "scoped consumers require a loopback daemon URL"},
           {loop, receipt, "agent-1", R"({"api_base":"https://api.example.com"})",
            "malformed expected original work context"},
           {loop, receipt, "agent-2", ctx,
            "consumer receipt does not match the original ownership and bounded inference scope"},
           {"ws://LOCALHOST:9", receipt, "agent-1", ctx, ""},
           {loop, receipt, "agent-1", ctx, ""},
       }) {
    auto r = build_scoped_client(c.url, c.receipt, c.parent, "context-private:work-42", c.ctx,
                                 gax_daemon_client::testing::test_env(), clock);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE((*r)->has_scoped_consumer());
      // Building a scoped client validates and constructs only. The accepted rows name a port
      // where the test starts no daemon, so no connection may be needed to get this far.
      EXPECT_FALSE((*r)->connected());
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace gax_daemon_client
