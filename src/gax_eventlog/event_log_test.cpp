/*
 * Exercises the event log from the digest of a single event up to journals that outlive the
 * process that wrote them. An append stamps an event from the log's clock and binding, links it to
 * the last hash when chaining is on, holds it in a chunked store and, once a journal is attached,
 * passes a row to the writer. The digest tests pin the exact bytes that are hashed, because events
 * re-read from a journal must give the same hash again. The store and cap tests check that
 * eviction and moves leave held events at their addresses. Journal tests detach or destroy the log
 * before reading its file back, so that the rows have been written by then.
 */
#include "gax_eventlog/event_log.hpp"
#include "gax_testing/fault_file_env.hpp"
#include "gax_testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <sstream>

#include "gax_base/hash.hpp"
#include "gax_base/id.hpp"
#include "gax_base/unicode.hpp"
#include "gax_eventlog/journal_writer.hpp"
#include "gax_testing/fork_child.hpp"
#include "gax_testing/manual_clock.hpp"

namespace gax_eventlog {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

// Builds a UTC stamp from calendar parts, with the fraction given in nanoseconds, so 250000000 is
// a quarter of a second. The parts are simply added up and no range is checked.
gax_base::Timestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  // Summed in the stamp's own range: a count of 64-bit nanoseconds ends in 2262.
  const gax_base::Timestamp day_start = sys_days(year(y) / month(mo) / day(d));
  return day_start + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

// Separators of the digest input. The fields are joined as previous hash, RS, quoted kind, RS,
// action id, RS, proposal id, RS, details, RS, time. A bound event adds GS and its three scope ids
// after the kind, and US stands between the scope ids and between details. They are strings rather
// than chars so that they can be joined to literals with +.
const std::string RS(1, '\x1e');
const std::string GS(1, '\x1d');
const std::string US(1, '\x1f');

using gax_testing::TempDir;

using gax_testing::read_file;

// Counts line ends, not lines, so a last row that was cut off before its newline does not count.
std::size_t count_lines(const std::string& s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST(EventDigest, BareEventLayout) {
  // With no ids and no details the separators still stand: the four RS in a row after the kind
  // close the kind, the empty action, the empty proposal and the empty details. No GS appears,
  // because the scope block is left out when no scope id is given.
  std::string input = event_digest_input("", EventKind::run_started, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, {}, at(2025, 3, 1, 9, 30, 0));
  EXPECT_EQ(input, RS + "\"run_started\"" + RS + RS + RS + RS + "2025-03-01T09:30:00+00:00");
  EXPECT_EQ(event_digest("", EventKind::run_started, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                         std::nullopt, {}, at(2025, 3, 1, 9, 30, 0)),
            gax_base::sha256_hex(input));
}

TEST(EventDigest, ScopeIdsDetailsAndFraction) {
  // The keys go in as b, a, B and are expected as B, a, b, which is byte order: capital letters
  // sort before small ones whatever the order of insertion.
  EventData data;
  data["b"] = 1;
  data["a"] = "x";
  data["B"] = true;
  std::string input =
      event_digest_input("prev", EventKind::proposal_received, std::string("run"), std::string("cli"), std::nullopt,
                         std::string("act"), std::string("prop"), data, at(2025, 3, 1, 9, 30, 0, 250000000));
  // The missing session id still leaves its place, hence the US directly before RS. The string
  // detail keeps its JSON quotes, while the kind's text and the ids differ: the kind is quoted and
  // the ids are not. The quarter second is written with three digits.
  EXPECT_EQ(input, "prev" + RS + "\"proposal_received\"" + GS + "run" + US + "cli" + US + RS + "act" + RS + "prop" +
                       RS + "B=true" + US + "a=\"x\"" + US + "b=1" + RS + "2025-03-01T09:30:00.250+00:00");
}

TEST(EventDigest, TimeWrittenAsTheOffsetFormWhateverCameBefore) {
  // Within one second, across seconds, back to an earlier second, before the epoch and past
  // 2262: each stamp exactly as gax_base writes it, in this order (a stamp remembered from the
  // call before must not leak into the next).
  const gax_base::Timestamp stamps[] = {
      at(2025, 3, 1, 9, 30, 0),
      at(2025, 3, 1, 9, 30, 0, 250000000),
      at(2025, 3, 1, 9, 30, 0, 250001000),
      at(2025, 3, 1, 9, 30, 0, 250001001),
      at(2025, 3, 1, 9, 30, 1, 1),
      at(2025, 3, 1, 9, 30, 0, 999999999),
      at(2025, 12, 31, 23, 59, 59),
      at(2026, 1, 1, 0, 0, 0),
      at(1969, 12, 31, 23, 59, 59, 500000000),
      at(1900, 1, 1, 0, 0, 0, 7),
      at(2300, 6, 1, 12, 0, 0, 120000000),
      at(2025, 3, 1, 9, 30, 0),
  };
  // Each stamp goes through both functions before the next one is tried, so anything kept from the
  // previous stamp would show up either in the text or in the hash.
  for (const auto& t : stamps) {
    const std::string input = event_digest_input("", EventKind::run_started, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt, {}, t);
    const std::string expected = gax_base::format_rfc3339_offset(t);
    ASSERT_GE(input.size(), expected.size());
    // The time is the last field, so comparing the tail of the input is enough and the fields
    // before it need not be spelled out.
    EXPECT_EQ(input.substr(input.size() - expected.size()), expected);
    EXPECT_EQ(event_digest("", EventKind::run_started, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, {}, t),
              gax_base::sha256_hex(input))
        << expected;
  }
}

TEST(EventDigest, NestedValuesUseCompactSortedJson) {
  EventData data;
  // The members are given with z before a and must come out sorted, without spaces, and with the
  // escape inside the string kept. The array keeps its own order.
  data["v"] = gax_json::parse(R"({"z":1.5,"a":[null,"q\"r"]})").value();
  std::string input = event_digest_input("", EventKind::run_started, std::nullopt, std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt, data, at(2025, 3, 1, 9, 30, 0));
  EXPECT_NE(input.find(R"(v={"a":[null,"q\"r"],"z":1.5})"), std::string::npos);
}

TEST(EventDigest, DetailValuesLaidOutAsTheJsonWriterDoes) {
  // Each value alone under one key: the digest input holds exactly gax_json::write's text, and the
  // digest is the SHA-256 of that input.
  const gax_json::Value values[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      12.5,
      -0.0,
      1e300,
      0.1,
      std::nan(""),
      "",
      "search",
      "quote\"in",
      "back\\slash",
      "tab\tnew\nline\x01\x1f",
      "del\x7f",
      "caf\xc3\xa9 \xf0\x9f\x98\x80",
      "bad \xff utf8 \xc3",
      gax_json::Value(boost::json::string_view("nul\0inside", 11)),
      gax_json::parse(R"({"b":[1,"x"],"a":{}})").value(),
      gax_json::parse("[]").value(),
  };
  const gax_base::Timestamp t = at(2025, 3, 1, 9, 30, 0);
  // A value is compared with the writer's text and then hashed, so the digest cannot drift from
  // the JSON that a journal row carries, including for numbers at the limits, NaN, control
  // characters and invalid UTF-8.
  for (const gax_json::Value& v : values) {
    EventData data;
    data["k"] = v;
    const std::string input = event_digest_input("p", EventKind::run_started, std::nullopt, std::nullopt, std::nullopt,
                                                 std::nullopt, std::nullopt, data, t);
    // One detail gives no US, so the details field is just k= and the value. Changing how gax_json
    // writes a value would therefore change the digests too.
    const std::string expected =
        "p" + RS + "\"run_started\"" + RS + RS + RS + "k=" + gax_json::write(v) + RS + "2025-03-01T09:30:00+00:00";
    EXPECT_EQ(input, expected) << gax_json::write(v);
    EXPECT_EQ(event_digest("p", EventKind::run_started, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, data, t),
              gax_base::sha256_hex(input))
        << gax_json::write(v);
  }
}

TEST(EventDigest, LongInputThenShortOneHashOnlyTheirOwnBytes) {
  // The input buffer is reused from event to event: a long input (past any buffer kept between
  // events, and one that grows it in the middle of a value) followed by short ones must leave
  // nothing of itself in the later digests.
  const gax_base::Timestamp t = at(2025, 3, 1, 9, 30, 0, 5);
  EventData big;
  big["a"] = std::string(100, 'x');
  // This value is far longer than its neighbours, and the nested value after it has to land behind
  // it intact once the buffer has grown.
  big["b"] = std::string(200000, 'y');
  big["c"] = gax_json::parse(R"({"q":"\"x\"","r":[1,2.5]})").value();
  EventData small;
  small["n"] = 1;
  // The order long, short, long, short covers shrinking back after a long input twice, as well as
  // growing again from a short one.
  for (const EventData* data : {&big, &small, &big, &small}) {
    const std::string input = event_digest_input("h", EventKind::state_changed, std::string("r"), std::nullopt,
                                                 std::nullopt, std::string("a"), std::nullopt, *data, t);
    EXPECT_EQ(event_digest("h", EventKind::state_changed, std::string("r"), std::nullopt, std::nullopt,
                           std::string("a"), std::nullopt, *data, t),
              gax_base::sha256_hex(input));
    // The tail is 36 characters: one RS and the 35 of the time, which are 19 for date and time, 10
    // for the point and nine digits, and 6 for the offset. Leftover bytes behind a short input
    // would push it out of place.
    EXPECT_EQ(input.substr(input.size() - 36), RS + "2025-03-01T09:30:00.000000005+00:00");
  }
}

TEST(EventDigest, ChainHashUnchangedForAKnownEvent) {
  // A digest recorded by an earlier build: journals written then must still verify.
  EventData data;
  data["duration_ms"] = 12.5;
  data["n"] = 123456;
  data["tool"] = "search";
  data["note"] = "caf\xc3\xa9 \"q\"";
  // The expected value is a literal, not a second computation. A change that altered
  // event_digest_input and event_digest in the same way would pass the comparisons between the two
  // but fail here. Changing this literal means that chains already on disk no longer verify.
  EXPECT_EQ(event_digest(std::string(64, 'a'), EventKind::action_succeeded, std::string("run-1"),
                         std::string("client-1"), std::nullopt, std::string("action-1"), std::string("proposal-1"),
                         data, at(2025, 3, 1, 9, 30, 0, 250001000)),
            "c74097520891c3ad2db697f86b8156be922074695bc1fb2db50b37cf221eb4f3");
}

TEST(EventDigest, FieldsOfEveryLengthLaidOutWhole) {
  // Ids, keys and plain string values of lengths around every copy width (none, a few bytes,
  // 4, 8, 16, 32 and past): the input holds each whole, and a chained append hashes that input.
  const gax_base::Timestamp t = at(2025, 3, 1, 9, 30, 0, 7000);
  // Zero is among the lengths on purpose: the proposal is then a present but empty string, and the
  // action id is just "A".
  for (const std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 64u, 100u}) {
    std::string text;
    // Steps through the alphabet by 7, starting at a letter that depends on the length, so that a
    // byte copied from the wrong place is visible. For n = 3 the text is "dkr", from the offsets
    // 3, 10 and 17.
    for (std::size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
    // The extra letter is put in front of some fields and behind others, so the fields reach
    // different lengths and alignments in the same event.
    const std::string run = "r" + text, client = text + "c", action = "A" + text, proposal = text;
    EventData data;
    data["k" + text] = text;
    data["z"] = 1;
    // Spelled out by hand rather than taken from the function under test. The key that starts with
    // k always sorts before z, so the order of the details holds for every length. 7000
    // nanoseconds are written as six digits, .000007.
    const std::string expected = "prev" + RS + "\"action_failed\"" + GS + run + US + client + US + RS + action + RS +
                                 proposal + RS + "k" + text + "=\"" + text + "\"" + US + "z=1" + RS +
                                 "2025-03-01T09:30:00.000007+00:00";
    EXPECT_EQ(
        event_digest_input("prev", EventKind::action_failed, run, client, std::nullopt, action, proposal, data, t),
        expected)
        << n;

    // Second half: the same fields go through a log, which builds the input on its own append
    // path. A new log per length makes every event the first of its chain, so the previous hash is
    // empty.
    EventLog log(gax_testing::ManualClock::make());
    log.set_chain_hashes(true);
    log.set_binding(EventBinding{run, client, std::nullopt});
    const Event& e = log.append(EventKind::action_failed, action, proposal, data);
    const std::string input = event_digest_input("", e.kind, e.run_id, e.client_id, e.policy_session_id, e.action_id,
                                                 e.proposal_id, e.data, e.timestamp);
    // Only the part between the kind and the time is compared, since the time comes from the log's
    // clock and not from t.
    EXPECT_NE(input.find(GS + run + US + client + US + RS + action + RS + proposal + RS + "k" + text + "=\"" + text +
                         "\"" + US + "z=1" + RS),
              std::string::npos)
        << n;
    EXPECT_EQ(*e.hash, gax_base::sha256_hex(input)) << n;
  }
}

TEST(EventLogBasics, NewLogIsPlain) {
  // Chaining, binding and journaling are all off until asked for. Compacting without a journal
  // reports false instead of failing in some other way.
  EventLog log(gax_testing::ManualClock::make());
  const Event& e = log.append(EventKind::run_started, std::nullopt, std::nullopt, {});
  EXPECT_FALSE(e.hash.has_value());
  EXPECT_FALSE(e.prev_hash.has_value());
  EXPECT_FALSE(e.run_id.has_value());
  EXPECT_EQ(log.events().size(), 1u);
  EXPECT_EQ(log.journal_lines(), 0u);
  EXPECT_FALSE(log.last_hash().has_value());
  EXPECT_FALSE(log.compact_journal());
}

TEST(EventLogBasics, BindingStampsEveryEvent) {
  EventLog log(gax_testing::ManualClock::make());
  // The binding belongs to the log and is copied into events as they are appended, while action
  // and proposal ids are given with each append.
  log.set_binding(EventBinding{"run-1", "client-1", std::nullopt});
  const Event& e = log.append(EventKind::action_validated, std::string("a1"), std::string("p1"), {});
  EXPECT_EQ(e.run_id, "run-1");
  EXPECT_EQ(e.client_id, "client-1");
  EXPECT_FALSE(e.policy_session_id.has_value());
  EXPECT_EQ(e.action_id, "a1");
  EXPECT_EQ(e.proposal_id, "p1");
}

TEST(EventLogChain, ChainLinksAndVerifies) {
  EventLog log(gax_testing::ManualClock::make());
  log.set_chain_hashes(true);
  log.set_binding(EventBinding{"r", "c", std::string("s")});
  const Event& first = log.append(EventKind::run_started, std::nullopt, std::nullopt, {});
  // The first link is an empty string that is present, which differs from the absent prev_hash of
  // an event appended without chaining.
  EXPECT_EQ(first.prev_hash, std::optional<std::string>(""));
  ASSERT_TRUE(first.hash.has_value());
  EXPECT_EQ(first.hash->size(), 64u);
  EXPECT_EQ(*first.hash, event_digest("", first.kind, first.run_id, first.client_id, first.policy_session_id,
                                      first.action_id, first.proposal_id, first.data, first.timestamp));
  // Copied out before the next append, so the comparison below does not depend on the first event
  // still being held.
  std::string h1 = *first.hash;
  EventData d;
  d["n"] = 2;
  const Event& second = log.append(EventKind::action_succeeded, std::string("a"), std::nullopt, std::move(d));
  EXPECT_EQ(second.prev_hash, h1);
  EXPECT_EQ(log.last_hash(), second.hash);

  std::vector<Event> events(log.events().begin(), log.events().end());
  // The second argument asks that the chain begin at its very first event, one with an empty
  // prev_hash. With false, the first event given may link to something that is not in the list.
  EXPECT_TRUE(verify_hash_chain(events, true).has_value());

  // A stored record that went through JSON still verifies (the +00:00 rendering is recomputed).
  std::vector<Event> reread;
  for (const Event& e : events) reread.push_back(gax_json::from_str<Event>(gax_json::to_string(e)).value());
  EXPECT_TRUE(verify_hash_chain(reread, true).has_value());

  // Tampering is caught.
  reread[1].data["n"] = 3;
  // Only the details were changed, so the links still match and the failure is found by
  // recomputing the hash of the event at index 1.
  auto bad = verify_hash_chain(reread, true);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().index, 1u);
  EXPECT_EQ(bad.error().reason, "hash mismatch");
  // Puts the true event back first, so that the changed prev_hash is the single fault. Here the
  // broken link is the reason given, not the hash.
  reread[1] = events[1];
  reread[1].prev_hash = std::string(64, '0');
  EXPECT_EQ(verify_hash_chain(reread, true).error().reason, "prev_hash does not link");
}

TEST(EventLogChain, ChainSurvivesTrimming) {
  EventLog log(gax_testing::ManualClock::make());
  log.set_chain_hashes(true);
  log.set_max_events(3);
  std::vector<std::string> hashes;
  for (int i = 0; i < 5; ++i)
    hashes.push_back(*log.append(EventKind::run_started, std::nullopt, std::nullopt, {}).hash);
  // Five appends under a cap of 3 evict events 0 and 1. The oldest one held is event 2, whose
  // prev_hash is the hash of event 1, that is hashes[1].
  ASSERT_EQ(log.events().size(), 3u);
  EXPECT_EQ(log.evicted_events(), 2u);
  EXPECT_EQ(log.events().front().prev_hash, hashes[1]);
  EXPECT_EQ(log.events().back().hash, hashes[4]);
  std::vector<Event> events(log.events().begin(), log.events().end());
  // The held tail is a sound chain in itself, but it does not reach back to the first event, so
  // asking for a full chain has to fail.
  EXPECT_TRUE(verify_hash_chain(events, false).has_value());
  EXPECT_FALSE(verify_hash_chain(events, true).has_value());
}

TEST(EventLogCap, EvictedEventStorageServesLaterEventsOfAnyLog) {
  // Two logs on one thread, appending in turn: the capped one evicts on every append and reuses
  // its slots. Every event held keeps its own contents, and a reference to an event stays valid
  // while later ones are appended.
  auto capped = std::make_unique<EventLog>(gax_testing::ManualClock::make());
  capped->set_chain_hashes(true);
  capped->set_max_events(2);
  EventLog growing(gax_testing::ManualClock::make());
  // This reference is kept through 199 further appends to the same log and is read again after the
  // loop.
  const Event& first = growing.append(EventKind::run_started, std::string("g-0"), std::nullopt, {{"i", 0}});
  for (int i = 1; i < 200; ++i) {
    capped->append(EventKind::action_succeeded, "c-" + std::to_string(i), std::nullopt, {{"i", i}});
    growing.append(EventKind::action_succeeded, "g-" + std::to_string(i), std::nullopt, {{"i", i}});
  }
  EXPECT_EQ(first.action_id, "g-0");
  // Destroys the capped log before the other is read. If an event of the growing log lay in
  // storage owned by this one, the checks below would find it damaged.
  capped.reset();
  ASSERT_EQ(growing.events().size(), 200u);
  for (std::size_t i = 0; i < growing.events().size(); ++i) {
    const Event& e = growing.events()[i];
    EXPECT_EQ(e.action_id, "g-" + std::to_string(i));
    EXPECT_EQ(e.data.at("i"), gax_json::Value(static_cast<std::int64_t>(i)));
  }
}

// Scripts of appends and evictions at both ends, checked step by step against a std::deque: the
// held events in order through every accessor, and each held event still at the address it had.
TEST(EventStoreSlots, MatchesADequeAndNeverMovesAnEvent) {
  // One step of a script, carried out n times.
  struct Op {
    char what;  // '+' append, '<' evict the oldest, '>' drop the newest
    std::size_t n;
  };
  // The scripts are written in terms of the chunk size, so they still hit the chunk edges if that
  // constant changes.
  constexpr std::size_t C = EventStore::kChunkSlots;
  // The sixth script, for example, adds 40C, evicts 39C - 3 to leave C + 3, adds 10C more and
  // evicts 11C, which leaves 3 events. The last one ends with an empty store, so moving an empty
  // store is covered too. No script may remove more events than it has added, since the model is
  // popped without a check.
  const std::vector<std::vector<Op>> scripts = {
      {{'+', 3 * C + 4}},
      {{'+', C + 1}, {'>', 2}, {'+', 5}, {'>', 4}, {'+', C}},            // back across a chunk edge
      {{'+', 2 * C}, {'<', 2 * C}, {'+', 1}, {'+', C}},                  // emptied at a chunk edge
      {{'+', C + 8}, {'<', C + 8}, {'+', C + 8}},                        // emptied inside a chunk
      {{'+', C + 1}, {'>', C + 1}, {'+', 2}},                            // emptied from the back
      {{'+', 40 * C}, {'<', 39 * C - 3}, {'+', 10 * C}, {'<', 11 * C}},  // old chunks dropped
      {{'+', 1}, {'<', 1}, {'+', 1}, {'<', 1}, {'+', 3}, {'>', 1}, {'<', 1}, {'>', 1}},
  };
  for (std::size_t si = 0; si < scripts.size(); ++si) {
    EventStore store;
    std::deque<std::string> model;
    // Address of each held event as it was when appended, kept in step with the model at both
    // ends.
    std::deque<const Event*> where;
    std::size_t next = 0;
    for (const Op& op : scripts[si]) {
      for (std::size_t k = 0; k < op.n; ++k) {
        if (op.what == '+') {
          Event& e = store.emplace_back();
          EXPECT_FALSE(e.action_id.has_value());  // a fresh slot holds a default event
          // The number runs on through the whole script and is not reused after removals, so a
          // stale event cannot pass for a new one by having the same id.
          e.action_id = "e" + std::to_string(next++);
          model.push_back(*e.action_id);
          where.push_back(&e);
        } else if (op.what == '<') {
          store.pop_front();
          model.pop_front();
          where.pop_front();
        } else {
          store.pop_back();
          model.pop_back();
          where.pop_back();
        }
        ASSERT_EQ(store.size(), model.size()) << si;
        ASSERT_EQ(store.empty(), model.empty());
        // front and back need at least one event, so they are compared only when the model has
        // some.
        if (!model.empty()) {
          EXPECT_EQ(store.front().action_id, model.front()) << si;
          EXPECT_EQ(store.back().action_id, model.back()) << si;
        }
      }
      // Size and ends are checked after every single append or removal; the full walk through
      // iterators and indexes is done once per step of the script.
      ASSERT_EQ(store.end() - store.begin(), static_cast<std::ptrdiff_t>(model.size()));
      std::size_t i = 0;
      for (const Event& e : store) {
        EXPECT_EQ(e.action_id, model[i]) << si << " at " << i;
        EXPECT_EQ(&e, where[i]) << si << " at " << i;
        EXPECT_EQ(&store[i], where[i]);
        ++i;
      }
      // Collected through the reverse iterators and compared with the model read backwards.
      std::vector<std::string> backwards;
      for (auto it = store.rbegin(); it != store.rend(); ++it) backwards.push_back(*it->action_id);
      EXPECT_TRUE(std::equal(backwards.begin(), backwards.end(), model.rbegin(), model.rend())) << si;
    }
    // Moving the store moves no event.
    EventStore moved(std::move(store));
    // The store moved from must be empty and not merely unspecified, and the events must now be
    // reachable through the new one at their old addresses.
    EXPECT_TRUE(store.empty());
    ASSERT_EQ(moved.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) EXPECT_EQ(&moved[i], where[i]);
    EventStore assigned;
    // Gives the target an event of its own, so the move assignment has something to drop. The size
    // check after it would show the extra event if it stayed.
    assigned.emplace_back().action_id = "replaced";
    assigned = std::move(moved);
    ASSERT_EQ(assigned.size(), model.size());
    for (std::size_t i = 0; i < model.size(); ++i) EXPECT_EQ(&assigned[i], where[i]);
  }
}

TEST(EventStoreSlots, IteratorsServeStandardAlgorithms) {
  EventStore store;
  for (int i = 0; i < 70; ++i) store.emplace_back().action_id = std::to_string(i);
  // Leaves 65 events with the ids 5 to 69. The first one no longer sits at the start of a chunk,
  // so the index arithmetic has to allow for that offset.
  store.pop_front(5);
  static_assert(std::random_access_iterator<EventStore::const_iterator>);
  auto it = std::find_if(store.begin(), store.end(), [](const Event& e) { return e.action_id == "40"; });
  ASSERT_NE(it, store.end());
  // Id 40 stands at position 40 - 5 = 35, and two further on is 42.
  EXPECT_EQ(it - store.begin(), 35);
  EXPECT_EQ(it[2].action_id, "42");
  EXPECT_EQ((store.end() - 1)->action_id, "69");
  EXPECT_TRUE(store.begin() < it);
  // Copies the events out through the iterator range, so the copy outlives the clear below.
  const std::vector<Event> copy(store.begin(), store.end());
  ASSERT_EQ(copy.size(), 65u);
  EXPECT_EQ(copy.front().action_id, "5");
  store.clear();
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(store.begin(), store.end());
}

TEST(EventLogCap, ChainAcrossChunkEdgesUnderEveryCap) {
  // Caps below, at and past a chunk's slots: the held events are the newest, in order, and their
  // chain verifies from the first one held.
  constexpr std::uint64_t C = EventStore::kChunkSlots;
  for (const std::uint64_t cap : {std::uint64_t{1}, std::uint64_t{2}, C - 1, C, C + 1, 2 * C + 3}) {
    EventLog log(gax_testing::ManualClock::make());
    log.set_chain_hashes(true);
    log.set_max_events(cap);
    // More than five chunks are appended, so each cap in the list sees evictions that cross chunk
    // edges.
    const std::uint64_t total = 5 * C + 7;
    std::vector<std::string> hashes;
    for (std::uint64_t i = 0; i < total; ++i) {
      // The hash is copied from the returned event at once, because under a small cap that event
      // is itself evicted soon afterwards; under a cap of 1 that happens on the next append.
      hashes.push_back(*log.append(EventKind::action_succeeded, std::to_string(i), std::nullopt,
                                   {{"i", static_cast<std::int64_t>(i)}})
                            .hash);
    }
    ASSERT_EQ(log.events().size(), cap);
    EXPECT_EQ(log.evicted_events(), total - cap);
    for (std::uint64_t i = 0; i < cap; ++i) {
      // The held events are the last cap ones, so index i holds the event numbered total - cap +
      // i.
      EXPECT_EQ(log.events()[i].action_id, std::to_string(total - cap + i)) << cap;
      EXPECT_EQ(log.events()[i].hash, hashes[total - cap + i]) << cap;
    }
    EXPECT_EQ(log.last_hash(), hashes.back());
    const std::vector<Event> held(log.events().begin(), log.events().end());
    EXPECT_TRUE(verify_hash_chain(held, false).has_value()) << cap;
  }
}

TEST(EventLogCap, AnEventBuiltFromAnEvictedOneKeepsNothingOfIt) {
  // Under a cap of one every append reuses the event just evicted: whatever the earlier event
  // had (scope, ids, details, hashes) and the new one lacks must be gone.
  EventLog log(gax_testing::ManualClock::make());
  log.set_max_events(1);
  const std::string long_id(80, 'x');
  log.set_chain_hashes(true);
  log.set_binding(EventBinding{long_id, "client-" + long_id, std::string("session")});
  // Fills every optional field as well as the details. The 80 character id makes strings that own
  // a larger buffer, so leftovers in a reused event would be plain to see.
  log.append(EventKind::action_succeeded, long_id, std::string("p"), {{"a", 1}, {"b", gax_json::Value(long_id)}});

  // Both settings are switched off so that the next event has nothing to write over the scope and
  // hash fields: they must be cleared, not just replaced.
  log.set_binding(std::nullopt);
  log.set_chain_hashes(false);
  const Event& bare = log.append(EventKind::run_started, std::nullopt, std::nullopt, {});
  EXPECT_EQ(log.evicted_events(), 1u);
  EXPECT_FALSE(bare.run_id || bare.client_id || bare.policy_session_id || bare.action_id || bare.proposal_id);
  EXPECT_TRUE(bare.data.empty());
  EXPECT_FALSE(bare.hash || bare.prev_hash);
  // A search of the whole JSON text catches traces in fields that are not named above. It works
  // because the text of a bare event contains no x of its own.
  EXPECT_EQ(gax_json::to_string(bare).find("x"), std::string::npos);

  log.set_chain_hashes(true);
  log.set_binding(EventBinding{"r", "c", std::nullopt});
  // The log still has a last hash, although the newest event was appended without one and the
  // hashed event before it was evicted. The chain state is kept apart from the held events.
  const std::string before = *log.last_hash();
  // Goes from a bare event back to a scoped one in the same slot. The fields that are left out,
  // session and proposal, must still be absent.
  const Event& scoped = log.append(EventKind::action_failed, std::string("a"), std::nullopt, {{"n", 2}});
  EXPECT_EQ(scoped.run_id, "r");
  EXPECT_FALSE(scoped.policy_session_id);
  EXPECT_FALSE(scoped.proposal_id);
  EXPECT_EQ(scoped.prev_hash, before);
  EXPECT_EQ(*scoped.hash, event_digest(before, scoped.kind, scoped.run_id, scoped.client_id, std::nullopt,
                                       scoped.action_id, std::nullopt, scoped.data, scoped.timestamp));
  EXPECT_EQ(log.last_hash(), scoped.hash);
}

TEST(EventLogClock, EventsAndSpansAreStampedByTheLogsClock) {
  auto clock = gax_testing::ManualClock::make();
  const auto t0 = std::chrono::sys_days{std::chrono::year{2029} / 2 / 28} + std::chrono::hours(12);
  clock->set_system(t0);
  EventLog log(clock);
  // Hides the calendar helper of the same name inside this test. It brings a system clock time to
  // the resolution of the stamps, so that the two can be compared.
  const auto at = [](std::chrono::system_clock::time_point t) {
    return std::chrono::time_point_cast<gax_base::TimestampDuration>(t);
  };
  EXPECT_EQ(log.append(EventKind::run_started, std::nullopt, std::nullopt, {}).timestamp, at(t0));
  const std::string id = log.begin_span("action", "trace", std::nullopt, {});
  // The clock moves while the span is open. Its start must keep the old time, and both its end and
  // the next event must take the new one.
  clock->advance(std::chrono::seconds(3));
  log.end_span(id, SpanStatus::ok);
  EXPECT_EQ(log.append(EventKind::run_completed, std::nullopt, std::nullopt, {}).timestamp,
            at(t0 + std::chrono::seconds(3)));
  ASSERT_EQ(log.spans().size(), 1u);
  EXPECT_EQ(log.spans()[0].start_time, at(t0));
  EXPECT_EQ(log.spans()[0].end_time, at(t0 + std::chrono::seconds(3)));
}

TEST(EventLogCap, MovedLogKeepsItsEventsInPlace) {
  EventLog log(gax_testing::ManualClock::make());
  // After 100 appends under this cap the held events are 60 to 99.
  log.set_max_events(40);
  const Event* last = nullptr;
  for (int i = 0; i < 100; ++i) last = &log.append(EventKind::run_started, std::to_string(i), std::nullopt, {});
  EventLog moved(std::move(log));
  // The address was taken before the move, so equality shows that the event itself stayed where it
  // was.
  EXPECT_EQ(&moved.events().back(), last);
  EXPECT_EQ(moved.events().back().action_id, "99");
  // The cap moves along with the log: this append evicts event 60, so the oldest one held becomes
  // 61.
  moved.append(EventKind::run_completed, std::nullopt, std::nullopt, {});
  EXPECT_EQ(last->action_id, "99");  // still held: only the oldest was evicted
  EXPECT_EQ(moved.events().front().action_id, "61");
}

TEST(EventLogCap, ZeroCapMeansNoCap) {
  EventLog log(gax_testing::ManualClock::make());
  // Zero has to be handled as a case of its own. Taken literally it would evict each event as soon
  // as it was appended.
  log.set_max_events(0);
  for (int i = 0; i < 3; ++i) log.append(EventKind::run_started, std::nullopt, std::nullopt, {});
  EXPECT_EQ(log.events().size(), 3u);
  EXPECT_EQ(log.evicted_events(), 0u);
}

TEST(EventLogCost, MeteredAppendsAndRunningCost) {
  EventLog log(gax_testing::ManualClock::make());
  EventData d;
  // This cost clashes with the metered one. The usage values win over details of the same name, so
  // the running total gets 0.25 and not 9, while unrelated details are kept.
  d["cost_usd"] = 9;
  d["keep"] = "me";
  const Event& e = log.append_metered(EventKind::action_succeeded, std::string("a"), std::nullopt, std::move(d),
                                      EventUsage{std::nan(""), 3, 4, 0.25});
  // The duration was NaN, which JSON cannot express, so it is kept as null. The key is still
  // there.
  EXPECT_TRUE(e.data.at("duration_ms").is_null());
  EXPECT_EQ(e.data.at("tokens_in").as_uint64(), 3u);
  EXPECT_EQ(e.data.at("tokens_out").as_uint64(), 4u);
  EXPECT_EQ(e.data.at("cost_usd").as_double(), 0.25);
  EXPECT_EQ(e.data.at("keep").as_string(), "me");
  EXPECT_DOUBLE_EQ(log.total_cost_usd(), 0.25);

  EventData integer_cost;
  // Costs are also picked up from plain appends, and an integer counts as well as a floating point
  // number. The text "5" further down is not a number and adds nothing, so the total is 0.25 + 2 =
  // 2.25.
  integer_cost["cost_usd"] = 2;
  log.append(EventKind::inference_metered, std::nullopt, std::nullopt, std::move(integer_cost));
  EventData text_cost;
  text_cost["cost_usd"] = "5";
  log.append(EventKind::inference_metered, std::nullopt, std::nullopt, std::move(text_cost));
  EXPECT_DOUBLE_EQ(log.total_cost_usd(), 2.25);
}

TEST(EventLogSpans, BeginAndEnd) {
  EventLog log(gax_testing::ManualClock::make());
  EventData attrs;
  attrs["proposal_id"] = "p";
  std::string id = log.begin_span("proposal.execute", "trace", std::nullopt, attrs);
  // The length of a UUID in its hyphenated form.
  EXPECT_EQ(id.size(), 36u);
  ASSERT_EQ(log.spans().size(), 1u);
  EXPECT_FALSE(log.spans()[0].end_time.has_value());

  // An id that names no span is ignored: there is no error, and the open span stays open.
  log.end_span("no-such-span", SpanStatus::ok);
  EXPECT_FALSE(log.spans()[0].end_time.has_value());

  log.end_span(id, SpanStatus::error);
  ASSERT_TRUE(log.spans()[0].end_time.has_value());
  auto first_end = *log.spans()[0].end_time;
  EXPECT_EQ(log.spans()[0].status, SpanStatus::error);
  // Ending a span a second time is allowed. It sets the end time again and replaces the status,
  // and passing no status clears the earlier one.
  log.end_span(id, std::nullopt);
  // Not earlier is all that can be asked here, as the test does not advance the clock between the
  // two calls.
  EXPECT_GE(*log.spans()[0].end_time, first_end);
  EXPECT_FALSE(log.spans()[0].status.has_value());
}

// Spans are found by id whatever the order they end in, among many open at once.
TEST(EventLogSpans, ManyOpenSpansEndInAnyOrder) {
  EventLog log(gax_testing::ManualClock::make());
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(log.begin_span("action", "trace", std::nullopt, {}));
  // Ends the spans at even positions from the front, leaving an open span between each two that
  // are closed.
  for (std::size_t i = 0; i < ids.size(); i += 2) log.end_span(ids[i], SpanStatus::ok);
  // Ends the odd ones from the back: i = 1 gives position 999, i = 3 gives 997, down to 1.
  // Together the two loops end every span once.
  for (std::size_t i = 1; i < ids.size(); i += 2) log.end_span(ids[ids.size() - i], SpanStatus::error);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(log.spans()[i].id, ids[i]);
    ASSERT_TRUE(log.spans()[i].end_time.has_value()) << i;
    EXPECT_EQ(log.spans()[i].status, i % 2 == 0 ? SpanStatus::ok : SpanStatus::error) << i;
  }
  EventLog moved = std::move(log);
  // The lookup by id must still work after the log was moved. Span 7 had ended with an error, so a
  // cleared status shows that this call found it.
  moved.end_span(ids[7], std::nullopt);
  EXPECT_FALSE(moved.spans()[7].status.has_value());
}

// A span keeps its name, trace and parent as given; spans that share them (every action span of
// a run) share one copy of each text held by the log, after moves of the log too.
TEST(EventLogSpans, SpansShareTheirNameTraceAndParentTexts) {
  EventLog log(gax_testing::ManualClock::make());
  const std::string trace(40, 't');
  const std::string parent = log.begin_span("proposal.execute", trace, std::nullopt, {});
  // The names, trace and parent are equal in all of these, while the action_id differs, so sharing
  // must be confined to the common texts.
  for (int i = 0; i < 300; ++i) log.begin_span("action.tool_call", trace, parent, {{"action_id", gax_json::Value(i)}});
  log.begin_span("action.state_write", "other-trace", std::string("other-parent"), {});
  EventLog moved = std::move(log);
  const auto& spans = moved.spans();
  ASSERT_EQ(spans.size(), 302u);
  EXPECT_EQ(spans[0].name(), "proposal.execute");
  EXPECT_EQ(spans[0].trace_id(), trace);
  EXPECT_FALSE(spans[0].parent_id().has_value());
  for (std::size_t i = 1; i <= 300; ++i) {
    ASSERT_EQ(spans[i].name(), "action.tool_call");
    // Compared by content only. The parent comes back as a view made for the call, so there is no
    // address of a shared string to compare.
    ASSERT_EQ(spans[i].parent_id(), std::optional<std::string_view>(parent));
    ASSERT_EQ(spans[i].attributes.at("action_id"), gax_json::Value(static_cast<std::int64_t>(i - 1)));
    // One copy of each shared text.
    ASSERT_EQ(&spans[i].trace_id(), &spans[0].trace_id());
    // Measured against span 1 and not span 0, because the first span has a name of its own. The
    // trace is common to both, so that one can be compared with span 0.
    ASSERT_EQ(&spans[i].name(), &spans[1].name());
  }
  EXPECT_EQ(spans[301].name(), "action.state_write");
  EXPECT_EQ(spans[301].trace_id(), "other-trace");
  EXPECT_EQ(spans[301].parent_id(), std::optional<std::string_view>("other-parent"));
}

// Only a span's own id, as it was handed out, ends it: other spellings of the same UUID and texts
// that are no UUID name no span.
TEST(EventLogSpans, OnlyTheIdAsWrittenEndsASpan) {
  EventLog log(gax_testing::ManualClock::make());
  const std::string id = log.begin_span("action", "trace", std::nullopt, {});
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string unhyphenated = id;
  std::erase(unhyphenated, '-');
  std::string shifted = id;  // a hyphen moved
  // Position 8 holds the first hyphen of the 8-4-4-4-12 form. Swapping it with its neighbour keeps
  // the length and the characters, so a parser that merely drops hyphens would read the same UUID.
  std::swap(shifted[8], shifted[9]);
  // The list also holds texts one character too short and one too long, and two of the right
  // length that contain no hex digits at all.
  for (const std::string& other :
       {upper, unhyphenated, shifted, id.substr(0, 35), id + "0", std::string(36, '-'), std::string(36, 'g')}) {
    log.end_span(other, SpanStatus::error);
    EXPECT_FALSE(log.spans()[0].end_time.has_value()) << other;
  }
  // Shows that the span could still be ended, so the refusals above were due to the spelling and
  // not to the span.
  log.end_span(id, SpanStatus::ok);
  EXPECT_EQ(log.spans()[0].status, SpanStatus::ok);
}

// A file system whose compaction steps can be made to fail.
class FailingCompactionFs : public gax_testing::FaultFileEnv {
 public:
  // Read at each rename, so a test can attach and append normally first and let only a later
  // compaction fail.
  bool fail_replace = false;
  gax_base::OsResult<gax_base::File> create_private_file(const fs::path& p) override {
    // Remembers the path before the file is created. After a compaction this is the name of its
    // temporary file, which the test could not know otherwise.
    last_temp = p;
    return FaultFileEnv::create_private_file(p);
  }
  gax_base::OsResult<> rename_private_file(const fs::path& t, const fs::path& d) override {
    // Fails without calling the base class, so neither the temporary nor the journal is touched by
    // the rename.
    if (fail_replace) return std::unexpected(gax_base::OsError::other("injected replace failure"));
    return FaultFileEnv::rename_private_file(t, d);
  }
  fs::path last_temp;
};

TEST(EventLogJournal, RowsReachTheFileAndCountAsJournalLines) {
  TempDir dir;
  fs::path path = dir.path() / "events.jsonl";
  EventLog log(gax_testing::ManualClock::make());
  log.set_chain_hashes(true);
  auto rec = log.attach_journal(path);
  ASSERT_TRUE(rec.has_value()) << rec.error();
  for (int i = 0; i < 4; ++i) log.append(EventKind::action_executing, std::to_string(i), std::nullopt, {});
  EXPECT_EQ(log.journal_lines(), 4u);
  // Detaching comes before the read: until then the rows may still be on their way through the
  // writer.
  log.detach_journal();
  auto contents = read_event_journal(path);
  ASSERT_TRUE(contents.has_value());
  ASSERT_EQ(contents->events.size(), 4u);
  EXPECT_TRUE(verify_hash_chain(contents->events, true).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The journal must be readable and writable by its owner alone. The mask leaves out the file
  // type bits that stat also reports.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A file system whose reads answer with what the test says.
class ScriptedReadEnv : public gax_base::FileEnv {
 public:
  // The answer is one of three kinds: a text for a file that was read, no value for a file that
  // does not exist, or an error.
  explicit ScriptedReadEnv(gax_base::OsResult<std::optional<std::string>> answer) : answer_(std::move(answer)) {}
  gax_base::OsResult<std::optional<std::string>> read_file(const fs::path& path) override {
    paths.push_back(path);
    // Returns a copy, so the same answer is given however often it is asked for.
    return answer_;
  }
  std::vector<fs::path> paths;

 private:
  gax_base::OsResult<std::optional<std::string>> answer_;
};

TEST(EventLogJournal, ReadingAJournalGoesThroughTheFileEnv) {
  EventLog source(gax_testing::ManualClock::make());
  source.set_chain_hashes(true);
  source.append(EventKind::action_executing, "a1", std::nullopt, {});
  // The row is made from a real event, so the test does not have to know the layout of a journal
  // line.
  const std::string row = gax_json::to_string(source.events().front());

  auto rows = std::make_shared<ScriptedReadEnv>(std::optional<std::string>(row + "\n"));
  auto read = read_event_journal("/journal/events.jsonl", rows);
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->events.size(), 1u);
  EXPECT_EQ(read->events[0].action_id, std::optional<std::string>("a1"));
  // The exact list shows that the path was passed on unchanged and that the file was read just
  // once.
  EXPECT_EQ(rows->paths, std::vector<fs::path>{"/journal/events.jsonl"});

  // A missing file counts as an empty journal and not as an error, in contrast to the failed read
  // below, whose message is passed on as the error text.
  auto missing = read_event_journal("/journal/events.jsonl", std::make_shared<ScriptedReadEnv>(std::nullopt));
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->events.empty());

  auto failing = std::make_shared<ScriptedReadEnv>(std::unexpected(gax_base::OsError::from_errno(EIO)));
  auto failed = read_event_journal("/journal/events.jsonl", failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), gax_base::OsError::from_errno(EIO).message());
}

TEST(EventLogJournal, InertWriterStillCountsRows) {
  EventLog log(gax_testing::ManualClock::make());
  TempDir dir;
  fs::path path = dir.path() / "events.jsonl";
  // Attaches normally first, so that the log has a writer whose place the one without a thread can
  // take.
  auto rec = log.attach_journal(path, JournalAttachOptions{.recover_events = false, .env = nullptr});
  ASSERT_TRUE(rec.has_value());
  // Replace the writer with one whose thread could not start.
  *log.journal_writer() = JournalWriter::spawn(
      path,
      JournalWriterOptions{.env = nullptr, .start_thread = [](std::string, std::function<void()>) -> std::thread {
                             throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                           }});
  // The exception from start_thread does not leave spawn. It ends in a writer that has no sender.
  EXPECT_FALSE(log.journal_writer()->has_sender());
  log.append(EventKind::run_started, std::nullopt, std::nullopt, {});
  // The log counts the row itself on append, so the count says how many rows were handed over, not
  // how many reached the disk.
  EXPECT_EQ(log.journal_lines(), 1u);
}

TEST(EventLogJournal, CompactionThresholds) {
  struct Case {
    std::uint64_t cap;
    int rows;
    bool compacts;
  };
  // Both cases append the cap plus 1024 rows. That surplus triggers a compaction at a cap of 100
  // but not at 4000, so the threshold depends on the cap and not on a fixed surplus alone.
  for (const Case& c : {Case{100, 1124, true}, Case{4000, 5024, false}}) {
    TempDir dir;
    fs::path path = dir.path() / "events.jsonl";
    EventLog log(gax_testing::ManualClock::make());
    log.set_max_events(c.cap);
    ASSERT_TRUE(log.attach_journal(path).has_value());
    for (int i = 0; i < c.rows; ++i) log.append(EventKind::run_started, std::nullopt, std::nullopt, {});
    if (c.compacts) {
      // Equality with the cap also fixes the moment: had the compaction come one row earlier, the
      // last append would have made it 101.
      EXPECT_EQ(log.journal_lines(), c.cap) << c.cap;
    } else {
      EXPECT_EQ(log.journal_lines(), static_cast<std::uint64_t>(c.rows)) << c.cap;
    }
    log.detach_journal();
    std::string text = read_file(path);
    EXPECT_EQ(count_lines(text), c.compacts ? c.cap : static_cast<std::uint64_t>(c.rows));
  }
}

TEST(EventLogJournal, CompactionRewritesHeldEventsAndKeepsTheWriterGoing) {
  TempDir dir;
  fs::path path = dir.path() / "events.jsonl";
  EventLog log(gax_testing::ManualClock::make());
  log.set_chain_hashes(true);
  ASSERT_TRUE(log.attach_journal(path).has_value());
  for (int i = 0; i < 10; ++i) log.append(EventKind::run_started, std::to_string(i), std::nullopt, {});
  log.set_max_events(4);
  log.append(EventKind::run_completed, std::nullopt, std::nullopt, {});  // trims, below the compaction threshold
  // Trimming affects only the events in memory. All 11 rows stay in the journal until it is
  // compacted.
  EXPECT_EQ(log.journal_lines(), 11u);
  EXPECT_TRUE(log.compact_journal());
  // The four held events are 7, 8, 9 and the completed one, and the journal now has exactly their
  // rows.
  EXPECT_EQ(log.journal_lines(), 4u);
  log.append(EventKind::run_started, std::string("after"), std::nullopt, {});
  log.detach_journal();
  auto contents = read_event_journal(path).value();
  // The append after the compaction evicts event 7 from memory, but its row stays in the file, so
  // the journal has five rows and begins with 7.
  ASSERT_EQ(contents.events.size(), 5u);
  EXPECT_EQ(contents.events.front().action_id, "7");
  EXPECT_EQ(contents.events.back().action_id, "after");
  // The first row links to event 6, which is no longer in the file, so a full chain cannot be
  // asked for.
  EXPECT_TRUE(verify_hash_chain(contents.events, false).has_value());
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "events.jsonl");  // no temporary left behind
  }
}

TEST(EventLogJournal, FailedCompactionKeepsTheOldJournalAndRemovesTheTemp) {
  TempDir dir;
  fs::path path = dir.path() / "events.jsonl";
  auto failing = std::make_shared<FailingCompactionFs>();
  EventLog log(gax_testing::ManualClock::make());
  ASSERT_TRUE(log.attach_journal(path, JournalAttachOptions{.recover_events = true, .env = failing}).has_value());
  for (int i = 0; i < 6; ++i) log.append(EventKind::run_started, std::nullopt, std::nullopt, {});
  log.set_max_events(2);
  log.append(EventKind::run_started, std::nullopt, std::nullopt, {});
  // Set only now, so that attaching and the seven appends run without faults.
  failing->fail_replace = true;
  EXPECT_FALSE(log.compact_journal());
  // The count stays at the rows of the old journal. Resetting it to the two held events would
  // misstate what is in the file.
  EXPECT_EQ(log.journal_lines(), 7u);
  EXPECT_TRUE(failing->last_temp.filename().string().starts_with(".events.jsonl.compact-"));
  EXPECT_FALSE(fs::exists(failing->last_temp));
  log.append(EventKind::run_completed, std::nullopt, std::nullopt, {});  // the restarted writer still works
  log.detach_journal();
  // The seven old rows and the one appended after the failure, which shows that the writer still
  // adds to the original file.
  EXPECT_EQ(count_lines(read_file(path)), 8u);
}

TEST(EventLogJournal, AttachRecoversEventsAndContinuesTheChain) {
  TempDir dir;
  fs::path path = dir.path() / "events.jsonl";
  std::string last;
  {
    EventLog log(gax_testing::ManualClock::make());
    log.set_chain_hashes(true);
    ASSERT_TRUE(log.attach_journal(path).has_value());
    // The hash is copied on each round, since the log and its events are gone when the block ends.
    for (int i = 0; i < 3; ++i) last = *log.append(EventKind::run_started, std::nullopt, std::nullopt, {}).hash;
  }
  // A torn row, as a crash in the middle of a write would leave.
  {
    // Opened for appending, so the three good rows stay in place and the fragment has no newline
    // after it.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << R"({"kind":"run_sta)";
  }
  EventLog log(gax_testing::ManualClock::make());
  log.set_chain_hashes(true);
  auto rec = log.attach_journal(path);
  ASSERT_TRUE(rec.has_value()) << rec.error();
  // The torn row does not make the attach fail. It is reported separately and is not among the
  // recovered rows.
  EXPECT_EQ(rec->rows, 3u);
  EXPECT_TRUE(rec->torn_tail);
  EXPECT_EQ(log.last_hash(), last);
  const Event& next = log.append(EventKind::run_completed, std::nullopt, std::nullopt, {});
  // The chain goes on from the last whole row, so the torn one takes no part in it.
  EXPECT_EQ(next.prev_hash, last);
  log.detach_journal();

  // The writer closed the torn line before its row; the torn line is now a complete, unreadable one.
  std::string text = read_file(path);
  EXPECT_NE(text.find("{\"kind\":\"run_sta\n{\"kind\":\"run_completed\""), std::string::npos);
  auto contents = read_event_journal(path).value();
  EXPECT_EQ(contents.events.size(), 4u);
  EXPECT_EQ(contents.unreadable_lines, 1u);
  EXPECT_FALSE(contents.torn_tail);
  EXPECT_TRUE(verify_hash_chain(contents.events, true).has_value());
}

// Ids and detail keys that are not UTF-8 are journaled with U+FFFD in their place; the chain is
// made over that stored form, so a re-attach verifies it and continues from it.
TEST(EventLogJournal, TextThatIsNotUtf8IsHashedAsStored) {
  // One place where foreign bytes can enter an event. Each case puts them into a single kind of
  // field and leaves the others plain.
  struct Case {
    std::string name;
    std::optional<std::string> action_id, proposal_id;
    std::string key;
    std::optional<EventBinding> binding;
  };
  const Case cases[] = {
      {"action id", std::string("act-\xff"), std::nullopt, "k", std::nullopt},
      {"proposal id", std::nullopt, std::string("p\xc3"), "k", std::nullopt},
      {"detail key", std::nullopt, std::nullopt, "k\xe2\x82", std::nullopt},
      {"binding", std::nullopt, std::nullopt, "k", EventBinding{"run\xfe", "c\x80", std::string("s\xed\xa0\x80")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "events.jsonl";
    std::string last;
    {
      EventLog log(gax_testing::ManualClock::make());
      log.set_chain_hashes(true);
      log.set_binding(c.binding);
      ASSERT_TRUE(log.attach_journal(path).has_value());
      EventData d;
      d[c.key] = "v";
      // The event returned is already in its stored form, with the bad bytes replaced, and not in
      // the form that was passed in.
      const Event& ev = log.append(EventKind::action_executing, c.action_id, c.proposal_id, d);
      if (ev.action_id) {
        EXPECT_TRUE(gax_base::is_valid_utf8(*ev.action_id));
      }
      // A second event with the same bad text makes a link between two such events, so the link is
      // tested along with the hash.
      last = *log.append(EventKind::action_succeeded, c.action_id, c.proposal_id, d).hash;
      EXPECT_TRUE(verify_hash_chain(std::vector<Event>(log.events().begin(), log.events().end()), true).has_value());
    }
    EventLog log(gax_testing::ManualClock::make());
    log.set_chain_hashes(true);
    auto rec = log.attach_journal(path);
    ASSERT_TRUE(rec.has_value()) << rec.error();
    EXPECT_EQ(rec->rows, 2u);
    EXPECT_EQ(log.last_hash(), last);
    const std::string text = read_file(path);
    // Makes sure that the replacement character really is in the file, so the case did test a
    // replaced text.
    EXPECT_NE(text.find("\xEF\xBF\xBD"), std::string::npos);
  }
}

// Keys of nested detail objects that are not UTF-8 are written with U+FFFD in their place. Keys
// that would then read alike are made distinct before the event is hashed and written, so the
// re-read row is the hashed one and no member is lost.
TEST(EventLogJournal, NestedKeysThatReadAlikeOnceWrittenAreMadeDistinct) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  auto parse = [](std::string_view text) { return boost::json::parse(text); };
  // The detail as it is passed in and the form expected to be hashed, held and written.
  struct Case {
    const char* name;
    gax_json::Value detail;
    gax_json::Value stored;
  } cases[] = {
      {"two foreign keys", boost::json::object{{"\xff", 1}, {"\xfe", 2}},
       parse("{\"" + R + "\":1,\"" + R + " (2)\":2}")},
      {"a foreign key meets a written one", boost::json::object{{"\xff", 1}, {R, 2}},
       parse("{\"" + R + " (2)\":1,\"" + R + "\":2}")},
      {"the suffix is taken too", boost::json::object{{"\xff", 1}, {R + " (2)", 2}, {"\xfe", 3}},
       parse("{\"" + R + "\":1,\"" + R + " (2)\":2,\"" + R + " (3)\":3}")},
      {"deep in arrays and objects",
       boost::json::array{boost::json::object{{"a", boost::json::object{{"x\xc3", 1}, {"x\xe2\x82", 2}}}}},
       parse("[{\"a\":{\"x" + R + "\":1,\"x" + R + " (2)\":2}}]")},
      {"one foreign key alone keeps its written form", boost::json::object{{"\xff", 1}, {"b", 2}},
       parse("{\"" + R + "\":1,\"b\":2}")},
  };
  // In the first case both keys turn into the same replacement character, so the second one gets "
  // (2)". In the next case the key that was valid from the start keeps its name and the foreign
  // one takes the suffix, although it comes first. In the third, " (2)" is already in use, so the
  // numbering goes on to " (3)".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir.path() / "events.jsonl";
    std::string last;
    gax_json::Value kept;
    {
      EventLog log(gax_testing::ManualClock::make());
      log.set_chain_hashes(true);
      ASSERT_TRUE(log.attach_journal(path).has_value());
      EventData d;
      d["n"] = c.detail;
      const Event& ev = log.append(EventKind::action_executing, std::string("a"), std::nullopt, d);
      // The change is already visible in the event held in memory, so memory and journal agree.
      EXPECT_EQ(ev.data.at("n"), c.stored);
      // Hashed over exactly the stored form: the layout of events that were valid before is kept.
      EventData stored;
      stored["n"] = c.stored;
      EXPECT_EQ(*ev.hash, event_digest("", ev.kind, std::nullopt, std::nullopt, std::nullopt, ev.action_id,
                                       std::nullopt, stored, ev.timestamp));
      last = *ev.hash;
      kept = ev.data.at("n");
    }
    EventLog log(gax_testing::ManualClock::make());
    log.set_chain_hashes(true);
    auto rec = log.attach_journal(path);
    ASSERT_TRUE(rec.has_value()) << rec.error();
    EXPECT_EQ(rec->rows, 1u);
    EXPECT_EQ(log.last_hash(), last);
    // The recovered event has the same detail as the one held before, so no member was lost to a
    // repeated key on the way through the file.
    EXPECT_EQ(log.events().back().data.at("n"), kept);
  }
}

TEST(EventLogJournal, AttachRefusesATamperedChain) {
  TempDir dir;
  fs::path path = dir.path() / "events.jsonl";
  {
    EventLog log(gax_testing::ManualClock::make());
    log.set_chain_hashes(true);
    ASSERT_TRUE(log.attach_journal(path).has_value());
    EventData d;
    // A value that is easy to find in the text of the row and can be changed without changing its
    // length.
    d["amount"] = 10;
    log.append(EventKind::run_started, std::nullopt, std::nullopt, d);
    log.append(EventKind::run_completed, std::nullopt, std::nullopt, {});
  }
  std::string text = read_file(path);
  auto pos = text.find("\"amount\":10");
  ASSERT_NE(pos, std::string::npos);
  // The 11 characters are the quoted name, the colon and two digits. The row stays valid JSON, so
  // it is the hash and not the parser that has to refuse it.
  text.replace(pos, 11, "\"amount\":99");
  {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
  }
  EventLog log(gax_testing::ManualClock::make());
  log.set_chain_hashes(true);
  auto rec = log.attach_journal(path);
  ASSERT_FALSE(rec.has_value());
  // The reason found by verify_hash_chain must reach the caller as part of the error text.
  EXPECT_NE(rec.error().find("hash mismatch"), std::string::npos) << rec.error();
}

TEST(EventLogJournal, AttachRefusesASymlinkedJournal) {
  TempDir dir;
  fs::path target = dir.path() / "target.jsonl";
  { std::ofstream(target) << ""; }
  fs::path link = dir.path() / "events.jsonl";
  // The target is an existing regular file, so the refusal is due to the link and not to something
  // missing behind it.
  fs::create_symlink(target, link);
  EventLog log(gax_testing::ManualClock::make());
  EXPECT_FALSE(log.attach_journal(link).has_value());
}

// A forked child keeps its inherited log's events in memory, while the journal stays its parent's:
// the child neither appends to it, nor rewrites it, nor waits on the parent's writer.
TEST(EventLogJournal, AJournalAForkedChildInheritedIsLeftToItsParent) {
  TempDir dir;
  fs::path path = dir.path() / "events.jsonl";
  EventLog log(gax_testing::ManualClock::make());
  log.set_chain_hashes(true);
  ASSERT_TRUE(log.attach_journal(path).has_value());
  for (int i = 0; i < 4; ++i) log.append(EventKind::run_started, std::to_string(i), std::nullopt, {});
  log.set_max_events(2);
  // Waits until this row is durable, so the file holds its five rows before the process forks and
  // the count further down is definite.
  ASSERT_TRUE(log.append_durable(EventKind::run_completed, std::nullopt, std::nullopt, {}).durable.has_value());
  // A failed expectation in the child would not be seen by the parent, so the checks there return
  // a code: 10, 11 and 12 tell which one failed, and 0 means that all held.
  const int status = gax_testing::child_status([&] {
    // The durable append must answer with an error instead of waiting. A fork copies only the
    // calling thread, so the child has no writer thread that could confirm the row. The event is
    // kept in the child's memory all the same.
    DurableAppend r = log.append_durable(EventKind::run_started, std::string("child"), std::nullopt, {});
    if (r.durable || r.durable.error().find("was forked") == std::string::npos) return 10;
    if (r.event == nullptr || r.event->action_id != "child") return 11;
    log.append(EventKind::run_completed, std::nullopt, std::nullopt, {});
    if (log.compact_journal()) return 12;
    // Has to return as well: waiting for the writer to finish would hang the child.
    log.detach_journal();
    return 0;
  });
  EXPECT_EQ(status, 0);
  // Still the four rows and the durable one, with nothing added or rewritten by the child.
  EXPECT_EQ(count_lines(read_file(path)), 5u);
  EXPECT_TRUE(log.compact_journal());
  log.append(EventKind::run_started, std::string("parent"), std::nullopt, {});
  log.detach_journal();
  auto contents = read_event_journal(path).value();
  // The cap of 2 leaves two rows after the parent's compaction, and the row appended afterwards
  // makes three.
  ASSERT_EQ(contents.events.size(), 3u);
  EXPECT_EQ(contents.events.back().action_id, "parent");
  EXPECT_TRUE(verify_hash_chain(contents.events, false).has_value());
}

TEST(EventLogJournal, DurableAppendWithoutJournalKeepsTheEvent) {
  EventLog log(gax_testing::ManualClock::make());
  DurableAppend r = log.append_durable(EventKind::run_started, std::nullopt, std::nullopt, {});
  ASSERT_NE(r.event, nullptr);
  // Without a journal there is nothing to make the event durable, so that part reports an error,
  // yet the event itself is appended and returned. A caller must not append it again on this
  // error, or it would be held twice.
  EXPECT_FALSE(r.durable.has_value());
  EXPECT_EQ(log.events().size(), 1u);
}

}  // namespace
}  // namespace gax_eventlog
