// Events of the run log: the record, its 53 kinds, usage accessors and JSON Lines reading.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "gax_base/time.hpp"
#include "gax_json/value.hpp"

namespace gax_eventlog {

enum class EventKind : std::uint8_t {
  run_started,
  run_cancellation_requested,
  run_cancellation_result,
  proposal_received,
  proposal_completed,
  action_validated,
  action_rejected,
  action_executing,
  action_succeeded,
  action_failed,
  action_skipped,
  action_retrying,
  action_deduplicated,
  policy_violation,
  state_changed,
  state_snapshot,
  state_committed,
  state_rollback,
  skill_distilled,
  skill_evolved,
  skill_deprecated,
  evolution_triggered,
  candidate_promoted,
  candidate_rejected,
  consolidated,
  proactive_memory_maintained,
  proactive_memory_intervention,
  replan_attempted,
  replan_proposal_received,
  replan_rejected,
  replan_exhausted,
  voice_fast_turn_started,
  voice_fast_turn_ended,
  voice_sidecar_resolved,
  voice_sidecar_failed,
  voice_sidecar_timed_out,
  voice_turn_cancelled,
  voice_bridge_played,
  gate_accepted,
  gate_rejected,
  model_fallback,
  session_scope,
  permission_decision,
  approval_recorded,
  branch_decision,
  alternative_rejected,
  inference_metered,
  transaction_conflict,
  admission_gate_decision,
  tool_receipt_hallucination,
  goal_evaluated,
  turn_completed,
  run_completed,
};

inline constexpr std::size_t kEventKindCount = 53;

// The snake_case name of a kind ("proposal_received").
std::string_view event_kind_name(EventKind kind);
std::optional<EventKind> event_kind_from_name(std::string_view name);

// Details of an event: a map from text keys to JSON values, kept sorted by key bytes (which the
// hash chain and the written rows need). Stored flat, in one allocation: events hold a handful of
// entries and a run appends many events, so a node per entry cost more than everything else an
// append does. The interface is that of std::map where callers use it.
class EventData {
 public:
  using key_type = std::string;
  using mapped_type = gax_json::Value;
  using value_type = std::pair<std::string, gax_json::Value>;
  using size_type = std::size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;
  using reverse_iterator = std::vector<value_type>::reverse_iterator;
  using const_reverse_iterator = std::vector<value_type>::const_reverse_iterator;

  EventData() = default;
  // Like std::map, a repeated key keeps its first value.
  EventData(std::initializer_list<std::pair<const std::string, gax_json::Value>> items);
  template <class It>
  EventData(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }
  // Converts from and to the std::map this type replaced, for code written against it.
  EventData(const std::map<std::string, gax_json::Value>& m) : EventData(m.begin(), m.end()) {}  // NOLINT
  operator std::map<std::string, gax_json::Value>() const { return {begin(), end()}; }           // NOLINT

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  const_iterator cbegin() const { return entries_.cbegin(); }
  const_iterator cend() const { return entries_.cend(); }
  reverse_iterator rbegin() { return entries_.rbegin(); }
  reverse_iterator rend() { return entries_.rend(); }
  const_reverse_iterator rbegin() const { return entries_.rbegin(); }
  const_reverse_iterator rend() const { return entries_.rend(); }

  bool empty() const { return entries_.empty(); }
  size_type size() const { return entries_.size(); }
  void clear() { entries_.clear(); }
  void reserve(size_type n) { entries_.reserve(n); }

  iterator find(std::string_view key) { return entries_.begin() + (std::as_const(*this).find(key) - cbegin()); }
  const_iterator find(std::string_view key) const {
    // A handful of entries is scanned: most keys differ from the one sought in length, so this
    // compares fewer bytes than a binary search does.
    if (entries_.size() <= kScanned) {
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (std::string_view(it->first) == key) return it;
      }
      return entries_.end();
    }
    auto it = lower_bound(key);
    return it != entries_.end() && it->first == key ? it : entries_.end();
  }
  bool contains(std::string_view key) const { return find(key) != end(); }
  size_type count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Throws std::out_of_range when the key is absent.
  gax_json::Value& at(std::string_view key);
  const gax_json::Value& at(std::string_view key) const;
  gax_json::Value& operator[](std::string_view key) { return try_emplace(key).first->second; }

  // Inserts only when the key is absent; the answer says where the key's entry is and whether it
  // was inserted.
  template <class... A>
  std::pair<iterator, bool> try_emplace(std::string_view key, A&&... args) {
    if (entries_.capacity() == 0) entries_.reserve(kFirstCapacity);  // before any iterator is taken
    if (entries_.empty() || key_less(entries_.back().first, key)) {  // keys given in order
      entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                            std::forward_as_tuple(std::forward<A>(args)...));
      return {entries_.end() - 1, true};
    }
    auto it = lower_bound(key);
    if (it != entries_.end() && it->first == key) return {it, false};
    it = entries_.emplace(it, std::piecewise_construct, std::forward_as_tuple(key),
                          std::forward_as_tuple(std::forward<A>(args)...));
    return {it, true};
  }
  template <class V>
  std::pair<iterator, bool> emplace(std::string_view key, V&& value) {
    return try_emplace(key, std::forward<V>(value));
  }
  std::pair<iterator, bool> insert(value_type entry) { return try_emplace(entry.first, std::move(entry.second)); }
  // The hint is not needed: the position is found by key.
  template <class V>
  iterator emplace_hint(const_iterator hint, std::string_view key, V&& value) {
    (void)hint;
    return try_emplace(key, std::forward<V>(value)).first;
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string_view key, V&& value) {
    auto r = try_emplace(key, std::forward<V>(value));
    if (!r.second) r.first->second = std::forward<V>(value);
    return r;
  }

  size_type erase(std::string_view key) {
    auto it = find(key);
    if (it == entries_.end()) return 0;
    entries_.erase(it);
    return 1;
  }
  iterator erase(const_iterator pos) { return entries_.erase(pos); }

  friend bool operator==(const EventData& a, const EventData& b) { return a.entries_ == b.entries_; }

 private:
  // Room for the entries of a typical event, so that filling one allocates once.
  static constexpr size_type kFirstCapacity = 4;
  // Up to this many entries, a key is found by a scan.
  static constexpr size_type kScanned = 8;

  // Byte order, as std::string_view's; keys mostly differ in their first byte, told without a
  // call to memcmp.
  static bool key_less(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a.front() != b.front()) {
      return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
    }
    return a < b;
  }
  iterator lower_bound(std::string_view key) {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, std::string_view k) { return key_less(e.first, k); });
  }
  const_iterator lower_bound(std::string_view key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const value_type& e, std::string_view k) { return key_less(e.first, k); });
  }

  std::vector<value_type> entries_;
};

// The measured quantities of an event; they travel as entries of its details.
struct EventUsage {
  std::optional<double> duration_ms;
  std::optional<std::uint64_t> tokens_in;
  std::optional<std::uint64_t> tokens_out;
  std::optional<double> cost_usd;
};

struct Event {
  EventKind kind = EventKind::run_started;
  std::optional<std::string> run_id;
  std::optional<std::string> client_id;
  std::optional<std::string> policy_session_id;
  std::optional<std::string> action_id;
  std::optional<std::string> proposal_id;
  EventData data;
  gax_base::Timestamp timestamp{};
  std::optional<std::string> prev_hash;
  std::optional<std::string> hash;

  // "duration_ms" / "cost_usd" of the details when it is a JSON number of any form.
  std::optional<double> duration_ms() const;
  std::optional<double> cost_usd() const;
  // The four usage entries; token counts only when they are non-negative JSON integers.
  EventUsage metrics() const;
};

// Events read from JSON Lines text: lines split at "\n" (a "\r" before it belongs to the break),
// blank lines skipped uncounted, lines that fail to read counted in parse_errors and dropped.
struct EventLines {
  std::vector<Event> events;
  std::uint64_t parse_errors = 0;
};
EventLines read_event_lines(std::string_view text);

// True when the text holds only Unicode white space.
bool is_blank_line(std::string_view line);

}  // namespace gax_eventlog

GAX_JSON_DECLARE(gax_eventlog::EventKind)

// Event details read and write as a JSON object, as a std::map of values does.
template <>
struct gax_json::Codec<gax_eventlog::EventData> {
  static std::expected<gax_eventlog::EventData, Error> read(const Node& n) {
    return detail::read_map<gax_eventlog::EventData>(n);
  }
  static void write(Writer& w, const gax_eventlog::EventData& m) { detail::write_map(w, m); }
  static std::string_view expecting() { return "a map"; }
};
GAX_JSON_DECLARE(gax_eventlog::Event)
