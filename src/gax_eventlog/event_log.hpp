// The ordered event log of a run: events, spans, running cost, and the optional run scope,
// SHA-256 hash chain, in-memory cap and journal.
//
// The log does no locking: its owner keeps it behind an asynchronous mutex, and the order in
// which the owner's tasks take that mutex is the order of the events and of the hash chain.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gax_base/clock.hpp"
#include "gax_base/file_env.hpp"
#include "gax_base/time.hpp"
#include "gax_eventlog/event.hpp"

namespace gax_eventlog {

class JournalWriter;

// The run scope stamped on every event while it is set.
struct EventBinding {
  std::string run_id;
  std::string client_id;
  std::optional<std::string> policy_session_id;
};

enum class SpanStatus : std::uint8_t { ok, error };

// A span of the log. Its name, trace id and parent id are each shared by many spans (every action
// span of a run has the same three), so the log holds each distinct text once and its spans refer
// to it: a run of many actions keeps one small record per action span.
class Span {
 public:
  std::string id;
  EventData attributes;
  gax_base::Timestamp start_time{};
  std::optional<gax_base::Timestamp> end_time;
  std::optional<SpanStatus> status;

  const std::string& name() const { return name_ != nullptr ? *name_ : empty_text(); }
  const std::string& trace_id() const { return trace_id_ != nullptr ? *trace_id_ : empty_text(); }
  std::optional<std::string_view> parent_id() const {
    return parent_id_ != nullptr ? std::optional<std::string_view>(*parent_id_) : std::nullopt;
  }

 private:
  friend class EventLog;
  static const std::string& empty_text();
  // Texts held by the log that made the span.
  const std::string* name_ = nullptr;
  const std::string* trace_id_ = nullptr;
  const std::string* parent_id_ = nullptr;
};

// SHA-256 (64 lower-case hex digits) of one chained event's fields in the fixed layout:
// prev_hash RS "kind" [GS run US client US session] RS action RS proposal RS details RS time(+00:00).
std::string event_digest(std::string_view prev_hash, EventKind kind, const std::optional<std::string>& run_id,
                         const std::optional<std::string>& client_id,
                         const std::optional<std::string>& policy_session_id,
                         const std::optional<std::string>& action_id, const std::optional<std::string>& proposal_id,
                         const EventData& data, gax_base::Timestamp timestamp);

// The exact bytes event_digest hashes (for checkers and tests).
std::string event_digest_input(std::string_view prev_hash, EventKind kind, const std::optional<std::string>& run_id,
                               const std::optional<std::string>& client_id,
                               const std::optional<std::string>& policy_session_id,
                               const std::optional<std::string>& action_id,
                               const std::optional<std::string>& proposal_id, const EventData& data,
                               gax_base::Timestamp timestamp);

// Where a stored chain stops verifying.
struct ChainError {
  std::size_t index = 0;  // position of the offending event in the checked list
  std::string reason;     // "missing hash", "hash mismatch", "prev_hash does not link"
};

// Recomputes every event's hash and checks each prev_hash against its predecessor. The first
// event's prev_hash must be empty when from_genesis is true; otherwise it may name an event
// that is no longer held (a trimmed or compacted log).
std::expected<void, ChainError> verify_hash_chain(std::span<const Event> events, bool from_genesis);

// What reading an existing event journal found.
struct JournalContents {
  std::vector<Event> events;           // rows that read, in file order
  std::uint64_t unreadable_lines = 0;  // complete lines that did not read (e.g. a repaired torn row)
  bool torn_tail = false;              // the file ended in an unterminated line that did not read
};

// Reads a journal without changing it, through `env` (null: the real file system). A missing
// file reads as empty.
std::expected<JournalContents, std::string> read_event_journal(const std::filesystem::path& path,
                                                               const std::shared_ptr<gax_base::FileEnv>& env = nullptr);

// Options for attaching a journal to a log.
struct JournalAttachOptions {
  // Read the rows already in the file back into the log (subject to the cap); with chaining on,
  // the chain continues from the last recovered hash.
  bool recover_events = true;
  // The file system seam of the writer; null means the real one.
  std::shared_ptr<gax_base::FileEnv> env;
};

struct JournalRecovery {
  std::uint64_t rows = 0;  // rows recovered (all of them count toward journal_lines)
  std::uint64_t unreadable_lines = 0;
  bool torn_tail = false;
};

// Outcome of a durable append: the event is in the log either way; `durable` tells whether the
// journal confirmed it on disk.
struct DurableAppend {
  const Event* event = nullptr;
  std::expected<void, std::string> durable;
};

// Storage of the log's events: slots in chunks of a fixed count that never move, so a reference
// to an event stays valid until that event is evicted. Appending takes the next slot and evicting
// frees the oldest; a chunk whose slots are all evicted is kept for reuse (one spare), so a capped
// log appends and evicts without going to the allocator. (A deque of events this size holds one
// event per block: every append took a block and every eviction gave one back.)
class EventStore {
 public:
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Event;
    using difference_type = std::ptrdiff_t;
    using pointer = const Event*;
    using reference = const Event&;

    const_iterator() = default;
    reference operator*() const { return (*s_)[i_]; }
    pointer operator->() const { return &(*s_)[i_]; }
    reference operator[](difference_type n) const { return (*s_)[static_cast<std::size_t>(i_ + n)]; }
    const_iterator& operator++() { return ++i_, *this; }
    const_iterator operator++(int) {
      auto t = *this;
      ++i_;
      return t;
    }
    const_iterator& operator--() { return --i_, *this; }
    const_iterator operator--(int) {
      auto t = *this;
      --i_;
      return t;
    }
    const_iterator& operator+=(difference_type n) { return i_ += n, *this; }
    const_iterator& operator-=(difference_type n) { return i_ -= n, *this; }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.i_ - b.i_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.i_ <=> b.i_; }

   private:
    friend class EventStore;
    const_iterator(const EventStore* s, difference_type i) : s_(s), i_(i) {}
    const EventStore* s_ = nullptr;
    difference_type i_ = 0;
  };
  using iterator = const_iterator;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using reverse_iterator = const_reverse_iterator;
  using value_type = Event;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const Event&;
  using const_reference = const Event&;

  // Slots per chunk: a power of two, so that finding a slot is a shift and a mask.
  static constexpr std::size_t kChunkSlots = 32;

  EventStore() = default;
  ~EventStore();
  EventStore(EventStore&& o) noexcept;
  EventStore& operator=(EventStore&& o) noexcept;
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Event& operator[](std::size_t i) const { return *slot(i); }
  const Event& front() const { return *slot(0); }
  const Event& back() const { return *slot(size_ - 1); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, static_cast<difference_type>(size_)}; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  // Changes, for the log only.
  Event& emplace_back();  // a default event in the next slot
  Event& emplace_back(Event&& from);
  Event& mutable_front() { return *slot(0); }
  void pop_back();
  void pop_front();
  void pop_front(std::size_t n) {
    for (; n > 0 && size_ > 0; --n) pop_front();
  }
  void clear() { pop_front(size_); }
  // Where the next event will be built, when that is known (for fetching it ahead).
  const void* next_slot_address() const;

 private:
  struct Chunk {
    alignas(Event) unsigned char bytes[kChunkSlots * sizeof(Event)];
  };
  Event* slot(std::size_t i) const {
    const std::size_t q = first_ + i;
    return reinterpret_cast<Event*>(chunks_[head_ + q / kChunkSlots]->bytes) + q % kChunkSlots;
  }
  void* next_slot();  // room for one more event, counted in size_
  Chunk* take_chunk();
  void give_chunk(Chunk* c) noexcept;
  void release() noexcept;

  // Chunks in use are chunks_[head_..]; the slots before head_ were given up and are dropped
  // from the vector now and then. first_ is the oldest event's slot in chunks_[head_].
  std::vector<Chunk*> chunks_;
  std::size_t head_ = 0;
  std::size_t first_ = 0;
  std::size_t size_ = 0;
  Chunk* spare_ = nullptr;
};

namespace detail {
// What a chain reuses from one event's digest to the next: the input buffer, and the date and
// time of day of the last second stamped (events come many a second).
struct DigestScratch {
  std::string input;
  std::int64_t second = -1;
  char second_text[19] = {};
};
}  // namespace detail

struct SpanIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class EventLog {
 public:
  // Events and spans are stamped with `clock`'s UTC time.
  explicit EventLog(std::shared_ptr<gax_base::Clock> clock);
  ~EventLog();
  EventLog(EventLog&&) noexcept;
  EventLog& operator=(EventLog&&) noexcept;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  const Event& append(EventKind kind, std::optional<std::string> action_id, std::optional<std::string> proposal_id,
                      EventData data);
  const Event& append_metered(EventKind kind, std::optional<std::string> action_id,
                              std::optional<std::string> proposal_id, EventData data, const EventUsage& usage);

  // Appends as `append` does, but submits the row as a durable row and blocks until the journal
  // writer has written and synced it (or failed). Without a journal the result is an error and
  // the event is kept in memory only. Blocks the calling thread: not for runtime threads.
  DurableAppend append_durable(EventKind kind, std::optional<std::string> action_id,
                               std::optional<std::string> proposal_id, EventData data);

  std::string begin_span(std::string name, std::string trace_id, std::optional<std::string> parent_id,
                         EventData attributes);
  void end_span(std::string_view id, std::optional<SpanStatus> status);

  // Rewrites the journal from the events held; false without a journal or when the rewrite failed,
  // and in a forked child for a journal its parent attached (left to the parent).
  bool compact_journal();

  // Feature switches (all off after construction).
  void set_binding(std::optional<EventBinding> binding);
  void set_chain_hashes(bool on);
  // A cap of 0 would drop the event being returned; it is treated as no cap.
  void set_max_events(std::optional<std::uint64_t> max_events);
  // Attaches the journal at `path` (created owner-private when missing) and starts its writer.
  // A journal already attached is shut down first. Fails when the existing file cannot be read or
  // its hash chain (with chaining on) does not verify.
  std::expected<JournalRecovery, std::string> attach_journal(const std::filesystem::path& path,
                                                             JournalAttachOptions options = {});
  // Stops the writer after it has handled every row sent so far; the log keeps its events.
  void detach_journal();

  const EventStore& events() const { return events_; }
  const std::vector<Span>& spans() const { return spans_; }
  const std::optional<EventBinding>& binding() const { return binding_; }
  bool chain_hashes() const { return chain_hashes_; }
  const std::optional<std::string>& last_hash() const { return last_hash_; }
  std::optional<std::uint64_t> max_events() const { return max_events_; }
  std::uint64_t journal_lines() const { return journal_lines_; }
  std::uint64_t evicted_events() const { return evicted_events_; }
  double total_cost_usd() const { return total_cost_usd_; }
  const std::optional<std::filesystem::path>& journal_path() const { return journal_path_; }
  JournalWriter* journal_writer() const { return journal_.get(); }

 private:
  Event& record(EventKind kind, std::optional<std::string> action_id, std::optional<std::string> proposal_id,
                EventData data);
  void fill_event(Event& ev, EventKind kind, std::optional<std::string> action_id,
                  std::optional<std::string> proposal_id, EventData data);
  void finish_append();
  std::expected<void, std::string> compact_into_file();

  EventStore events_;
  const std::string* span_text(std::string&& text);
  void index_span(std::size_t position);
  std::optional<std::size_t> find_span(std::string_view id) const;

  std::vector<Span> spans_;
  // The distinct names, trace ids and parent ids of the spans (nodes do not move: spans point at
  // their texts).
  std::unordered_set<std::string, SpanIdHash, std::equal_to<>> span_texts_;
  // Where each span sits in spans_, by id: a level of many concurrent actions ends its spans in
  // any order, and a search per end would make the level quadratic. Open addressing over the
  // spans' own ids (a slot holds a position + 1; 0 is free), so the index keeps no copy of an id.
  std::vector<std::size_t> span_slots_;
  std::optional<EventBinding> binding_;
  bool chain_hashes_ = false;
  std::optional<std::string> last_hash_;
  // Storage of an evicted event's hashes, reused by the next chained event.
  std::string spare_prev_hash_;
  std::string spare_hash_;
  detail::DigestScratch digest_;
  std::optional<std::uint64_t> max_events_;
  std::optional<std::filesystem::path> journal_path_;
  std::unique_ptr<JournalWriter> journal_;
  std::shared_ptr<gax_base::FileEnv> journal_env_;
  std::shared_ptr<gax_base::Clock> clock_;
  std::uint64_t journal_lines_ = 0;
  std::uint64_t evicted_events_ = 0;
  double total_cost_usd_ = 0.0;
};

// Writes the usage members into a details map as append_metered does.
void apply_usage(EventData& data, const EventUsage& usage);

}  // namespace gax_eventlog
