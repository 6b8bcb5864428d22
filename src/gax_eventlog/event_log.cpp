#include "gax_eventlog/event_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <emmintrin.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <unordered_set>

#include "gax_base/id.hpp"
#include "gax_base/unicode.hpp"
#include "gax_eventlog/internal/log.hpp"
#include "gax_eventlog/journal_writer.hpp"
#include "gax_json/json.hpp"
#include "gax_json/value.hpp"

namespace gax_eventlog {

namespace {

constexpr char RS = 0x1E;
constexpr char GS = 0x1D;
constexpr char US = 0x1F;

// The digest input is written through a raw pointer into a buffer whose size only grows: bytes
// past what was written are left from earlier inputs and never read. Its storage is reused from
// event to event, without clearing or appending piece by piece.
class InputBuffer {
 public:
  explicit InputBuffer(detail::DigestScratch& sc) : sc_(sc), s_(sc.input) {}
  InputBuffer(const InputBuffer&) = delete;
  InputBuffer& operator=(const InputBuffer&) = delete;
  // Room for k more bytes.
  char* room(std::size_t k) {
    if (s_.size() - n_ < k) [[unlikely]]
      grow(k);
    return s_.data() + n_;
  }
  void advance_to(const char* p) { n_ = static_cast<std::size_t>(p - s_.data()); }
  void put(char c) {
    *room(1) = c;
    ++n_;
  }
  void put(std::string_view t) {
    char* p = room(t.size());
    if (!t.empty()) std::memcpy(p, t.data(), t.size());
    n_ += t.size();
  }
  std::string_view written() const { return {s_.data(), n_}; }
  detail::DigestScratch& scratch() { return sc_; }

 private:
  [[gnu::noinline]] void grow(std::size_t k) { s_.resize(std::max(s_.size() * 2, n_ + k + 64)); }

  detail::DigestScratch& sc_;
  std::string& s_;
  std::size_t n_ = 0;
};

void append_event_time(InputBuffer& out, gax_base::Timestamp t);

// Copies a text to p and returns the end. Most fields of an event are ids, names and keys of a
// few bytes: those are moved with two overlapping fixed-size copies, which compile to plain
// loads and stores, instead of a library call per field.
[[gnu::always_inline]] inline char* put_text(char* p, std::string_view s) {
  const char* src = s.data();
  const std::size_t n = s.size();
  auto two = [&]<std::size_t W>(std::integral_constant<std::size_t, W>) {
    char a[W], b[W];
    std::memcpy(a, src, W);
    std::memcpy(b, src + n - W, W);
    std::memcpy(p, a, W);
    std::memcpy(p + n - W, b, W);
  };
  if (n >= 16) {
    if (n <= 32) {
      two(std::integral_constant<std::size_t, 16>{});
    } else {
      std::memcpy(p, src, n);
    }
  } else if (n >= 8) {
    two(std::integral_constant<std::size_t, 8>{});
  } else if (n >= 4) {
    two(std::integral_constant<std::size_t, 4>{});
  } else if (n > 0) {
    p[0] = src[0];
    p[n / 2] = src[n / 2];
    p[n - 1] = src[n - 1];
  }
  return p + n;
}

// Whether a string is written as JSON between quotes unchanged: ASCII without controls, quote or
// backslash.
bool plain_json_string(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// A detail's value as gax_json::write lays it out. Most details are numbers and short plain
// strings: those are laid out here, without a writer per value (which cost as much as the rest
// of the digest input); every other value goes through gax_json::write.
void append_detail_value(InputBuffer& out, const gax_json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return out.put("null");
    case boost::json::kind::bool_: return out.put(v.get_bool() ? std::string_view("true") : std::string_view("false"));
    case boost::json::kind::uint64: {
      char* p = out.room(24);
      return out.advance_to(std::to_chars(p, p + 24, v.get_uint64()).ptr);
    }
    case boost::json::kind::int64: {
      char* p = out.room(24);
      return out.advance_to(std::to_chars(p, p + 24, v.get_int64()).ptr);
    }
    case boost::json::kind::double_:
      return out.put(gax_json::write_f64(v.get_double()));  // the writer's own digits for a double
    case boost::json::kind::string: {
      const std::string_view s(v.get_string().data(), v.get_string().size());
      if (plain_json_string(s)) {
        char* p = out.room(s.size() + 2);
        *p++ = '"';
        p = put_text(p, s);
        *p++ = '"';
        return out.advance_to(p);
      }
      break;
    }
    default: break;
  }
  thread_local std::string scratch;
  scratch.clear();
  gax_json::write(scratch, v);
  out.put(scratch);
}

// Writes the digest layout to `out`. The fixed part before the details is placed in one step:
// appended piece by piece it cost as much as hashing the result.
void write_digest_input(InputBuffer& out, std::string_view prev_hash, EventKind kind,
                        const std::optional<std::string>& run_id, const std::optional<std::string>& client_id,
                        const std::optional<std::string>& policy_session_id,
                        const std::optional<std::string>& action_id, const std::optional<std::string>& proposal_id,
                        const EventData& data, gax_base::Timestamp timestamp) {
  auto opt = [](const std::optional<std::string>& s) -> std::string_view { return s ? std::string_view(*s) : ""; };
  const std::string_view kind_name = event_kind_name(kind);
  const bool scoped = run_id || client_id || policy_session_id;
  const std::string_view run = opt(run_id), client = opt(client_id), session = opt(policy_session_id);
  const std::string_view action = opt(action_id), proposal = opt(proposal_id);
  std::size_t head = prev_hash.size() + 1 + kind_name.size() + 2 + 3 + action.size() + proposal.size();
  if (scoped) head += 3 + run.size() + client.size() + session.size();
  {
    char* p = out.room(head);
    auto put = [&p](std::string_view s) { p = put_text(p, s); };
    put(prev_hash);
    *p++ = RS;
    *p++ = '"';
    put(kind_name);
    *p++ = '"';
    if (scoped) {
      *p++ = GS;
      put(run);
      *p++ = US;
      put(client);
      *p++ = US;
      put(session);
    }
    *p++ = RS;
    put(action);
    *p++ = RS;
    put(proposal);
    *p++ = RS;
    out.advance_to(p);
  }
  // The details: entries sorted by key (the map already is), each value as compact JSON.
  bool first = true;
  for (const auto& [key, value] : data) {
    char* p = out.room(key.size() + 2);
    if (!first) *p++ = US;
    first = false;
    p = put_text(p, key);
    *p++ = '=';
    out.advance_to(p);
    append_detail_value(out, value);
  }
  out.put(RS);
  append_event_time(out, timestamp);
}

// The journal writes text that is not UTF-8 with U+FFFD in its place. The chain must hash what a
// re-read finds, so such text is put in that form before the event is hashed and kept.
// Plain ASCII, the usual case, is told without decoding.
bool is_ascii(std::string_view s) {
  unsigned char any = 0;
  for (const char c : s) any |= static_cast<unsigned char>(c);
  return any < 0x80;
}

bool is_utf8(std::string_view s) { return is_ascii(s) || gax_base::is_valid_utf8(s); }

void store_as_written(std::optional<std::string>& text) {
  if (text && !is_utf8(*text)) *text = gax_base::utf8_lossy(*text);
}

// Some object inside the value has a key that is not UTF-8.
bool has_foreign_key(const gax_json::Value& v) {
  if (const auto* o = v.if_object()) {
    for (const auto& kv : *o) {
      if (!is_utf8(std::string_view(kv.key())) || has_foreign_key(kv.value())) return true;
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) {
      if (has_foreign_key(e)) return true;
    }
  }
  return false;
}

// Puts the keys of the objects inside a detail in their written form (U+FFFD for what is not
// UTF-8). Two keys that read alike once written would collapse into one on a re-read and break
// the chain, so a repaired key that repeats another key of its object is made distinct with
// " (2)", " (3)", ...; keys that were UTF-8 already keep their names and the members their order.
void repair_keys(gax_json::Value& v) {
  if (auto* a = v.if_array()) {
    for (auto& e : *a) repair_keys(e);
    return;
  }
  auto* o = v.if_object();
  if (o == nullptr) return;
  bool clean = true;
  for (auto& kv : *o) {
    repair_keys(kv.value());
    if (!is_utf8(std::string_view(kv.key()))) clean = false;
  }
  if (clean) return;
  std::unordered_set<std::string> taken;
  for (const auto& kv : *o) {
    if (is_utf8(std::string_view(kv.key()))) taken.emplace(std::string_view(kv.key()));
  }
  boost::json::object out(o->storage());
  out.reserve(o->size());
  for (auto& kv : *o) {
    if (is_utf8(std::string_view(kv.key()))) {
      out.emplace(kv.key(), std::move(kv.value()));
      continue;
    }
    const std::string repaired = gax_base::utf8_lossy(std::string_view(kv.key()));
    std::string key = repaired;
    for (int n = 2; taken.contains(key); ++n) key = repaired + " (" + std::to_string(n) + ")";
    taken.insert(key);
    out.emplace(std::string_view(key), std::move(kv.value()));
  }
  *o = std::move(out);
}

void store_as_written(EventData& data) {
  bool clean = true;
  for (auto& entry : data) {
    if (!is_utf8(entry.first)) clean = false;
    const auto kind = entry.second.kind();
    if ((kind == boost::json::kind::object || kind == boost::json::kind::array) && has_foreign_key(entry.second)) {
      repair_keys(entry.second);
    }
  }
  if (clean) return;
  // Rebuilt, since the written keys sort differently; a key that then repeats keeps its first value.
  EventData out;
  for (auto& [key, value] : data) out.emplace(gax_base::utf8_lossy(key), std::move(value));
  data = std::move(out);
}

// Writes a time stamp as gax_base::append_rfc3339_offset does. Events come many a second: the
// date and time of day are formatted once per second and buffer owner, and only the fraction each
// time.
// Written the long way: as gax_base writes it.
void append_event_time_in_full(InputBuffer& out, gax_base::Timestamp t) {
  std::string s;
  gax_base::append_rfc3339_offset(s, t);
  out.put(s);
}

void append_event_time(InputBuffer& out, gax_base::Timestamp t) {
  const __int128 count = t.time_since_epoch().count();
  if (count < 0 || count > std::numeric_limits<std::int64_t>::max()) return append_event_time_in_full(out, t);
  const auto c = static_cast<std::int64_t>(count);
  const std::int64_t whole = c / 1'000'000'000;
  const auto ns = static_cast<std::uint32_t>(c % 1'000'000'000);
  detail::DigestScratch& cache = out.scratch();
  constexpr std::size_t kText = sizeof(detail::DigestScratch::second_text);
  if (cache.second != whole) {
    const std::string s = gax_base::format_rfc3339_offset(
        gax_base::Timestamp(gax_base::TimestampDuration(static_cast<__int128>(whole) * 1'000'000'000)));
    if (s.size() < kText) return append_event_time_in_full(out, t);
    std::memcpy(cache.second_text, s.data(), kText);
    cache.second = whole;
  }
  char* p = out.room(kText + 10 + 6);
  std::memcpy(p, cache.second_text, kText);
  p += kText;
  auto put = [&p](std::uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    p += width;
  };
  if (ns != 0) {
    *p++ = '.';
    if (ns % 1'000'000 == 0) {
      put(ns / 1'000'000, 3);
    } else if (ns % 1'000 == 0) {
      put(ns / 1'000, 6);
    } else {
      put(ns, 9);
    }
  }
  std::memcpy(p, "+00:00", 6);
  p += 6;
  out.advance_to(p);
}

}  // namespace

EventStore::~EventStore() { release(); }

EventStore::EventStore(EventStore&& o) noexcept
    : chunks_(std::move(o.chunks_)),
      head_(std::exchange(o.head_, 0)),
      first_(std::exchange(o.first_, 0)),
      size_(std::exchange(o.size_, 0)),
      spare_(std::exchange(o.spare_, nullptr)) {
  o.chunks_.clear();
}

EventStore& EventStore::operator=(EventStore&& o) noexcept {
  if (this != &o) {
    release();
    chunks_ = std::move(o.chunks_);
    o.chunks_.clear();
    head_ = std::exchange(o.head_, 0);
    first_ = std::exchange(o.first_, 0);
    size_ = std::exchange(o.size_, 0);
    spare_ = std::exchange(o.spare_, nullptr);
  }
  return *this;
}

void EventStore::release() noexcept {
  clear();
  for (std::size_t i = head_; i < chunks_.size(); ++i) delete chunks_[i];
  chunks_.clear();
  head_ = first_ = 0;
  delete spare_;
  spare_ = nullptr;
}

EventStore::Chunk* EventStore::take_chunk() {
  if (spare_ != nullptr) return std::exchange(spare_, nullptr);
  return new Chunk;
}

void EventStore::give_chunk(Chunk* c) noexcept {
  if (spare_ == nullptr) {
    spare_ = c;
  } else {
    delete c;
  }
}

// A slot is counted before its event is built there: building must not fail (a default event holds
// no storage; a moved one takes the source's).
static_assert(std::is_nothrow_move_constructible_v<Event>);

Event& EventStore::emplace_back() { return *new (next_slot()) Event(); }

Event& EventStore::emplace_back(Event&& from) { return *new (next_slot()) Event(std::move(from)); }

const void* EventStore::next_slot_address() const {
  const std::size_t q = first_ + size_;
  if (head_ + q / kChunkSlots < chunks_.size()) {
    return reinterpret_cast<const Event*>(chunks_[head_ + q / kChunkSlots]->bytes) + q % kChunkSlots;
  }
  return spare_ != nullptr ? spare_->bytes : nullptr;
}

void* EventStore::next_slot() {
  const std::size_t q = first_ + size_;
  if (head_ + q / kChunkSlots == chunks_.size()) {
    Chunk* c = take_chunk();
    try {
      chunks_.push_back(c);
    } catch (...) {
      give_chunk(c);
      throw;
    }
  }
  ++size_;
  return reinterpret_cast<Event*>(chunks_[head_ + q / kChunkSlots]->bytes) + q % kChunkSlots;
}

void EventStore::pop_back() {
  std::destroy_at(slot(size_ - 1));
  --size_;
  // A last chunk left without events goes back.
  if ((first_ + size_) % kChunkSlots == 0 && head_ + (first_ + size_) / kChunkSlots < chunks_.size()) {
    give_chunk(chunks_.back());
    chunks_.pop_back();
  }
  if (size_ == 0 && head_ == chunks_.size()) first_ = 0;
}

void EventStore::pop_front() {
  std::destroy_at(slot(0));
  --size_;
  if (++first_ < kChunkSlots) return;
  // The oldest chunk has no events left.
  give_chunk(chunks_[head_]);
  chunks_[head_] = nullptr;
  ++head_;
  first_ = 0;
  // Drop the given-up entries once they are half the vector: each append pays a constant share.
  if (head_ >= 8 && 2 * head_ >= chunks_.size()) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
}

std::string event_digest_input(std::string_view prev_hash, EventKind kind, const std::optional<std::string>& run_id,
                               const std::optional<std::string>& client_id,
                               const std::optional<std::string>& policy_session_id,
                               const std::optional<std::string>& action_id,
                               const std::optional<std::string>& proposal_id, const EventData& data,
                               gax_base::Timestamp timestamp) {
  // Written into a per-thread scratch (its time text is reused) and copied out in one piece.
  thread_local detail::DigestScratch sc;
  InputBuffer b(sc);
  write_digest_input(b, prev_hash, kind, run_id, client_id, policy_session_id, action_id, proposal_id, data, timestamp);
  std::string out(b.written());
  if (sc.input.size() > (64u << 10)) std::string().swap(sc.input);
  return out;
}

namespace {

// SHA-256 of one event's digest input (a few hundred bytes). The digest-context interface costs a
// fifth of the hash itself on inputs this short (a context reset, provider dispatch and a
// cleanse per message); the plain SHA-256 functions run the same compression without it. They
// are marked deprecated in OpenSSL 3 but remain part of its API.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::array<unsigned char, 32> sha256_short(std::string_view input) {
  std::array<unsigned char, 32> d;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, input.data(), input.size());
  SHA256_Final(d.data(), &ctx);
  return d;
}
#pragma GCC diagnostic pop

// The 64 lower-case hex digits of a digest, 16 bytes at a time: each byte's two nibbles side by
// side, each nibble turned into its digit ('0' + n, and 39 more past 9).
void put_hex(char* p, const std::array<unsigned char, 32>& d) {
  const __m128i low4 = _mm_set1_epi8(0x0F);
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i past9 = _mm_set1_epi8('a' - '0' - 10);
  auto digits = [&](__m128i nibbles) {
    const __m128i over = _mm_cmpgt_epi8(nibbles, nine);
    return _mm_add_epi8(_mm_add_epi8(nibbles, zero), _mm_and_si128(over, past9));
  };
  for (int half = 0; half < 2; ++half) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d.data() + 16 * half));
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(b, 4), low4);
    const __m128i lo = _mm_and_si128(b, low4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32 * half), digits(_mm_unpacklo_epi8(hi, lo)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32 * half + 16), digits(_mm_unpackhi_epi8(hi, lo)));
  }
}

// Writes the digest's 64 hex digits into `out`, reusing its storage and the scratch's.
void event_digest_into(detail::DigestScratch& sc, std::string& out, std::string_view prev_hash, EventKind kind,
                       const std::optional<std::string>& run_id, const std::optional<std::string>& client_id,
                       const std::optional<std::string>& policy_session_id, const std::optional<std::string>& action_id,
                       const std::optional<std::string>& proposal_id, const EventData& data,
                       gax_base::Timestamp timestamp) {
  // The input is gathered in one reused buffer and hashed in one pass: a hash update per field
  // costs more than the hashing itself.
  InputBuffer b(sc);
  write_digest_input(b, prev_hash, kind, run_id, client_id, policy_session_id, action_id, proposal_id, data, timestamp);
  const std::array<unsigned char, 32> d = sha256_short(b.written());
  if (sc.input.size() > (64u << 10)) std::string().swap(sc.input);  // keep no huge buffer around
  out.resize(d.size() * 2);
  put_hex(out.data(), d);
}

}  // namespace

std::string event_digest(std::string_view prev_hash, EventKind kind, const std::optional<std::string>& run_id,
                         const std::optional<std::string>& client_id,
                         const std::optional<std::string>& policy_session_id,
                         const std::optional<std::string>& action_id, const std::optional<std::string>& proposal_id,
                         const EventData& data, gax_base::Timestamp timestamp) {
  // Checking a chain hashes many events in a row: they share one scratch per thread.
  thread_local detail::DigestScratch sc;
  std::string out;
  event_digest_into(sc, out, prev_hash, kind, run_id, client_id, policy_session_id, action_id, proposal_id, data,
                    timestamp);
  return out;
}

std::expected<void, ChainError> verify_hash_chain(std::span<const Event> events, bool from_genesis) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (!e.hash || !e.prev_hash) return std::unexpected(ChainError{i, "missing hash"});
    if (i == 0) {
      if (from_genesis && !e.prev_hash->empty()) return std::unexpected(ChainError{i, "prev_hash does not link"});
    } else if (*e.prev_hash != *events[i - 1].hash) {
      return std::unexpected(ChainError{i, "prev_hash does not link"});
    }
    std::string expect = event_digest(*e.prev_hash, e.kind, e.run_id, e.client_id, e.policy_session_id, e.action_id,
                                      e.proposal_id, e.data, e.timestamp);
    if (expect != *e.hash) return std::unexpected(ChainError{i, "hash mismatch"});
  }
  return {};
}

namespace {

JournalContents parse_journal_text(std::string_view text) {
  JournalContents out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    bool terminated = end != std::string_view::npos;
    std::string_view line = terminated ? text.substr(start, end - start) : text.substr(start);
    start = terminated ? end + 1 : text.size();
    if (is_blank_line(line)) continue;
    auto ev = gax_json::from_str<Event>(line);
    if (ev) {
      // A whole row that lacks only its line feed was written in full; the writer adds the
      // missing line feed before its next row.
      out.events.push_back(std::move(*ev));
    } else if (terminated) {
      ++out.unreadable_lines;  // a torn row closed by a later repair, or damage
    } else {
      out.torn_tail = true;
    }
  }
  return out;
}

}  // namespace

std::expected<JournalContents, std::string> read_event_journal(const std::filesystem::path& path,
                                                               const std::shared_ptr<gax_base::FileEnv>& env) {
  auto text = (env ? env : gax_base::FileEnv::real())->read_file(path);
  if (!text) return std::unexpected(text.error().message());
  if (!*text) return JournalContents{};
  return parse_journal_text(**text);
}

void apply_usage(EventData& data, const EventUsage& usage) {
  auto num = [](double d) -> gax_json::Value {
    if (!std::isfinite(d)) return nullptr;
    return gax_json::Value(d);
  };
  if (usage.duration_ms) data["duration_ms"] = num(*usage.duration_ms);
  if (usage.tokens_in) data["tokens_in"] = gax_json::Value(*usage.tokens_in);
  if (usage.tokens_out) data["tokens_out"] = gax_json::Value(*usage.tokens_out);
  if (usage.cost_usd) data["cost_usd"] = num(*usage.cost_usd);
}

EventLog::EventLog(std::shared_ptr<gax_base::Clock> clock) : clock_(std::move(clock)) {}
EventLog::~EventLog() = default;
EventLog::EventLog(EventLog&&) noexcept = default;
EventLog& EventLog::operator=(EventLog&&) noexcept = default;

Event& EventLog::record(EventKind kind, std::optional<std::string> action_id, std::optional<std::string> proposal_id,
                        EventData data) {
  // Built in place; the chain's two hashes reuse the storage of the last evicted event's.
  Event& ev = events_.emplace_back();
  try {
    fill_event(ev, kind, std::move(action_id), std::move(proposal_id), std::move(data));
  } catch (...) {
    events_.pop_back();  // a failed append leaves no half-made event behind
    throw;
  }
  return ev;
}

void EventLog::fill_event(Event& ev, EventKind kind, std::optional<std::string> action_id,
                          std::optional<std::string> proposal_id, EventData data) {
  ev.kind = kind;
  ev.timestamp = clock_->utc_now();
  if (binding_) {
    ev.run_id = binding_->run_id;
    ev.client_id = binding_->client_id;
    ev.policy_session_id = binding_->policy_session_id;
  }
  ev.action_id = std::move(action_id);
  ev.proposal_id = std::move(proposal_id);
  ev.data = std::move(data);
  store_as_written(ev.action_id);
  store_as_written(ev.proposal_id);
  store_as_written(ev.data);
  if (chain_hashes_) {
    // Hashed before anything of the chain changes: a failure (out of memory) leaves last_hash_
    // as it was, so the next event still links to the last one kept.
    std::string h = std::move(spare_hash_);
    event_digest_into(digest_, h, last_hash_ ? std::string_view(*last_hash_) : std::string_view(), ev.kind, ev.run_id,
                      ev.client_id, ev.policy_session_id, ev.action_id, ev.proposal_id, ev.data, ev.timestamp);
    // The previous hash moves into this event; last_hash_ keeps the spare storage for the new one.
    std::string prev = std::move(spare_prev_hash_);
    if (last_hash_) {
      prev.swap(*last_hash_);
      last_hash_->assign(h);
    } else {
      prev.clear();
      last_hash_.emplace(h);
    }
    ev.prev_hash = std::move(prev);
    ev.hash = std::move(h);
  }
}

void EventLog::finish_append() {
  const Event& ev = events_.back();
  if (auto c = ev.cost_usd()) total_cost_usd_ += *c;
  if (!max_events_ || events_.size() <= *max_events_) return;
  std::uint64_t excess = events_.size() - *max_events_;
  if (excess == 1) {
    // The usual case under a cap: one in, one out. Its hash strings are kept for the next event.
    Event& old = events_.mutable_front();
    if (old.prev_hash) spare_prev_hash_ = std::move(*old.prev_hash);
    if (old.hash) spare_hash_ = std::move(*old.hash);
    events_.pop_front();
    // A capped log touches memory left alone for a whole cap of appends: the next append builds
    // its event in a slot freed that long ago, evicts the event now oldest, and writes its new
    // hashes into that event's hash storage. Fetch all of it ahead of time (the oldest event
    // itself was fetched the time before, as the second oldest).
    auto fetch = [](const void* p, std::size_t bytes, int write) {
      const char* c = static_cast<const char*>(p);
      for (std::size_t off = 0; off < bytes; off += 64) {
        if (write) {
          __builtin_prefetch(c + off, 1);
        } else {
          __builtin_prefetch(c + off, 0);
        }
      }
    };
    const Event& next = events_.front();
    if (!next.data.empty()) fetch(&*next.data.begin(), next.data.size() * sizeof(*next.data.begin()), 0);
    if (next.hash) fetch(next.hash->data(), 64, 1);
    if (next.prev_hash) fetch(next.prev_hash->data(), 64, 1);
    if (events_.size() > 1) fetch(&events_[1], sizeof(Event), 0);
    if (const void* slot = events_.next_slot_address()) fetch(slot, sizeof(Event), 1);
  } else {
    events_.pop_front(excess);
  }
  evicted_events_ += excess;
  if (!journal_path_) return;
  std::uint64_t held = events_.size();
  std::uint64_t stale = journal_lines_ > held ? journal_lines_ - held : 0;
  bool quarter = stale > std::numeric_limits<std::uint64_t>::max() / 4 || stale * 4 >= journal_lines_;
  if (stale >= 1024 && quarter) (void)compact_journal();
}

const Event& EventLog::append(EventKind kind, std::optional<std::string> action_id,
                              std::optional<std::string> proposal_id, EventData data) {
  Event& ev = record(kind, std::move(action_id), std::move(proposal_id), std::move(data));
  if (journal_) {
    std::string row = gax_json::to_string(ev);
    if (journal_->has_sender()) (void)journal_->send_append(std::move(row));
    ++journal_lines_;  // counted even when an inert writer drops it
  }
  finish_append();
  return events_.back();
}

const Event& EventLog::append_metered(EventKind kind, std::optional<std::string> action_id,
                                      std::optional<std::string> proposal_id, EventData data, const EventUsage& usage) {
  apply_usage(data, usage);
  return append(kind, std::move(action_id), std::move(proposal_id), std::move(data));
}

DurableAppend EventLog::append_durable(EventKind kind, std::optional<std::string> action_id,
                                       std::optional<std::string> proposal_id, EventData data) {
  Event& ev = record(kind, std::move(action_id), std::move(proposal_id), std::move(data));
  DurableAppend out;
  if (!journal_) {
    out.durable = std::unexpected(std::string("event log has no journal"));
  } else {
    std::string row = gax_json::to_string(ev);
    ++journal_lines_;
    auto r = journal_->write_durable(std::move(row));
    if (!r) out.durable = std::unexpected(r.error().message());
  }
  finish_append();
  out.event = &events_.back();
  return out;
}

std::string EventLog::begin_span(std::string name, std::string trace_id, std::optional<std::string> parent_id,
                                 EventData attributes) {
  Span s;
  s.id = gax_base::uuid_v4();
  s.name_ = span_text(std::move(name));
  s.trace_id_ = span_text(std::move(trace_id));
  if (parent_id) s.parent_id_ = span_text(std::move(*parent_id));
  s.attributes = std::move(attributes);
  s.start_time = clock_->utc_now();
  spans_.push_back(std::move(s));
  index_span(spans_.size() - 1);
  return spans_.back().id;
}

void EventLog::end_span(std::string_view id, std::optional<SpanStatus> status) {
  auto at = find_span(id);
  if (!at) return;
  Span& s = spans_[*at];
  s.end_time = clock_->utc_now();
  s.status = status;
}

const std::string& Span::empty_text() {
  static const std::string& empty = *new std::string();
  return empty;
}

const std::string* EventLog::span_text(std::string&& text) {
  auto it = span_texts_.find(std::string_view(text));
  if (it == span_texts_.end()) it = span_texts_.insert(std::move(text)).first;
  return &*it;
}

// Linear probing from the id's hash; the table is kept at most half full.
void EventLog::index_span(std::size_t position) {
  if ((spans_.size()) * 2 > span_slots_.size()) {
    std::vector<std::size_t> grown(std::max<std::size_t>(64, span_slots_.size() * 2), 0);
    const std::size_t mask = grown.size() - 1;
    // Positions in the order they were indexed, so that a repeated id still finds its first span.
    for (std::size_t p = 0; p < position; ++p) {
      std::size_t i = SpanIdHash{}(spans_[p].id) & mask;
      while (grown[i] != 0) i = (i + 1) & mask;
      grown[i] = p + 1;
    }
    span_slots_ = std::move(grown);
  }
  const std::size_t mask = span_slots_.size() - 1;
  std::size_t i = SpanIdHash{}(spans_[position].id) & mask;
  while (span_slots_[i] != 0) i = (i + 1) & mask;
  span_slots_[i] = position + 1;
}

std::optional<std::size_t> EventLog::find_span(std::string_view id) const {
  if (span_slots_.empty()) return std::nullopt;
  const std::size_t mask = span_slots_.size() - 1;
  for (std::size_t i = SpanIdHash{}(id)&mask; span_slots_[i] != 0; i = (i + 1) & mask) {
    const std::size_t p = span_slots_[i] - 1;
    if (spans_[p].id == id) return p;
  }
  return std::nullopt;
}

void EventLog::set_binding(std::optional<EventBinding> binding) {
  if (binding) {
    std::optional<std::string> run(std::move(binding->run_id)), client(std::move(binding->client_id));
    store_as_written(run);
    store_as_written(client);
    store_as_written(binding->policy_session_id);
    binding->run_id = std::move(*run);
    binding->client_id = std::move(*client);
  }
  binding_ = std::move(binding);
}
void EventLog::set_chain_hashes(bool on) { chain_hashes_ = on; }
void EventLog::set_max_events(std::optional<std::uint64_t> max_events) {
  max_events_ = (max_events && *max_events == 0) ? std::nullopt : max_events;
}

std::expected<void, std::string> EventLog::compact_into_file() {
  auto& env = *journal_env_;
  const std::filesystem::path& path = *journal_path_;
  std::string name = path.filename().string();
  if (name.empty()) name = "journal";
  std::filesystem::path temp = path.parent_path() / ("." + name + ".compact-" + gax_base::uuid_v4() + ".tmp");
  auto file = env.create_new(temp);
  if (!file) return std::unexpected(file.error().message());
  auto fail = [&](const gax_base::OsError& e) -> std::expected<void, std::string> {
    const bool published = file->is_named_by(path);
    *file = gax_base::JournalFile{};
    if (!published) env.remove(temp);
    return std::unexpected(e.message());
  };
  std::string buf;
  buf.reserve(8192);
  for (const Event& e : events_) {
    gax_json::write_to(buf, e);
    buf.push_back('\n');
    if (buf.size() >= 8192) {
      if (auto w = file->append(buf); !w) return fail(w.error());
      buf.clear();
    }
  }
  if (!buf.empty()) {
    if (auto w = file->append(buf); !w) return fail(w.error());
  }
  if (auto s = file->sync(); !s) return fail(s.error());
  if (auto r = env.replace(*file, path); !r) return fail(r.error());
  return {};
}

bool EventLog::compact_journal() {
  // A journal a forked child inherited stays its parent's: the child neither rewrites it nor
  // appends to it beside the parent.
  if (!journal_path_ || (journal_ && journal_->inherited())) return false;
  journal_.reset();  // drains every queued row and joins the writer
  if (!journal_env_) journal_env_ = gax_base::FileEnv::real();
  auto r = compact_into_file();
  if (r) {
    journal_lines_ = events_.size();
  } else {
    log_warning("gax-eventlog: journal compaction failed — journal keeps growing until the next successful compaction",
                *journal_path_, r.error());
  }
  journal_ = std::make_unique<JournalWriter>(
      JournalWriter::spawn(*journal_path_, JournalWriterOptions{.env = journal_env_, .start_thread = {}}));
  return r.has_value();
}

std::expected<JournalRecovery, std::string> EventLog::attach_journal(const std::filesystem::path& path,
                                                                     JournalAttachOptions options) {
  detach_journal();
  auto env = options.env ? options.env : gax_base::FileEnv::real();
  JournalRecovery rec;
  if (options.recover_events) {
    // Read through the owner-private checks: no symlinks, the file must be ours.
    auto file = env->open_journal(path);
    if (!file) return std::unexpected(file.error().message());
    auto text = file->read_all();
    if (!text) return std::unexpected(text.error().message());
    JournalContents c = parse_journal_text(*text);
    if (chain_hashes_ && !c.events.empty()) {
      if (auto v = verify_hash_chain(c.events, false); !v) {
        return std::unexpected("event journal hash chain does not verify at row " + std::to_string(v.error().index) +
                               ": " + v.error().reason);
      }
    }
    if (c.unreadable_lines > 0 || c.torn_tail) {
      log_warning("gax-eventlog: journal holds unreadable rows; they were skipped", path,
                  std::to_string(c.unreadable_lines + (c.torn_tail ? 1 : 0)) + " row(s)");
    }
    rec.rows = c.events.size();
    rec.unreadable_lines = c.unreadable_lines;
    rec.torn_tail = c.torn_tail;
    for (Event& e : c.events) {
      if (e.hash) last_hash_ = e.hash;
      if (auto cost = e.cost_usd()) total_cost_usd_ += *cost;
      events_.emplace_back(std::move(e));
    }
    if (max_events_ && events_.size() > *max_events_) {
      std::uint64_t excess = events_.size() - *max_events_;
      events_.pop_front(excess);
      evicted_events_ += excess;
    }
  }
  journal_path_ = path;
  journal_env_ = env;
  journal_lines_ = rec.rows;
  journal_ =
      std::make_unique<JournalWriter>(JournalWriter::spawn(path, JournalWriterOptions{.env = env, .start_thread = {}}));
  return rec;
}

void EventLog::detach_journal() {
  journal_.reset();
  journal_path_.reset();
  journal_lines_ = 0;
}

}  // namespace gax_eventlog
